/*
 * Manages the shared back-off for public Kalshi requests. A 429 sets a deadline that
 * backoff_in_force reports, and it may double the next wait.
 */
#include "engine/kalshi_backoff.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_get.h"
#include "common/url_encode.h"

#include <algorithm>

void start_backoff(Engine& engine, SteadyTime now, bool lengthen)
{
    // For example, starting from 5 s with lengthen: the first 429 holds back 5 s, and later ones
    // hold back 10, 20, 40, then 60 s each time.
    engine.rate_limited_until = now + engine.backoff_seconds;
    if (lengthen)
        engine.backoff_seconds = std::min(2 * engine.backoff_seconds, 60.0);
}

bool backoff_in_force(const Engine& engine, SteadyTime now)
{
    return engine.rate_limited_until > now;
}

bool get_one_market(Engine& engine, SteadyTime now, const std::string& ticker, nlohmann::json& reply)
{
    if (http_get_json(kalshi_base_url + "/markets/" + percent_encode(ticker), reply))
        return true;
    // Only a 429 starts the back-off; other failures just return false.
    if (last_http_status == 429) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        start_backoff(engine, now, true);
    }
    return false;
}
