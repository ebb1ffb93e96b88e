// Placing, reading and cancelling orders. Every order goes on the YES book: a "no" side is
// sent as the opposite book side at 100 minus its price.
#include "exchange/live_client.h"
#include "exchange/reply_check.h"

#include "common/json_number.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <tuple>

using nlohmann::json;

namespace kalshi::live {

// The reply's order object: its member "order" when it has one, else the reply itself.
static const json& order_object(const json& reply)
{
    auto it = reply.find("order");
    return it != reply.end() ? *it : reply;
}

// The most contracts one order can hold: its count is an int32.
static const double max_contracts = (double)std::numeric_limits<int32_t>::max();

// The first of the reply's numbers that no order can have, as the text of a parse error;
// empty when all are possible.
static std::string impossible_number(std::initializer_list<std::tuple<const char*, double, double, double>> checks)
{
    for (const auto& [key, value, lo, hi] : checks)
        if (!finite_in(value, lo, hi))
            return std::string("parse error: \"") + key + "\" is out of range";
    return std::string();
}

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
    if (reply_failed(res, r.error))
        return r;
    try {
        json reply = json::parse(res.body);
        const json& order = order_object(reply);
        r.order_id = order.value("order_id", std::string());
        r.filled = json_number_field(order, "fill_count");
        r.remaining = json_number_field(order, "remaining_count");
        r.avg_price = json_number_field(order, "average_fill_price");
        r.fee_per_contract = json_number_field(order, "average_fee_paid");
        // Counts no order can have make the reply malformed, and none of it is booked.
        std::string bad = impossible_number({{"fill_count", r.filled, 0, max_contracts},
                                             {"remaining_count", r.remaining, 0, max_contracts}});
        if (!bad.empty()) {
            OrderResult refused;
            refused.error = bad;
            return refused;
        }
        // Prices are YES prices within a dollar and no fee per contract comes near one. A
        // price or fee past that is refused, never the fill: the contracts are held all the same.
        if (!finite_in(r.avg_price, 0, 1) || !finite_in(r.fee_per_contract, 0, 1)) {
            r.avg_price = 0;
            r.fee_per_contract = 0;
            r.fill_price_unreadable = true;
        }
        // Never more than was ordered, whatever the reply says.
        double ordered = (double)std::max(req.count, 1);
        r.filled = std::min(r.filled, ordered);
        r.remaining = std::min(r.remaining, ordered);
        if (r.filled > 0)
            r.status = r.remaining <= 0 ? "filled" : "partial";
        else
            r.status = order.value("status", std::string(immediate ? "unfilled" : "resting"));
        r.ok = !r.order_id.empty();
        if (!r.ok)
            r.error = "no order_id in response: " + res.body;
    } catch (const std::exception& e) {
        r.ok = false;
        r.error = std::string("parse error: ") + e.what();
    }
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
        s.not_found = res.error.empty() && res.status == 404;
        return s;
    }
    try {
        json reply = json::parse(res.body);
        const json& order = order_object(reply);
        s.status = order.value("status", std::string());
        s.filled = json_number_first_of(order, "fill_count_fp", "fill_count");
        s.remaining = json_number_first_of(order, "remaining_count_fp", "remaining_count");
        double taker = json_number_first_of(order, "taker_fees_dollars");
        double maker = json_number_first_of(order, "maker_fees_dollars");
        std::string bad = impossible_number({{"fill_count", s.filled, 0, max_contracts},
                                             {"remaining_count", s.remaining, 0, max_contracts}});
        if (!bad.empty()) {
            OrderStatus refused;
            refused.error = bad;
            return refused;
        }
        // Fees no order can have are refused, never the fill.
        if (finite_in(taker, 0, max_dollars) && finite_in(maker, 0, max_dollars))
            s.fees = taker + maker;
        else
            s.fees_unreadable = true;
        s.ok = !s.status.empty() || order.contains("fill_count_fp") || order.contains("fill_count");
        if (!s.ok)
            s.error = "unrecognised order response: " + res.body;
    } catch (const std::exception& e) {
        s.ok = false;
        s.error = std::string("parse error: ") + e.what();
    }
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
