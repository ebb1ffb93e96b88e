// [SECTION] Placing bids
// [SECTION] Looking at bids
// [SECTION] Cancelling for a stop-loss sale
// [SECTION] Booking ended bids
#include "engine/resting_bids.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_get.h"
#include "common/http_request.h"
#include "common/json_number.h"
#include "common/kalshi_fee.h"
#include "common/url_encode.h"
#include "engine/bets.h"
#include "engine/kalshi_backoff.h"
#include "engine/malformed_reply.h"
#include "engine/order_booking.h"
#include "engine/pending_orders.h"
#include "engine/pot_top_up.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using nlohmann::json;

// =====================================================================================
// [SECTION] Placing bids
// =====================================================================================

// order_in_pass keeps the client order ids of one pass apart.
static void place_real_bid(Engine& engine, const Moment& now, kalshi::live::LiveClient& client, const RestingBid& b,
                           double rest_s, int order_in_pass)
{
    kalshi::live::OrderRequest req;
    req.ticker = b.ticker;
    req.side = b.side;
    req.action = "buy";
    req.count = b.count;
    req.price_cents = (int32_t)std::lround(b.price * 100);
    req.post_only = true;
    if (!top_up_trading_pot(engine, client, b.count * req.price_cents / 100.0, false)) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        log_line(engine, b.bot + ": Dev rules bid not sent (Kalshi gave an unreadable balance for your trading pot)");
        return;
    }
    // The exchange drops the order 10 s after our own rest end, should we miss it; it reads the
    // time on its own clock, taken after the top-up, whose requests may have read it again.
    req.expiration_time = (int64_t)(kalshi::live::exchange_clock_now() + rest_s + 10);
    req.client_order_id = client_order_id("vltx", now.wall, order_in_pass, (int)((int64_t)now.wall % 1000));
    // Booked at the cent it goes out at, which is what the exchange charges.
    PendingOrder order = order_record("bid", b.bot, req, req.price_cents / 100.0, now);
    order.close_ts = b.close_ts;
    order.hourly = b.hourly;
    order.rest_s = rest_s;
    send_recorded_order(engine, client, req, order, now, std::string());
}

// The rest within 0 .. max_bid_rest_seconds (the pack's reader refuses others), so the bid
// always gets an end and its expiration time stays a number the order can carry.
static double bid_rest_seconds(double rest_s)
{
    if (finite_in(rest_s, 0, max_bid_rest_seconds))
        return rest_s;
    return rest_s > 0 ? max_bid_rest_seconds : 0;  // NaN too goes to 0
}

static void place_bid(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                      const QueuedBid& q, int& real_bids)
{
    double rest_s = bid_rest_seconds(q.rest_s);
    RestingBid b;
    b.bot = q.bot;
    b.ticker = q.ticker;
    b.side = q.side;
    b.price = q.price;
    b.close_ts = q.close_ts;
    b.count = q.count;
    b.live = q.live;
    b.hourly = q.hourly;
    stamp_bid_placed(b, now, rest_s);
    if (!q.live) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        log_bid_placed(engine, b);
        engine.resting_bids.push_back(std::move(b));
        engine.dirty = true;  // bids are saved: one that rests through a close is looked at after the start
    } else if (client) {
        place_real_bid(engine, now, *client, b, rest_s, real_bids++);
    }
}

void place_bids(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                const std::vector<QueuedBid>& bids)
{
    int real_bids = 0;
    for (const QueuedBid& q : bids) {
        try {
            place_bid(engine, now, client, q, real_bids);
        } catch (const std::exception& error) {
            log_failed_once(engine, q.bot + "'s bid on " + q.ticker, error);
        }
    }
}

// =====================================================================================
// [SECTION] Looking at bids
// =====================================================================================

// How the log names a bid's look: "BTC-15m's bid check on <ticker>".
static std::string bid_check_name(const RestingBid& b)
{
    return b.bot + "'s bid check on " + b.ticker;
}

static bool same_bid(const RestingBid& a, const RestingBid& b)
{
    return a.bot == b.bot && a.placed_at == b.placed_at;
}

static bool rest_over(const RestingBid& b, SteadyTime now)
{
    return now >= b.rest_end;
}

// Every 5 s while it rests, at every pass once its rest is over or cut short, and at the
// unanswered pace while the exchange leaves its looks without an answer.
static bool bid_due(const RestingBid& b, SteadyTime now)
{
    double since = now - b.checked_at;
    if (b.unanswered > 0)
        return since >= unanswered_pace(b.unanswered);
    return since >= bid_look_seconds || rest_over(b, now) || b.withdrawn;
}

std::vector<RestingBid> bids_to_look_at(Engine& engine, SteadyTime now)
{
    std::vector<RestingBid> due;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const RestingBid& b : engine.resting_bids)
        if (bid_due(b, now))
            due.push_back(b);
    for (const RestingBid& d : due)
        for (RestingBid& b : engine.resting_bids)
            if (same_bid(b, d))
                b.checked_at = now;
    return due;
}

// A member that is text, or absent (then empty); false for one of another type.
static bool text_or_absent(const json& object, const char* key, const std::string*& out)
{
    static const std::string absent;
    auto it = object.find(key);
    if (it == object.end()) {
        out = &absent;
        return true;
    }
    if (!it->is_string())
        return false;
    out = &it->get_ref<const std::string&>();
    return true;
}

PaperBidLook paper_bid_filled(const RestingBid& bid, const json& trades_reply)
{
    if (!trades_reply.is_object())
        return PaperBidLook::malformed;
    auto list = trades_reply.find("trades");
    if (list == trades_reply.end())
        return PaperBidLook::unfilled;
    if (!list->is_array())
        return PaperBidLook::malformed;
    // The whole reply is read before it counts: a fill shown beside a trade of the wrong
    // shape is as doubtful as the rest of it.
    bool filled = false;
    for (const json& trade : *list) {
        const std::string* created_text = nullptr;
        const std::string* taker = nullptr;
        if (!trade.is_object() || !text_or_absent(trade, "created_time", created_text) ||
            !text_or_absent(trade, "taker_side", taker))
            return PaperBidLook::malformed;
        if (filled)
            continue;
        double yes_price = json_double(trade, "yes_price_dollars");
        if (!(yes_price > 0))
            continue;
        // Someone sold our side under the bid.
        bool under = bid.side == "yes" ? *taker == "no" && yes_price < bid.price - 0.000000001
                                       : bid.side == "no" && *taker == "yes" && yes_price > 1 - bid.price + 0.000000001;
        if (!under)
            continue;
        // ... while the bid rested; a trade without a readable time is considered. (Read last:
        // the time is the dearest member to read.)
        double created = parse_iso_utc(*created_text);
        if (created > 0 && (created < bid.placed_at || created > bid.cancel_at))
            continue;
        filled = true;
    }
    return filled ? PaperBidLook::filled : PaperBidLook::unfilled;
}

// How far one look at a real bid got.
enum class BidAnswer {
    ended,       // the exchange said what became of it (or that it does not know the order)
    waiting,     // it still rests, or there is no client to ask
    unanswered,  // the exchange gave no answer, or kept it resting past its rest end
};

// The exchange's word on a real bid from one read. It ends the bid once the order no longer
// rests, or after a cancel the exchange accepted, or when the exchange does not know it.
static BidAnswer take_order_status(const kalshi::live::OrderStatus& s, bool cancel_accepted, BidOutcome& out)
{
    if (s.not_found) {
        out.unknown = true;
        return BidAnswer::ended;
    }
    if (!s.ok)
        return BidAnswer::unanswered;
    if (s.status == "resting" && !cancel_accepted)
        return BidAnswer::waiting;
    out.filled = (int32_t)std::floor(s.filled + 0.000000001);
    out.fees = s.fees;
    out.fees_unreadable = s.fees_unreadable;
    return BidAnswer::ended;
}

static BidAnswer look_at_real_bid(kalshi::live::LiveClient* client, const RestingBid& b, SteadyTime now,
                                  BidOutcome& out)
{
    out.bid = b;
    // Without a client it waits for one (a key reload): it may have filled meanwhile.
    if (!client)
        return BidAnswer::waiting;
    BidAnswer a = take_order_status(client->get_order(b.order_id), false, out);
    if (a == BidAnswer::ended || (!rest_over(b, now) && !b.withdrawn))
        return a;
    // Past its rest end, or withdrawn, it is cancelled at every look, until the exchange says
    // what became of it.
    std::string ignored;  // the read that follows decides
    bool accepted = client->cancel_order(b.order_id, ignored);
    a = take_order_status(client->get_order(b.order_id), accepted, out);
    return a == BidAnswer::ended ? a : BidAnswer::unanswered;
}

// Counts, for the real bids still under watch, the looks in a row that got no answer; answered
// says per bid whether this one did. The look is stamped at now.
static void note_answers(Engine& engine, SteadyTime now, const std::vector<std::pair<RestingBid, bool>>& watched)
{
    if (watched.empty())
        return;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const auto& [w, answered] : watched)
        for (RestingBid& b : engine.resting_bids)
            if (same_bid(b, w)) {
                b.checked_at = now;
                b.unanswered = answered ? 0 : b.unanswered + 1;
            }
}

// True when the paper bid ended; out holds what filled. A trades reply of the wrong shape
// counts as a request that failed.
static bool look_at_paper_bid(Engine& engine, const RestingBid& b, SteadyTime now, BidOutcome& out)
{
    out.bid = b;
    if (backoff_in_force(engine, now))
        return false;  // not even its rest end counts while Kalshi wants us to wait
    // A closing program sends no reads: the bid is saved and looked at after the next start
    // rather than ended unlooked-at.
    if (!worker_requests_allowed.load())
        return false;
    char url[400];
    snprintf(url, sizeof url, "%s/markets/trades?ticker=%s&min_ts=%lld&limit=500", kalshi_base_url.c_str(),
             percent_encode(b.ticker).c_str(), (long long)b.placed_at);
    json reply;
    if (http_get_json(url, reply)) {
        PaperBidLook look = paper_bid_filled(b, reply);
        if (look == PaperBidLook::filled) {
            out.filled = b.count;
            return true;
        }
        if (look == PaperBidLook::malformed)
            log_malformed_once(engine, bid_check_name(b));
    } else if (last_http_status == 429) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        start_backoff(engine, now, false);  // the paper check does not lengthen it
    }
    return rest_over(b, now);
}

void check_resting_bids(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                        const std::string&)
{
    std::vector<RestingBid> due = bids_to_look_at(engine, now.steady);
    if (due.empty())
        return;
    std::vector<BidOutcome> ended;
    std::vector<std::pair<RestingBid, bool>> watched;  // real bids that go on resting: answered?
    for (const RestingBid& b : due) {
        BidOutcome out;
        try {
            if (!b.live) {
                if (look_at_paper_bid(engine, b, now.steady, out))
                    ended.push_back(std::move(out));
                continue;
            }
            BidAnswer a = look_at_real_bid(client.get(), b, now.steady, out);
            if (a == BidAnswer::ended)
                ended.push_back(std::move(out));
            else if (a == BidAnswer::unanswered || b.unanswered > 0)
                watched.push_back({b, a != BidAnswer::unanswered});
        } catch (const std::exception& error) {
            // As a look that got no answer: a paper bid ends unfilled at its rest end, a real
            // one is looked at again, since the exchange has not said what became of it.
            log_failed_once(engine, bid_check_name(b), error);
            if (b.live) {
                watched.push_back({b, false});
            } else if (rest_over(b, now.steady)) {
                BidOutcome unfilled;
                unfilled.bid = b;
                ended.push_back(std::move(unfilled));
            }
        }
    }
    note_answers(engine, now.steady, watched);
    book_bid_outcomes(engine, now, ended);
}

// =====================================================================================
// [SECTION] Cancelling for a stop-loss sale
// =====================================================================================

std::vector<CancelledBid> cancel_live_bids(Engine& engine, kalshi::live::LiveClient& client,
                                           const std::string& ticker, const Moment& now)
{
    std::vector<CancelledBid> out;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (RestingBid& b : engine.resting_bids)
            if (b.live && b.ticker == ticker) {
                // Should the exchange not answer on it, the monitor cancels it again at its looks.
                end_bid_rest(b, now);
                out.push_back({b, false});
                engine.dirty = true;
            }
    }
    for (CancelledBid& c : out) {
        std::string ignored;  // the read back decides
        c.accepted = client.cancel_order(c.bid.order_id, ignored);
    }
    return out;
}

void read_back_cancelled_bids(Engine& engine, kalshi::live::LiveClient& client,
                              const std::vector<CancelledBid>& bids, const Moment& now)
{
    std::vector<BidOutcome> ended;
    std::vector<std::pair<RestingBid, bool>> watched;
    for (const CancelledBid& c : bids) {
        BidOutcome out;
        out.bid = c.bid;
        if (take_order_status(client.get_order(c.bid.order_id), c.accepted, out) == BidAnswer::ended)
            ended.push_back(std::move(out));
        else
            watched.push_back({c.bid, false});
    }
    note_answers(engine, now.steady, watched);
    book_bid_outcomes(engine, now, ended);
}

// =====================================================================================
// [SECTION] Booking ended bids
// =====================================================================================

void book_bid_outcomes(Engine& engine, const Moment& now, const std::vector<BidOutcome>& outcomes)
{
    if (outcomes.empty())
        return;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const BidOutcome& o : outcomes) {
        const RestingBid& b = o.bid;
        auto& bids = engine.resting_bids;
        auto gone = std::remove_if(bids.begin(), bids.end(), [&](const RestingBid& r) { return same_bid(r, b); });
        if (gone != bids.end())
            engine.dirty = true;  // the saved bids change
        bids.erase(gone, bids.end());
        if (o.unknown) {
            log_line(engine, b.bot + ": Kalshi no longer knows the order of the Dev rules bid on " + b.ticker +
                                 " - it is no longer watched");
            continue;
        }
        if (o.filled < 1)
            continue;

        Position p;
        p.bot = b.bot;
        p.ticker = b.ticker;
        p.side = b.side;
        p.count = std::min(b.count, o.filled);
        p.price = b.price;
        p.fee = o.fees_unreadable ? kalshi_fee(p.count, p.price) : o.fees;
        p.close_ts = b.close_ts;
        stamp_opened(p, now);
        p.live = b.live;
        p.order_id = b.order_id;
        if (o.fees_unreadable)
            log_line(engine, b.bot + ": Kalshi's fees for the Dev rules bid were unreadable - booked the usual fee");
        if (p.live) {
            add_real_cash(engine, -(p.count * p.price + p.fee));
            engine.balance_refresh_wanted = true;
        } else {
            engine.paper_cash -= p.count * p.price;
        }
        record_window_bet(engine, b.bot, b.ticker, b.side, b.hourly, now.steady);
        engine.positions.push_back(p);
        keep_for_live_fill_report(engine, engine.positions.back());

        char text[200];
        snprintf(text, sizeof text, "%s: Dev rules %s bid FILLED - %d %s @ %.0fc on %s", p.bot.c_str(),
                 p.live ? "REAL" : "paper", p.count, p.side == "yes" ? "YES" : "NO", p.price * 100,
                 p.ticker.c_str());
        log_line(engine, text);
        engine.dirty = true;
    }
}
