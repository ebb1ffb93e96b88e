// [SECTION] Buys
// [SECTION] Bids
// [SECTION] Stop-loss sales
// [SECTION] By kind
#include "engine/order_booking.h"

#include "common/kalshi_fee.h"
#include "engine/bets.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// =====================================================================================
// [SECTION] Buys
// =====================================================================================

void book_filled_buy(Engine& engine, const Moment& at, const QueuedBuy& q, Position p)
{
    stamp_opened(p, at);
    record_window_bet(engine, q.bot, q.ticker, q.side, q.hourly, at.steady);
    char text[160];
    snprintf(text, sizeof text, p.live ? "%s: REAL buy %d %s @ %.0fc on %s" : "%s: paper buy %d %s @ %.0fc on %s",
             p.bot.c_str(), p.count, p.side == "yes" ? "YES" : "NO", p.price * 100, p.ticker.c_str());
    engine.positions.push_back(std::move(p));
    keep_for_live_fill_report(engine, engine.positions.back());
    log_line(engine, text);
    engine.dirty = true;
}

// Still a bet of its window, so the bot does not try the same window again at once.
static void count_unfilled_buy(Engine& engine, const PendingOrder& o)
{
    count_window_bet(engine, o.bot, o.ticker, o.hourly, o.sent_steady);
    engine.dirty = true;
}

void book_real_buy(Engine& engine, const PendingOrder& o, const kalshi::live::OrderResult& r)
{
    QueuedBuy q;
    q.bot = o.bot;
    q.ticker = o.ticker;
    q.side = o.side;
    q.hourly = o.hourly;
    const Moment sent{o.sent_at, o.sent_steady};  // when the bet was made, also for an order found later
    if (!r.ok || !(r.filled >= 1)) {
        std::string text = o.bot + ": real order didn't fill";
        if (!r.error.empty())
            text += " (" + r.error.substr(0, 120) + ")";
        log_line(engine, text);
        count_unfilled_buy(engine, o);
        return;
    }

    Position p;
    p.bot = o.bot;
    p.ticker = o.ticker;
    p.side = o.side;
    p.close_ts = o.close_ts;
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
    book_filled_buy(engine, sent, q, std::move(p));
}

// =====================================================================================
// [SECTION] Bids
// =====================================================================================

void log_bid_placed(Engine& engine, const RestingBid& b)
{
    char text[200];
    snprintf(text, sizeof text, "%s: Dev rules %s bid %d %s @ %.0fc - waiting for a seller", b.bot.c_str(),
             b.live ? "REAL" : "paper", b.count, b.side == "yes" ? "YES" : "NO", b.price * 100);
    log_line(engine, text);
}

void book_real_bid(Engine& engine, const PendingOrder& o, const kalshi::live::OrderResult& r, const Moment& now)
{
    if (!r.ok) {
        // Most often a post-only bid that would have crossed a book that moved meanwhile.
        log_line(engine, o.bot + ": Dev rules bid skipped (the price moved)");
        return;
    }
    RestingBid b;
    b.bot = o.bot;
    b.ticker = o.ticker;
    b.side = o.side;
    b.order_id = r.order_id;
    b.price = o.price;
    b.close_ts = o.close_ts;
    stamp_bid_placed(b, Moment{o.sent_at, o.sent_steady}, o.rest_s);
    b.checked_at = now.steady;
    b.count = o.count;
    b.live = true;
    b.hourly = o.hourly;
    // A bot taken off real money while the order awaited the exchange's word wants no bid.
    const Bot* bot = engine_bot(engine, o.bot);
    if (!bot || !bot->live)
        end_bid_rest(b, now);
    log_bid_placed(engine, b);
    engine.resting_bids.push_back(std::move(b));
    engine.dirty = true;  // bids are saved: one that rests through a close is looked at after the start
}

// =====================================================================================
// [SECTION] Stop-loss sales
// =====================================================================================

// The position a sale sells: bot, ticker and the exact opened time. Caller holds the lock.
static std::vector<Position>::iterator sold_position(Engine& engine, const std::string& bot,
                                                     const std::string& ticker, double opened)
{
    return std::find_if(engine.positions.begin(), engine.positions.end(), [&](const Position& p) {
        return p.bot == bot && p.ticker == ticker && p.opened == opened;
    });
}

void book_stop_sale(Engine& engine, const StopCandidate& c, int32_t sold, double y, double sell_fee,
                    const Moment& now, const std::string& today)
{
    auto it = sold_position(engine, c.bot, c.ticker, c.opened);
    if (it == engine.positions.end())
        return;
    Position& p = *it;
    int32_t n = std::min(p.count, sold);
    double fee_share = n * p.fee / std::max(p.count, 1);
    double pnl = n * y - n * p.price - fee_share - sell_fee;

    Trade t;
    t.bot = p.bot;
    t.ticker = p.ticker;
    t.side = p.side;
    t.result = "STOP";
    t.day = today;
    t.count = n;
    t.price = p.price;
    t.fee = fee_share + sell_fee;
    t.pnl = pnl;
    t.ts = now.wall;
    t.live = p.live;
    engine.trades.push_back(t);

    if (p.live) {
        add_real_cash(engine, n * y - sell_fee);
        engine.balance_refresh_wanted = true;
    } else {
        engine.paper_cash += n * y - sell_fee;
    }
    char text[220];
    snprintf(text, sizeof text, "%s: %s STOP-LOSS sold %d %s @ %.0fc (bid under %.0fc) pnl %+.2f on %s",
             p.bot.c_str(), p.live ? "REAL" : "paper", n, p.side == "yes" ? "YES" : "NO", y * 100, c.px * 100, pnl,
             p.ticker.c_str());
    log_line(engine, text);

    p.count -= n;
    p.fee = std::max(p.fee - fee_share, 0.0);
    p.stop_tries = c.stop_tries + 1;
    put_off_next_sale(p, now);
    if (p.count < 1)
        engine.positions.erase(it);
    engine.dirty = true;
}

// One more attempt of the position's sale, the next no sooner than stop_loss_retry_seconds on.
static void count_failed_sale(Engine& engine, const PendingOrder& o, const Moment& now)
{
    auto it = sold_position(engine, o.bot, o.ticker, o.opened);
    if (it != engine.positions.end()) {
        it->stop_tries = o.stop_tries + 1;
        put_off_next_sale(*it, now);
    }
    engine.dirty = true;
}

void book_real_sale(Engine& engine, const PendingOrder& o, const kalshi::live::OrderResult& r, const Moment& now,
                    const std::string& today)
{
    if (!r.ok || !(r.filled >= 1)) {
        count_failed_sale(engine, o, now);
        std::string text = o.bot + ": stop-loss sell didn't fill";
        if (!r.error.empty())
            text += " (" + r.error.substr(0, 100) + ")";
        log_line(engine, text);
        return;
    }
    StopCandidate c;
    c.bot = o.bot;
    c.ticker = o.ticker;
    c.side = o.side;
    c.count = o.count;
    c.opened = o.opened;
    c.px = o.px;
    c.stop_tries = o.stop_tries;
    // Never more than was offered, whatever the reply says.
    int32_t sold = (int32_t)std::floor(std::min(r.filled, (double)o.count) + 0.000000001);
    double y = o.price;  // the limit, in the whole cents it went out at
    if (r.fill_price_unreadable) {
        // The contracts are sold all the same: booked at the order's own limit.
        log_line(engine, o.bot + ": Kalshi's fill price was unreadable - booked at the order's limit price");
    } else if (r.avg_price > 0) {
        // The exchange reports the YES book's price.
        y = o.side == "yes" ? r.avg_price : 1 - r.avg_price;
    }
    double sell_fee = r.fee_per_contract > 0 ? sold * r.fee_per_contract : kalshi_fee(sold, y);
    book_stop_sale(engine, c, sold, y, sell_fee, now, today);
}

// =====================================================================================
// [SECTION] By kind
// =====================================================================================

void book_real_order(Engine& engine, const PendingOrder& o, const kalshi::live::OrderResult& r, const Moment& now,
                     const std::string& today)
{
    if (o.kind == "buy")
        book_real_buy(engine, o, r);
    else if (o.kind == "bid")
        book_real_bid(engine, o, r, now);
    else if (o.kind == "sale")
        book_real_sale(engine, o, r, now, today);
}

void book_unsent_order(Engine& engine, const PendingOrder& o, const std::string& why, const Moment& now)
{
    const char* what = o.kind == "buy" ? "real order" : o.kind == "bid" ? "Dev rules bid" : "stop-loss sell";
    log_line(engine, o.bot + ": " + what + " not sent: " + why);
    if (o.kind == "buy")
        count_unfilled_buy(engine, o);
    else if (o.kind == "sale")
        count_failed_sale(engine, o, now);
}
