/*
 * Keys and bookkeeping for bets. Window keys and order ids are built from strings alone, while the
 * counting and stamping helpers write into Engine, Position or RestingBid, and the counting ones
 * expect Engine::mutex to be held.
 */
#include "engine/bets.h"

#include <algorithm>
#include <cstdio>

std::string window_key(const std::string& ticker, bool hourly)
{
    if (!hourly)
        return ticker;
    // Example: an hourly "A-B-C" gets the key "A-B", and a ticker with no dash is its own key.
    size_t dash = ticker.rfind('-');
    return dash == std::string::npos ? ticker : ticker.substr(0, dash);
}

std::string client_order_id(const char* prefix, double now, int order_in_pass, int number)
{
    char id[64];
    // Example: prefix "vlt", now 12.5, order_in_pass 1 and number 7 give "vlt-12501-7".
    snprintf(id, sizeof id, "%s-%.0f-%d", prefix, now * 1000 + order_in_pass, number);
    return id;
}

void count_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, bool hourly, SteadyTime at)
{
    std::string key = window_key(ticker, hourly);
    // An unknown bot gets no entry count, but the window's last buy time is still stamped under
    // bot|key.
    if (Bot* b = engine_bot(engine, bot))
        b->entries[key] += 1;
    engine.last_buy_time[bot + "|" + key] = at;
}

void record_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, const std::string& side,
                       bool hourly, SteadyTime at)
{
    engine.first_side.emplace(bot + "|" + window_key(ticker, hourly), side);  // the window's first bet fixes it
    count_window_bet(engine, bot, ticker, hourly, at);
}

void stamp_opened(Position& p, const Moment& at)
{
    p.opened = at.wall;
    p.watched_from = at.steady + stop_loss_watch_after_seconds;
}

void put_off_next_sale(Position& p, const Moment& at)
{
    p.stop_next = at.wall + stop_loss_retry_seconds;
    p.stop_next_steady = at.steady + stop_loss_retry_seconds;
}

void stamp_bid_placed(RestingBid& b, const Moment& at, double rest_s)
{
    b.placed_at = at.wall;
    b.cancel_at = at.wall + rest_s;
    b.rest_end = at.steady + rest_s;
    b.checked_at = at.steady;
}

void keep_for_live_fill_report(Engine& engine, const Position& position)
{
    if (engine.share_results && position.live && position.count >= 1 && !position.ticker.empty())
        engine.live_fills_to_report.push_back(position);
}

void end_bid_rest(RestingBid& b, const Moment& now)
{
    // Example: placed at 100, cancel_at 160 and a wall clock of 130 give 130; if the wall clock
    // has stepped back to 90, the result is 100.
    b.cancel_at = std::max(b.placed_at, std::min(b.cancel_at, now.wall));
    b.rest_end = std::min(b.rest_end, now.steady);
    b.withdrawn = true;
}
