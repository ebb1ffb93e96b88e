#include "engine/bets.h"

#include <algorithm>
#include <cstdio>

std::string window_key(const std::string& ticker, bool hourly)
{
    if (!hourly)
        return ticker;
    size_t dash = ticker.rfind('-');
    return dash == std::string::npos ? ticker : ticker.substr(0, dash);
}

std::string client_order_id(const char* prefix, double now, int order_in_pass, int number)
{
    char id[64];
    snprintf(id, sizeof id, "%s-%.0f-%d", prefix, now * 1000 + order_in_pass, number);
    return id;
}

void count_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, bool hourly, double now)
{
    std::string key = window_key(ticker, hourly);
    if (Bot* b = engine_bot(engine, bot))
        b->entries[key] += 1;
    engine.last_buy_time[bot + "|" + key] = now;
}

void record_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, const std::string& side,
                       bool hourly, double now)
{
    engine.first_side.emplace(bot + "|" + window_key(ticker, hourly), side);  // the window's first bet fixes it
    count_window_bet(engine, bot, ticker, hourly, now);
}

void keep_for_live_fill_report(Engine& engine, const Position& position)
{
    if (engine.share_results && position.live && position.count >= 1 && !position.ticker.empty())
        engine.live_fills_to_report.push_back(position);
}

void end_bid_rest(RestingBid& b, double now)
{
    b.cancel_at = std::max(b.placed_at, std::min(b.cancel_at, now));
    b.withdrawn = true;
}
