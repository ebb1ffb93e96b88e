/*
 * Copies what the UI shows under the engine lock, so the UI reads it without holding the lock: the
 * settings, one status per bot (with "off" as the text for a bot that is off), the newest trades,
 * the log and both cash figures.
 */
#include "common/clock.h"
#include "common/trading_hours.h"
#include "engine/engine.h"

UiSnapshot Engine::make_snapshot()
{
    UiSnapshot s;
    std::lock_guard<std::mutex> lock(mutex);
    s.share_results = share_results;
    s.share_rules = share_rules;
    s.hours = hours;
    s.in_hours = in_trading_hours(hours, now_seconds());

    s.bots.reserve(bots.size());
    for (const Bot& b : bots) {
        BotStatus st = status_from_bot(b);
        if (!b.on)
            st.status_text = "off";
        s.bots.push_back(std::move(st));
    }

    size_t take = trades.size() < 300 ? trades.size() : 300;
    s.trades.reserve(take);
    for (size_t i = 0; i < take; i++)
        s.trades.push_back(trades[trades.size() - 1 - i]);

    s.log = log;
    s.paper_cash = paper_cash;
    s.real_cash = real_cash;
    s.key_status = key_status;
    s.has_client = client != nullptr;
    return s;
}
