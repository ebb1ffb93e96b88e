// Placing, reading and cancelling orders. Every order goes on the YES book: a "no" side is
// sent as the opposite book side at 100 minus its price.
#include "exchange/live_client.h"
#include "exchange/order_object.h"
#include "exchange/reply_check.h"

#include "common/outside_json.h"

#include <algorithm>
#include <cstdio>

using nlohmann::json;

namespace kalshi::live {

OrderResult LiveClient::place_order(const OrderRequest& req)
{
    OrderResult r;
    if (req.action != "buy" && req.action != "sell") {
        r.error = "action must be buy or sell";
        return r;
    }
    int cents = req.side == "yes" ? req.price_cents : 100 - req.price_cents;
    cents = std::clamp(cents, 1, 99);
    char price[32];
    std::snprintf(price, sizeof price, "%d.%02d00", cents / 100, cents % 100);
    char count[32];
    std::snprintf(count, sizeof count, "%d.00", std::max(req.count, 1));
    bool immediate = req.ioc || req.reduce_only;
    bool bid = (req.side == "yes") != (req.action == "sell");

    json body = json::object();
    if (!req.client_order_id.empty())
        body["client_order_id"] = req.client_order_id;
    body["count"] = count;
    if (req.expiration_time > 0 && !immediate)
        body["expiration_time"] = req.expiration_time;
    body["post_only"] = req.post_only && !immediate;
    body["price"] = price;
    body["reduce_only"] = req.reduce_only;
    body["self_trade_prevention_type"] = "taker_at_cross";
    body["side"] = bid ? "bid" : "ask";
    body["ticker"] = req.ticker;
    body["time_in_force"] = immediate ? "immediate_or_cancel" : "good_till_canceled";

    HttpResponse res = send_request("POST", "/trade-api/v2/portfolio/events/orders", body.dump());
    if (reply_failed(res, r.error)) {
        // Only the exchange's own refusal, or a request that never left, says nothing was made:
        // behind a time-out, a 5xx or a gateway's page the order may have been carried out.
        r.outcome = res.not_sent || exchange_refusal(res) ? OrderOutcome::refused : OrderOutcome::unknown;
        return r;
    }
    r.outcome = OrderOutcome::unknown;
    OrderObject o;
    std::string bad;
    try {
        bad = read_order_object(order_object(parse_outside_json(res.body)), immediate ? "unfilled" : "resting", o);
    } catch (const std::exception& e) {
        bad = std::string("parse error: ") + e.what();
    }
    if (!bad.empty()) {
        OrderResult unreadable;
        unreadable.outcome = OrderOutcome::unknown;
        unreadable.error = bad;
        return unreadable;
    }
    r = o.result;
    // Never more than was ordered, whatever the reply says.
    double ordered = (double)std::max(req.count, 1);
    r.filled = std::min(r.filled, ordered);
    r.remaining = std::min(r.remaining, ordered);
    r.ok = !r.order_id.empty();
    r.outcome = r.ok ? OrderOutcome::done : OrderOutcome::unknown;
    if (!r.ok)
        r.error = "no order_id in response: " + body_excerpt(res.body);
    return r;
}

OrderStatus LiveClient::get_order(const std::string& order_id)
{
    OrderStatus s;
    if (!order_id_is_safe(order_id)) {
        s.error = "bad order id";
        return s;
    }
    HttpResponse res = send_request("GET", "/trade-api/v2/portfolio/orders/" + order_id, "");
    if (reply_failed(res, s.error)) {
        // A 404 from a proxy or a moved path says nothing of the order.
        s.not_found = res.status == 404 && exchange_refusal(res);
        return s;
    }
    OrderObject o;
    std::string bad;
    try {
        bad = read_order_object(order_object(parse_outside_json(res.body)), "", o);
    } catch (const std::exception& e) {
        bad = std::string("parse error: ") + e.what();
    }
    if (!bad.empty()) {
        s.error = bad;
        return s;
    }
    s.status = o.own_status;
    s.filled = o.result.filled;
    s.remaining = o.result.remaining;
    s.fees = o.fees;
    s.fees_unreadable = o.fees_unreadable;
    s.ok = !s.status.empty() || o.has_counts;
    if (!s.ok)
        s.error = "unrecognised order response: " + body_excerpt(res.body);
    return s;
}

bool LiveClient::cancel_order(const std::string& order_id, std::string& error)
{
    if (!order_id_is_safe(order_id)) {
        error = "bad order id";
        return false;
    }
    HttpResponse res = send_request("DELETE", "/trade-api/v2/portfolio/events/orders/" + order_id, "");
    return !reply_failed(res, error);
}

}  // namespace kalshi::live
