#include "engine/buys.h"

#include "common/kalshi_fee.h"
#include "engine/worker.h"

#include <algorithm>
#include <cstdio>

void record_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, const std::string& side,
                       bool hourly, double now)
{
    std::string key = window_key(ticker, hourly);
    std::string bet_key = bot + "|" + key;
    engine.first_side.emplace(bet_key, side);  // the window's first bet fixes it
    if (Bot* b = engine_bot(engine, bot))
        b->entries[key] += 1;
    engine.last_buy_time[bet_key] = now;
}

void execute_buys(Engine& engine, double now, const std::vector<QueuedBuy>& buys)
{
    for (const QueuedBuy& q : buys) {
        if (q.live)
            continue;  // real orders go through the exchange client
        std::lock_guard<std::mutex> lock(engine.mutex);
        Position p;
        p.bot = q.bot;
        p.ticker = q.ticker;
        p.side = q.side;
        p.count = q.count;
        p.price = std::min(q.ask + 0.01, 0.99);
        p.fee = kalshi_fee(p.count, p.price);
        p.close_ts = q.close_ts;
        p.opened = now;
        p.live = false;
        engine.paper_cash -= p.count * p.price + p.fee;
        record_window_bet(engine, q.bot, q.ticker, q.side, q.hourly, now);
        char text[160];
        snprintf(text, sizeof text, "%s: paper buy %d %s @ %.0fc on %s", p.bot.c_str(), p.count,
                 p.side == "yes" ? "YES" : "NO", p.price * 100, p.ticker.c_str());
        engine.positions.push_back(std::move(p));
        log_line(engine, text);
        engine.dirty = true;
    }
}
