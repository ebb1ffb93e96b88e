// Looking an order up in the account's order list by its client order id: the one way to learn
// what became of an order whose reply was lost.
#include "exchange/live_client.h"
#include "exchange/order_object.h"
#include "exchange/reply_check.h"

#include "common/clock.h"
#include "common/outside_json.h"
#include "common/url_encode.h"

#include <cmath>
#include <set>

using nlohmann::json;

namespace kalshi::live {

// More pages than a ticker's orders of a few minutes can fill: a cursor that never ends is a
// fault, not a long list.
static const int max_list_pages = 100;

// One page of the list read into found (when it holds the order) and cursor; false with error
// set when the page is not a list of orders.
static bool read_page(const std::string& body, const std::string& client_order_id, OrderLookup& out,
                      std::string& cursor)
{
    json page;
    try {
        page = parse_outside_json(body);
    } catch (const std::exception& e) {
        out.error = std::string("parse error: ") + e.what();
        return false;
    }
    const std::string unrecognised = "unrecognised order list: " + body_excerpt(body);
    auto orders = page.is_object() ? page.find("orders") : page.end();
    if (!page.is_object() || orders == page.end() || !orders->is_array()) {
        out.error = unrecognised;
        return false;
    }
    auto next = page.find("cursor");
    if (next != page.end() && !next->is_null() && !next->is_string()) {
        out.error = unrecognised;
        return false;
    }
    cursor = next != page.end() && next->is_string() ? next->get<std::string>() : std::string();

    const json* match = nullptr;
    for (const json& order : *orders) {
        // An order the program did not send may carry no client order id; any other shape is
        // no list of orders.
        auto id = order.is_object() ? order.find("client_order_id") : order.end();
        if (!order.is_object() || (id != order.end() && !id->is_string() && !id->is_null())) {
            out.error = unrecognised;
            return false;
        }
        if (!match && id != order.end() && id->is_string() && id->get_ref<const std::string&>() == client_order_id)
            match = &order;
    }
    if (!match)
        return true;
    OrderObject o;
    std::string bad = read_order_object(*match, "", o);
    if (!bad.empty()) {
        out.error = bad;
        return false;
    }
    // Without its id or its status the order cannot be booked or watched. (The error names the
    // key: the order itself may be nested as deep as a reply can hold.)
    if (o.result.order_id.empty() || o.own_status.empty()) {
        out.error = std::string("unrecognised order in the list: no \"") +
                    (o.result.order_id.empty() ? "order_id" : "status") + "\"";
        return false;
    }
    out.found = true;
    out.order = o.result;
    out.order.outcome = OrderOutcome::done;
    out.order.ok = true;
    return true;
}

// The whole list from min_ts on, page by page, until the order turns up or the list ends.
static OrderLookup read_list(LiveClient& client, const std::string& ticker, int64_t min_ts,
                             const std::string& client_order_id)
{
    OrderLookup out;
    const std::string first = "/trade-api/v2/portfolio/orders?ticker=" + percent_encode(ticker) +
                              "&min_ts=" + std::to_string(min_ts);
    std::set<std::string> cursors;
    std::string cursor;
    for (int page = 0; page < max_list_pages; page++) {
        std::string path = cursor.empty() ? first : first + "&cursor=" + percent_encode(cursor);
        HttpResponse res = client.send_request("GET", path, "");
        if (reply_failed(res, out.error))
            return out;
        if (!read_page(res.body, client_order_id, out, cursor))
            return out;
        if (out.found || cursor.empty()) {
            out.answered = true;
            return out;
        }
        // A cursor given twice would walk the same pages for ever.
        if (!cursors.insert(cursor).second)
            break;
    }
    out.error = "the order list's cursor never ended";
    return out;
}

OrderLookup LiveClient::find_order(const std::string& ticker, double sent_at, double sent_at_exchange,
                                   const std::string& client_order_id)
{
    if (ticker.empty() || client_order_id.empty() || !plausible_unix_time(sent_at) ||
        (sent_at_exchange != 0 && !plausible_unix_time(sent_at_exchange))) {
        OrderLookup out;
        out.error = "bad order look-up";
        return out;
    }
    // The exchange stamps an order on its own clock, so the window opens on that clock.
    if (sent_at_exchange != 0)
        return read_list(*this, ticker, (int64_t)std::floor(sent_at_exchange) - 60, client_order_id);
    // Only today's offset to go by. When a resync during the look-up moved the clock back past
    // the minute's margin, an answer without the order may have looked past it: look again
    // from the new offset.
    double offset = exchange_clock_offset();
    for (int attempt = 0;; attempt++) {
        OrderLookup out = read_list(*this, ticker, (int64_t)std::floor(sent_at + offset) - 60, client_order_id);
        if (!out.answered || out.found)
            return out;
        double now_offset = exchange_clock_offset();
        if (offset - now_offset <= 30)
            return out;
        if (attempt == 1) {
            OrderLookup moving;
            moving.error = "the exchange's clock moved during the look-up";
            return moving;
        }
        offset = now_offset;
    }
}

}  // namespace kalshi::live
