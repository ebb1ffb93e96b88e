/*
 * Builds the compact JSON that the phone remote pushes to the relay. bot_object and trade_object
 * turn one bot or one trade into a small object. remote_status_body sums real-money results over
 * every bot in the snapshot, lists only the bots that are on, takes at most the first 15 trades
 * and adds "cash" only when the balance is known. remote_push_body feeds it a fresh engine
 * snapshot and remote_link's token.
 */
#include "services/remote_status.h"

#include "engine/tile_state.h"
#include "services/remote_link.h"

#include <algorithm>
#include <nlohmann/json.hpp>

using nlohmann::json;

static json bot_object(const BotStatus& b)
{
    // Without a market ticker, "left" goes out as -1 and "px" as 0 instead of the bot's own
    // minutes_left and ask.
    bool has_market = !b.market_ticker.empty();
    return json{
        {"id", b.name},
        {"mode", b.live ? "LIVE" : "PAPER"},
        {"stake", b.rules.stake},
        {"w", b.real_wins},
        {"l", b.real_losses},
        {"pnl", b.real_pnl},
        {"today", b.live ? b.today_real_pnl : b.today_paper_pnl},
        {"state", tile_state_word(tile_state(b))},
        {"left", has_market ? b.minutes_left : -1.0},
        {"px", has_market ? b.ask : 0.0},
        {"side", b.side},
    };
}

static json trade_object(const Trade& t)
{
    return json{
        {"ts", t.ts},       {"bot", t.bot},       {"side", t.side}, {"price", t.price},
        {"count", t.count}, {"result", t.result}, {"pnl", t.pnl},   {"live", t.live},
    };
}

std::string remote_status_body(const UiSnapshot& snapshot, const std::string& token)
{
    double today_pnl = 0, all_pnl = 0;
    uint64_t wins = 0, losses = 0;
    json bots = json::array();
    for (const BotStatus& b : snapshot.bots) {
        today_pnl += b.today_real_pnl;
        all_pnl += b.real_pnl;
        wins += b.real_wins;
        losses += b.real_losses;
        // The sums above have already counted this bot, so the totals include bots that are off
        // even though those bots are left out of "bots".
        if (b.on)
            bots.push_back(bot_object(b));
    }
    json trades = json::array();
    // At most 15 trades, taken from the front of snapshot.trades in the snapshot's own order; 40
    // trades give 15 and 3 give 3.
    size_t n = std::min<size_t>(snapshot.trades.size(), 15);
    for (size_t i = 0; i < n; i++)
        trades.push_back(trade_object(snapshot.trades[i]));

    json status{
        {"running", true},
        {"today", {{"pnl", today_pnl}}},
        {"all", {{"pnl", all_pnl}, {"w", wins}, {"l", losses}}},
        {"bots", std::move(bots)},
        {"trades", std::move(trades)},
    };
    // A negative real_cash means the balance is unknown, and then "cash" is left out entirely; 0
    // still goes out.
    if (snapshot.real_cash >= 0)
        status["cash"] = snapshot.real_cash;
    // Keys come out in ascending byte order: the writer's objects are sorted maps. A text that
    // is not UTF-8 is mended rather than thrown about on the phone-remote thread.
    return json{{"token", token}, {"status", std::move(status)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string remote_push_body()
{
    // A new snapshot is built on every push, so each body reflects the engine at that moment.
    return remote_status_body(app_engine->make_snapshot(), remote_link.token);
}
