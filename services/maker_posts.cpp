#include "services/maker_posts.h"

#include "common/build_settings.h"
#include "common/detached.h"
#include "common/http_request.h"

bool post_stats(const std::string& body)
{
    return http_post_json(server_base_url() + "/v1/stats", body, 20, maker_post_reply_limit, &worker_requests_allowed)
        .ok();
}

void post_live_fill(const std::string& body)
{
    http_post_json(server_base_url() + "/v1/live_fill", body, 8, maker_post_reply_limit);
}

void post_live_fill_detached(const std::string& body)
{
    run_detached([body] { post_live_fill(body); });
}
