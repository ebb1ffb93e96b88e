#include "exchange/order_object.h"

#include "common/json_number.h"

#include <initializer_list>
#include <limits>
#include <optional>
#include <tuple>

using nlohmann::json;

namespace kalshi::live {

const json& order_object(const json& reply)
{
    if (reply.is_object()) {
        auto it = reply.find("order");
        if (it != reply.end())
            return *it;
    }
    return reply;
}

// The most contracts one order can hold: its count is an int32.
static const double max_contracts = (double)std::numeric_limits<int32_t>::max();

// The fill count, from "fill_count_fp", else "fill_count"; 0 when the object has neither. A
// count that is there but is no number (null, a text without one, "inf") or none an order can
// have tells nothing of what filled: never 0 filled, but the parse error; "" when it reads.
static std::string read_fill_count(const json& order, double& filled)
{
    filled = 0;
    bool first = true;
    for (const char* key : {"fill_count_fp", "fill_count"}) {
        auto it = order.find(key);
        if (it == order.end())
            continue;
        std::optional<double> v = json_number_value(*it);
        if (!v)
            return "parse error: \"fill_count\" is unreadable";
        if (!finite_in(*v, 0, max_contracts))
            return "parse error: \"fill_count\" is out of range";
        if (first)
            filled = *v;
        first = false;
    }
    return std::string();
}

// The first of the object's numbers that no order can have, as the text of a parse error;
// empty when all are possible.
static std::string impossible_number(std::initializer_list<std::tuple<const char*, double, double, double>> checks)
{
    for (const auto& [key, value, lo, hi] : checks)
        if (!finite_in(value, lo, hi))
            return std::string("parse error: \"") + key + "\" is out of range";
    return std::string();
}

std::string read_order_object(const json& order, const std::string& status_when_none, OrderObject& out)
{
    out = OrderObject();
    OrderObject o;
    OrderResult& r = o.result;
    try {
        r.order_id = order.value("order_id", std::string());
        o.client_order_id = order.value("client_order_id", std::string());
        o.own_status = order.value("status", std::string());
    } catch (const std::exception& e) {
        return std::string("parse error: ") + e.what();
    }
    // An id that could not go into a request path could never be read or cancelled again.
    if (!r.order_id.empty() && !order_id_is_safe(r.order_id))
        return "parse error: \"order_id\" is no order id";
    o.has_counts = order.contains("fill_count_fp") || order.contains("fill_count");
    // Counts no order can have make the object unreadable, and none of it is booked.
    std::string bad = read_fill_count(order, r.filled);
    if (!bad.empty())
        return bad;
    r.remaining = json_number_first_of(order, "remaining_count_fp", "remaining_count");
    bad = impossible_number({{"remaining_count", r.remaining, 0, max_contracts}});
    if (!bad.empty())
        return bad;

    double taker = json_number_first_of(order, "taker_fees_dollars");
    double maker = json_number_first_of(order, "maker_fees_dollars");
    // Fees no order can have are refused, never the fill.
    if (finite_in(taker, 0, max_dollars) && finite_in(maker, 0, max_dollars))
        o.fees = taker + maker;
    else
        o.fees_unreadable = true;

    r.avg_price = json_number_field(order, "average_fill_price");
    r.fee_per_contract = json_number_field(order, "average_fee_paid");
    // The order list gives an order's fees in total only.
    bool fees_given = order.contains("taker_fees_dollars") || order.contains("maker_fees_dollars");
    if (order.is_object() && !order.contains("average_fee_paid") && fees_given && !o.fees_unreadable && r.filled > 0)
        r.fee_per_contract = o.fees / r.filled;
    // Prices are YES prices within a dollar and no fee per contract comes near one. A price
    // or fee past that is refused, never the fill: the contracts are held all the same.
    if (!finite_in(r.avg_price, 0, 1) || !finite_in(r.fee_per_contract, 0, 1)) {
        r.avg_price = 0;
        r.fee_per_contract = 0;
        r.fill_price_unreadable = true;
    }

    if (r.filled > 0)
        r.status = r.remaining <= 0 ? "filled" : "partial";
    else
        r.status = order.contains("status") ? o.own_status : status_when_none;
    out = std::move(o);
    return std::string();
}

}  // namespace kalshi::live
