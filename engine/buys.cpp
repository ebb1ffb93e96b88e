// [SECTION] Booking
// [SECTION] Paper buys
// [SECTION] Real buys
#include "engine/buys.h"

#include "common/kalshi_fee.h"
#include "engine/bets.h"
#include "engine/malformed_reply.h"
#include "engine/pending_orders.h"
#include "engine/pot_top_up.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// =====================================================================================
// [SECTION] Booking
// =====================================================================================

// A filled buy, paper or real, paid for already: the window's bet, the position and its log
// line. Caller holds the lock.
static void book_buy(Engine& engine, double now, const QueuedBuy& q, Position p)
{
    record_window_bet(engine, q.bot, q.ticker, q.side, q.hourly, now);
    char text[160];
    snprintf(text, sizeof text, p.live ? "%s: REAL buy %d %s @ %.0fc on %s" : "%s: paper buy %d %s @ %.0fc on %s",
             p.bot.c_str(), p.count, p.side == "yes" ? "YES" : "NO", p.price * 100, p.ticker.c_str());
    engine.positions.push_back(std::move(p));
    keep_for_live_fill_report(engine, engine.positions.back());
    log_line(engine, text);
    engine.dirty = true;
}

// =====================================================================================
// [SECTION] Paper buys
// =====================================================================================

static void paper_buy(Engine& engine, double now, const QueuedBuy& q)
{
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
    book_buy(engine, now, q, std::move(p));
}

// =====================================================================================
// [SECTION] Real buys
// =====================================================================================

// order_in_pass keeps the client order ids of one pass apart.
static void real_buy(Engine& engine, double now, kalshi::live::LiveClient& client, const QueuedBuy& q,
                     int order_in_pass)
{
    kalshi::live::OrderRequest req;
    req.ticker = q.ticker;
    req.side = q.side;
    req.action = "buy";
    req.count = q.count;
    req.price_cents = (int32_t)std::lround(std::max(q.limit, q.ask) * 100);
    req.ioc = true;

    double price = req.price_cents / 100.0;
    if (!top_up_trading_pot(engine, client, kalshi_fee(q.count, price) + q.count * price, true)) {
        // Counted as a bet of its window, like a refused order, so the bot does not ask again
        // on every pass while the exchange reports the pot this way.
        std::lock_guard<std::mutex> lock(engine.mutex);
        log_line(engine, q.bot + ": real order not sent (Kalshi gave an unreadable balance for your trading pot)");
        count_window_bet(engine, q.bot, q.ticker, q.hourly, now);
        engine.dirty = true;
        return;
    }

    req.client_order_id = client_order_id("vlt", now, order_in_pass, (int)((int64_t)now % 1000));
    PendingOrder order = order_record("buy", q.bot, req, price, now);
    order.ask = q.ask;
    order.close_ts = q.close_ts;
    order.hourly = q.hourly;
    send_recorded_order(engine, client, req, order, now, std::string());
}

void book_real_buy(Engine& engine, const PendingOrder& o, const kalshi::live::OrderResult& r)
{
    QueuedBuy q;
    q.bot = o.bot;
    q.ticker = o.ticker;
    q.side = o.side;
    q.hourly = o.hourly;
    double now = o.sent_at;  // when the bet was made, also for an order found later
    if (!r.ok || !(r.filled >= 1)) {
        // Still a bet of its window, so the bot does not try the same window again at once.
        std::string text = o.bot + ": real order didn't fill";
        if (!r.error.empty())
            text += " (" + r.error.substr(0, 120) + ")";
        log_line(engine, text);
        count_window_bet(engine, o.bot, o.ticker, o.hourly, now);
        engine.dirty = true;
        return;
    }

    Position p;
    p.bot = o.bot;
    p.ticker = o.ticker;
    p.side = o.side;
    p.close_ts = o.close_ts;
    p.opened = now;
    p.live = true;
    p.count = (int32_t)std::floor(std::min(r.filled, (double)o.count));  // never more than ordered
    p.price = o.ask;
    if (r.fill_price_unreadable) {
        // The contracts are held all the same: booked at the order's own limit.
        p.price = o.price;
        log_line(engine, o.bot + ": Kalshi's fill price was unreadable - booked at the order's limit price");
    } else if (r.avg_price > 0) {
        // The exchange reports the YES book's price.
        p.price = o.side == "yes" ? r.avg_price : 1 - r.avg_price;
    }
    p.fee = r.fee_per_contract > 0 ? p.count * r.fee_per_contract : kalshi_fee(p.count, p.price);
    p.order_id = r.order_id;

    add_real_cash(engine, -(p.count * p.price + p.fee));
    engine.balance_refresh_wanted = true;
    book_buy(engine, now, q, std::move(p));
}

void execute_buys(Engine& engine, double now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                  const std::vector<QueuedBuy>& buys)
{
    int real_orders = 0;
    for (const QueuedBuy& q : buys) {
        try {
            if (!q.live)
                paper_buy(engine, now, q);
            else if (client)  // no key: nothing is sent, logged or counted
                real_buy(engine, now, *client, q, real_orders++);
        } catch (const std::exception& error) {
            log_failed_once(engine, q.bot + "'s buy on " + q.ticker, error);
            // A real one counts as a bet of its window, like an order that did not fill, so
            // the bot does not send it again on the next pass.
            if (q.live && client) {
                std::lock_guard<std::mutex> lock(engine.mutex);
                count_window_bet(engine, q.bot, q.ticker, q.hourly, now);
                engine.dirty = true;
            }
        }
    }
}
