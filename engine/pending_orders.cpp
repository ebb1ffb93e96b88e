// [SECTION] Sending
// [SECTION] Looking up
// [SECTION] Queries
#include "engine/pending_orders.h"

#include "common/clock.h"
#include "engine/bets.h"
#include "engine/malformed_reply.h"
#include "engine/order_booking.h"
#include "engine/state_file.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <exception>

using kalshi::live::OrderOutcome;
using kalshi::live::OrderResult;

// An answered list without the order counts only this long after the first look-up: the
// exchange may list a new order a moment late. Not from sent_at, the pass's time: a pass may
// send its order well after it began (earlier orders' time-outs, a top-up), and its next pass
// may look the order up seconds after it really left.
static const double never_made_after_seconds = 30;

static void end_record(Engine& engine, const std::string& client_order_id)
{
    auto& orders = engine.pending_orders;
    auto gone = std::remove_if(orders.begin(), orders.end(),
                               [&](const PendingOrder& o) { return o.client_order_id == client_order_id; });
    if (gone != orders.end())
        engine.dirty = true;
    orders.erase(gone, orders.end());
}

// Ends the record and books a known outcome (done or refused), in one hold of the lock.
static void book_outcome(Engine& engine, const PendingOrder& o, const OrderResult& r, const Moment& now,
                         const std::string& today)
{
    end_record(engine, o.client_order_id);
    book_real_order(engine, o, r, now, today);
}

// =====================================================================================
// [SECTION] Sending
// =====================================================================================

PendingOrder order_record(const char* kind, const std::string& bot, const kalshi::live::OrderRequest& req,
                          double price, const Moment& now)
{
    PendingOrder o;
    o.bot = bot;
    o.kind = kind;
    o.ticker = req.ticker;
    o.side = req.side;
    o.count = req.count;
    o.price = price;
    o.client_order_id = req.client_order_id;
    o.sent_at = now.wall;
    o.sent_steady = now.steady;
    return o;
}

// A time on the exchange's clock as the record keeps it: 0 (the look-up then goes by the
// machine's clock) for one the state file would not take back.
static double kept_exchange_time(double t)
{
    return plausible_stamp_time(t) ? t : 0;
}

void send_recorded_order(Engine& engine, kalshi::live::LiveClient& client, const kalshi::live::OrderRequest& req,
                         const PendingOrder& order, const Moment& now, const std::string& today)
{
    // The exchange lists orders by its own clock: the machine's may be stepped (NTP, a resumed
    // laptop) before the look-up, and a restart forgets the offset. Read just before the send,
    // so no later than the order can have been made there.
    SteadyTime read_at = steady_now();
    double sent_at_exchange = kept_exchange_time(kalshi::live::exchange_clock_now());
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        PendingOrder record = order;
        record.checked_at = order.sent_steady;
        record.sent_at_exchange = sent_at_exchange;
        engine.pending_orders.push_back(std::move(record));
        // On the disk before the order leaves, so a kill during the send leaves the record. An
        // order that a kill could lose is not sent at all.
        std::string why;
        if (!save_state(engine, &why)) {
            end_record(engine, order.client_order_id);
            book_unsent_order(engine, order, "the state couldn't be saved (" + why + ")", now);
            return;
        }
    }
    OrderResult r = client.place_order(req);
    // A stamp refused for a stale clock resyncs it during the send: the same moment before the
    // send, on the new offset, by the real time that has passed since.
    double resynced_at_exchange = sent_at_exchange;
    if (r.outcome == OrderOutcome::unknown)
        resynced_at_exchange = kept_exchange_time(kalshi::live::exchange_clock_now() - (steady_now() - read_at));

    std::lock_guard<std::mutex> lock(engine.mutex);
    if (r.outcome != OrderOutcome::unknown) {
        book_outcome(engine, order, r, now, today);
        return;
    }
    // It may have been made: it is neither unfilled nor filled until the exchange says which.
    log_line(engine, order.bot + ": Kalshi didn't confirm the order on " + order.ticker + " (" +
                         r.error.substr(0, 120) + ") - looking it up");
    engine.dirty = true;
    // The earlier reckoning keeps the order inside the look-up's window; on the disk at once, as
    // the record was.
    if (resynced_at_exchange != 0 && resynced_at_exchange < sent_at_exchange) {
        for (PendingOrder& p : engine.pending_orders)
            if (p.client_order_id == order.client_order_id)
                p.sent_at_exchange = resynced_at_exchange;
        save_state(engine);
    }
}

// =====================================================================================
// [SECTION] Looking up
// =====================================================================================

// Copies of the records due a look-up, each stamped as looked at.
static std::vector<PendingOrder> orders_to_look_up(Engine& engine, SteadyTime now)
{
    std::vector<PendingOrder> due;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (PendingOrder& o : engine.pending_orders) {
        if (now - o.checked_at >= unanswered_pace(o.unanswered + 1)) {
            o.checked_at = now;
            if (!o.first_look_at)
                o.first_look_at = now;
            due.push_back(o);
        }
    }
    return due;
}

// Counts, for a record still unbooked, the look-ups in a row the exchange left unanswered.
static void note_look_up(Engine& engine, const PendingOrder& o, bool answered)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (PendingOrder& p : engine.pending_orders)
        if (p.client_order_id == o.client_order_id)
            p.unanswered = answered ? 0 : p.unanswered + 1;
}

// The exchange lists no such order: it never reached the book. Caller holds the lock.
static void end_never_made(Engine& engine, const PendingOrder& o, const Moment& now, const std::string& today)
{
    if (o.kind == "bid") {
        end_record(engine, o.client_order_id);
        log_line(engine, o.bot + ": Dev rules bid on " + o.ticker + " was never made (Kalshi has no record of it)");
        return;
    }
    OrderResult none;
    none.outcome = OrderOutcome::refused;
    none.error = "Kalshi has no record of it";
    book_outcome(engine, o, none, now, today);
}

void check_pending_orders(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                          const std::string& today)
{
    if (!client)
        return;  // a key reload brings one; the records wait
    for (const PendingOrder& o : orders_to_look_up(engine, now.steady)) {
        try {
            kalshi::live::OrderLookup l =
                client->find_order(o.ticker, o.sent_at, o.sent_at_exchange, o.client_order_id);
            if (l.found) {
                std::lock_guard<std::mutex> lock(engine.mutex);
                log_line(engine, o.bot + ": found the order on " + o.ticker + " on Kalshi");
                book_outcome(engine, o, l.order, now, today);
            } else if (l.answered && now.steady - *o.first_look_at >= never_made_after_seconds) {
                std::lock_guard<std::mutex> lock(engine.mutex);
                end_never_made(engine, o, now, today);
            } else {
                note_look_up(engine, o, l.answered);
            }
        } catch (const std::exception& error) {
            // As a look-up that got no answer: the order stays recorded.
            log_failed_once(engine, o.bot + "'s order look-up on " + o.ticker, error);
            note_look_up(engine, o, false);
        }
    }
}

double unanswered_pace(int32_t n)
{
    return n >= 5 ? 60.0 : 5.0 * (1 << std::max(n - 1, 0));
}

// =====================================================================================
// [SECTION] Queries
// =====================================================================================

const PendingOrder* pending_order_in_window(const std::vector<PendingOrder>& orders, const std::string& bot,
                                            const std::string& window, bool hourly)
{
    for (const PendingOrder& o : orders)
        if (o.bot == bot && window_key(o.ticker, hourly) == window)
            return &o;
    return nullptr;
}

bool has_pending_order_on(const Engine& engine, const std::string& bot, const std::string& ticker)
{
    return std::any_of(engine.pending_orders.begin(), engine.pending_orders.end(),
                       [&](const PendingOrder& o) { return o.bot == bot && o.ticker == ticker; });
}

bool has_pending_sale_of(const Engine& engine, const Position& p)
{
    return std::any_of(engine.pending_orders.begin(), engine.pending_orders.end(), [&](const PendingOrder& o) {
        return o.kind == "sale" && o.bot == p.bot && o.ticker == p.ticker && o.opened == p.opened;
    });
}

std::string pending_order_status(const PendingOrder& order)
{
    return "Order on " + order.ticker + " sent - waiting for Kalshi to confirm it";
}
