// [SECTION] Candidates
// [SECTION] Quotes
// [SECTION] Decisions and sales
#include "engine/stop_loss.h"

#include "common/clock.h"
#include "common/json_number.h"
#include "common/kalshi_fee.h"
#include "engine/bets.h"
#include "engine/kalshi_backoff.h"
#include "engine/malformed_reply.h"
#include "engine/order_booking.h"
#include "engine/pending_orders.h"
#include "engine/resting_bids.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <cstdio>

using nlohmann::json;

// =====================================================================================
// [SECTION] Candidates
// =====================================================================================

std::vector<StopCandidate> collect_stop_candidates(Engine& engine, const Moment& now)
{
    std::vector<StopCandidate> out;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (size_t i = 0; i < engine.positions.size(); i++) {
        const Position& p = engine.positions[i];
        // Watched from a second after its opening, until 20 s before its market's close.
        if (p.count < 1 || now.steady < p.watched_from || p.close_ts - now.wall <= 20)
            continue;
        // The bot's own rules, also under Dev rules; an off bot's positions are still watched.
        const Bot* b = engine_bot(engine, p.bot);
        if (!b || !b->rules.stop_loss_on)
            continue;
        // Not while an order of the bot on the ticker (this position's sale, say) awaits the
        // exchange's word: the contracts held are not known until then.
        if (has_pending_order_on(engine, p.bot, p.ticker))
            continue;
        StopCandidate c;
        c.index = i;
        c.bot = p.bot;
        c.ticker = p.ticker;
        c.side = p.side;
        c.order_id = p.order_id;
        c.count = p.count;
        c.price = p.price;
        c.fee = p.fee;
        c.opened = p.opened;
        c.close_ts = p.close_ts;
        c.px = b->rules.stop_loss_px > 0.01 ? b->rules.stop_loss_px : 0.7;
        c.live = p.live;
        // Within the tries' range also when a hand-edited file holds others: a sale's record
        // carries them, and a record with tries out of range is refused at the next start.
        c.stop_tries = std::clamp(p.stop_tries, 0, stop_loss_try_limit);
        c.stop_seen = p.stop_seen;
        c.stop_seen_steady = p.stop_seen_steady;
        c.stop_next_steady = p.stop_next_steady;
        out.push_back(std::move(c));
    }
    return out;
}

// The position a candidate was taken from, when its slot still holds it. Caller holds the lock.
static Position* candidate_position(Engine& engine, const StopCandidate& c)
{
    if (c.index >= engine.positions.size())
        return nullptr;
    Position& p = engine.positions[c.index];
    return p.ticker == c.ticker && p.opened == c.opened ? &p : nullptr;
}

// =====================================================================================
// [SECTION] Quotes
// =====================================================================================

// A dollar member, else its cents form; -1 when neither gives a price within a dollar.
static double quote_price(const json& market, const char* dollars_key, const char* cents_key)
{
    double v = json_double(market, dollars_key);
    if (v <= 0) {
        v = json_double(market, cents_key);
        if (v > 1.5)
            v /= 100;
    }
    return finite_in(v, 0, 1) ? v : -1.0;
}

StopQuote read_stop_quote(const json& reply)
{
    const json* market = &reply;
    if (reply.is_object()) {
        auto it = reply.find("market");
        if (it != reply.end())
            market = &*it;
    }
    StopQuote q;
    q.bid = quote_price(*market, "yes_bid_dollars", "yes_bid");
    q.ask = quote_price(*market, "yes_ask_dollars", "yes_ask");
    return q;
}

std::map<std::string, StopQuote> fetch_stop_quotes(Engine& engine, SteadyTime now,
                                                   const std::vector<StopCandidate>& candidates)
{
    std::map<std::string, StopQuote> quotes;
    for (const StopCandidate& c : candidates) {
        if (quotes.count(c.ticker))
            continue;
        if (backoff_in_force(engine, now))
            break;
        // A quote that fails leaves the ticker without one, as a request that got no answer.
        try {
            json reply;
            if (!get_one_market(engine, now, c.ticker, reply))
                continue;
            quotes[c.ticker] = read_stop_quote(reply);
        } catch (const std::exception& error) {
            log_failed_once(engine, "the stop-loss quote of " + c.ticker, error);
        }
    }
    return quotes;
}

// =====================================================================================
// [SECTION] Decisions and sales
// =====================================================================================

// Sells a live position at y through the exchange, recorded first, and books what filled.
// order_in_pass keeps the client order ids of one pass apart.
static void sell_real(Engine& engine, kalshi::live::LiveClient& client, const StopCandidate& c, double y,
                      const Moment& now, const std::string& today, int order_in_pass)
{
    // The ticker's live resting bids go first, so none fills while the position is sold; what
    // filled of them before is read back once the sale is out.
    std::vector<CancelledBid> cancelled = cancel_live_bids(engine, client, c.ticker, now);

    kalshi::live::OrderRequest req;
    req.ticker = c.ticker;
    req.side = c.side;
    req.action = "sell";
    req.count = c.count;
    req.price_cents = std::clamp((int32_t)std::lround(y * 100), 1, 99);
    req.ioc = true;
    req.reduce_only = true;
    req.client_order_id = client_order_id("vlts", now.wall, order_in_pass, c.stop_tries + 1);
    PendingOrder order = order_record("sale", c.bot, req, req.price_cents / 100.0, now);
    order.close_ts = c.close_ts;
    order.opened = c.opened;
    order.px = c.px;
    order.stop_tries = c.stop_tries;
    send_recorded_order(engine, client, req, order, now, today);
    read_back_cancelled_bids(engine, client, cancelled, now);
}

void act_on_stop_losses(Engine& engine, const Moment& now, const std::string& today, kalshi::live::LiveClient* client,
                        const std::vector<StopCandidate>& candidates, const std::map<std::string, StopQuote>& quotes)
{
    int real_sales = 0;
    for (const StopCandidate& c : candidates) {
        auto q = quotes.find(c.ticker);
        if (q == quotes.end())
            continue;
        double bid = q->second.bid;
        double ask = q->second.ask;
        bool usable = bid > 0 && ask < 1 && ask - bid <= 0.25;
        // What the own side could be sold for now.
        double own_bid = c.side == "yes" ? bid : 1 - ask;
        // 1 - ask carries floating-point noise: a bid of exactly the stop price is not under it.
        bool under = own_bid < c.px - 1e-9;
        if (!usable || !under) {
            std::lock_guard<std::mutex> lock(engine.mutex);
            if (Position* p = candidate_position(engine, c))
                p->stop_seen = 0;
            continue;
        }
        if (c.stop_tries >= stop_loss_try_limit)
            continue;
        if (c.stop_seen <= 0) {
            // First sight: sell only if the price is still under a second later.
            std::lock_guard<std::mutex> lock(engine.mutex);
            if (Position* p = candidate_position(engine, c)) {
                p->stop_seen = now.wall;
                p->stop_seen_steady = now.steady;
                engine.dirty = true;
            }
            continue;
        }
        if (now.steady - c.stop_seen_steady < stop_loss_seen_seconds || now.steady < c.stop_next_steady)
            continue;
        double y = std::max(own_bid - 0.03, 0.01);
        // A sale that fails is left for a later pass; the other positions go on.
        try {
            if (!c.live) {
                std::lock_guard<std::mutex> lock(engine.mutex);
                book_stop_sale(engine, c, c.count, y, kalshi_fee(c.count, y), now, today);
            } else if (client) {
                sell_real(engine, *client, c, y, now, today, real_sales++);
            }
        } catch (const std::exception& error) {
            log_failed_once(engine, c.bot + "'s stop-loss sale on " + c.ticker, error);
        }
    }
}

void check_stop_losses(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                       const std::string& today)
{
    std::vector<StopCandidate> candidates = collect_stop_candidates(engine, now);
    if (candidates.empty())
        return;
    std::map<std::string, StopQuote> quotes = fetch_stop_quotes(engine, now.steady, candidates);
    act_on_stop_losses(engine, now, today, client.get(), candidates, quotes);
}
