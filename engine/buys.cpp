// [SECTION] Paper buys
// [SECTION] Real buys
#include "engine/buys.h"

#include "common/kalshi_fee.h"
#include "engine/bets.h"
#include "engine/malformed_reply.h"
#include "engine/order_booking.h"
#include "engine/pending_orders.h"
#include "engine/pot_top_up.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// =====================================================================================
// [SECTION] Paper buys
// =====================================================================================

static void paper_buy(Engine& engine, const Moment& now, const QueuedBuy& q)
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
    p.live = false;
    engine.paper_cash -= p.count * p.price + p.fee;
    book_filled_buy(engine, now, q, std::move(p));
}

// =====================================================================================
// [SECTION] Real buys
// =====================================================================================

// order_in_pass keeps the client order ids of one pass apart.
static void real_buy(Engine& engine, const Moment& now, kalshi::live::LiveClient& client, const QueuedBuy& q,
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
        count_window_bet(engine, q.bot, q.ticker, q.hourly, now.steady);
        engine.dirty = true;
        return;
    }

    req.client_order_id = client_order_id("vlt", now.wall, order_in_pass, (int)((int64_t)now.wall % 1000));
    PendingOrder order = order_record("buy", q.bot, req, price, now);
    order.ask = q.ask;
    order.close_ts = q.close_ts;
    order.hourly = q.hourly;
    send_recorded_order(engine, client, req, order, now, std::string());
}

void execute_buys(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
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
                count_window_bet(engine, q.bot, q.ticker, q.hourly, now.steady);
                engine.dirty = true;
            }
        }
    }
}
