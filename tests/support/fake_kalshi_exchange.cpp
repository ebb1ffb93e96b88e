// [SECTION] Clock and checks
// [SECTION] Account routes
// [SECTION] Order routes
// [SECTION] Registration and reading
#include "tests/support/fake_kalshi_exchange.h"

#include "tests/support/fake_http_server.h"
#include "tests/support/machine_clock.h"
#include "tests/support/test_keys.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <openssl/evp.h>
#include <thread>

using nlohmann::json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Clock and checks
//-----------------------------------------------------------------------------

std::string http_date(double t)
{
    time_t secs = (time_t)std::floor(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // Fixed English names keep the text the same under any process locale, which strftime's %a and
    // %b would follow.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// "2026-12-15T04:10:00Z": the exchange's form of an order's time.
std::string iso_time(double t)
{
    // floor rather than a cast, so fractions are dropped downwards: 1.9 gives second 1.
    time_t secs = (time_t)std::floor(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string error_body(const std::string& code, const std::string& message)
{
    // The shape is {"error":{"code":...,"message":...}}.
    return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

void answer(httplib::Response& res, int status, const std::string& body)
{
    res.status = status;
    res.set_content(body, "application/json");
}

// A page of the proxy or gateway in front of the exchange, not the exchange's JSON.
void answer_html(httplib::Response& res, int status, const std::string& title)
{
    res.status = status;
    res.set_content("<html>\n<head><title>" + title + "</title></head>\n<body>\n<center><h1>" + title +
                        "</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n",
                    "text/html");
}

std::string raw_path(const httplib::Request& req)
{
    // The target is the path as sent, without its query; the signature is checked against this
    // form.
    return req.target.substr(0, req.target.find('?'));
}

bool all_digits(const std::string& s)
{
    // The cap of 18 digits keeps std::stoll from overflowing, since 18 digits stay below 2^63,
    // which is about 9.22e18.
    if (s.empty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The real exchange's three checks of a signed request; false with the 401 set when one fails.
bool authorised(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res)
{
    std::string key = req.get_header_value("KALSHI-ACCESS-KEY");
    std::string stamp = req.get_header_value("KALSHI-ACCESS-TIMESTAMP");
    std::string signature = req.get_header_value("KALSHI-ACCESS-SIGNATURE");
    if (key.empty() || stamp.empty() || signature.empty()) {
        answer(res, 401, error_body("authentication_error", "missing access headers"));
        return false;
    }
    // The key id must equal key_id exactly.
    if (key != fake.key_id) {
        answer(res, 401, error_body("authentication_error", "unknown API key"));
        return false;
    }
    // The digit check comes before std::stoll, so the conversion below never throws.
    if (!all_digits(stamp)) {
        answer(res, 401, error_body("authentication_error", "malformed timestamp"));
        return false;
    }
    // The stamp is in milliseconds. Example: 1700000000500 against an exchange time of
    // 1700000003.0 gives a skew of 2.5 s.
    double skew = std::fabs((double)std::stoll(stamp) / 1000.0 - fake_exchange_now(fake));
    // While timestamp_refusals is above zero, every signed request is refused whatever its skew,
    // and each refusal counts it down by one.
    if (fake.timestamp_refusals > 0 || skew > fake.timestamp_tolerance) {
        if (fake.timestamp_refusals > 0)
            fake.timestamp_refusals--;
        answer(res, 401, error_body("authentication_error", "request timestamp is too far from exchange time"));
        return false;
    }
    // The signed message is stamp, method and path run together, for example
    // "1700000000500GET/trade-api/v2/portfolio/balance"; the query is not part of it.
    if (!verify_pss(fake.public_key.get(), stamp + req.method + raw_path(req), signature)) {
        answer(res, 401, error_body("authentication_error", "signature does not match"));
        return false;
    }
    return true;
}

// POST bodies: a JSON object sent as application/json. Null (with the 400 set) otherwise.
bool json_body(const httplib::Request& req, httplib::Response& res, json& out)
{
    // The header must match exactly: "application/json; charset=utf-8" is refused.
    if (req.get_header_value("Content-Type") != "application/json") {
        answer(res, 400, error_body("invalid_content_type", "expected application/json"));
        return false;
    }
    try {
        // json::parse throws on text that is not JSON; the catch turns that into the 400.
        out = json::parse(req.body);
    } catch (const json::exception&) {
        answer(res, 400, error_body("invalid_json", "body is not JSON"));
        return false;
    }
    // Arrays and bare values parse but are refused here.
    if (!out.is_object()) {
        answer(res, 400, error_body("invalid_json", "body must be an object"));
        return false;
    }
    return true;
}

// What a route does once the fake's mutex is free again.
struct Afterwards {
    double delay_seconds = 0;  // the reply goes this much later
    bool hang_up = false;      // the connection closes with no reply
};

using Handler = std::function<void(FakeKalshiExchange&, const httplib::Request&, httplib::Response&)>;
using HandlerWithAfterwards =
    std::function<void(FakeKalshiExchange&, const httplib::Request&, httplib::Response&, Afterwards&)>;

// Under the fake's mutex: records the request, runs the checks, then the canned reply or the
// route's own.
void record_and_route(FakeKalshiExchange& fake, bool is_signed, const HandlerWithAfterwards& handler,
                      const httplib::Request& req, httplib::Response& res, Afterwards& after)
{
    // Every request is recorded, whether or not it passes the checks.
    FakeKalshiRequest seen;
    seen.method = req.method;
    seen.target = req.target;
    seen.path = raw_path(req);
    seen.body = req.body;
    seen.key = req.get_header_value("KALSHI-ACCESS-KEY");
    seen.timestamp = req.get_header_value("KALSHI-ACCESS-TIMESTAMP");
    seen.signature = req.get_header_value("KALSHI-ACCESS-SIGNATURE");
    seen.content_type = req.get_header_value("Content-Type");
    seen.user_agent = req.get_header_value("User-Agent");
    // Canned replies apply only after the checks pass, so a badly signed request still gets its
    // 401. The key is method and path, such as "POST /trade-api/v2/portfolio/events/orders".
    if (!is_signed || authorised(fake, req, res)) {
        auto canned = fake.canned.find(req.method + " " + seen.path);
        if (canned != fake.canned.end())
            answer(res, canned->second.status, canned->second.body);
        else
            handler(fake, req, res, after);
    }
    // A status of 0 in the record marks a hang-up, since that reply is never sent.
    seen.status = after.hang_up ? 0 : res.status;
    fake.requests.push_back(std::move(seen));
}

// The server's handler of a route: the work under the fake's mutex, then what comes after.
httplib::Server::Handler route_with_afterwards(FakeKalshiExchange& fake, bool is_signed, HandlerWithAfterwards handler)
{
    // fake is captured by reference, so it must outlive the server that holds this handler.
    return [&fake, is_signed, handler](const httplib::Request& req, httplib::Response& res) {
        Afterwards after;
        {
            // The mutex is released before the hang-up and the delay, so a test's own calls that
            // take it are not held up for the delay.
            std::lock_guard<std::mutex> lock(fake.mutex);
            record_and_route(fake, is_signed, handler, req, res, after);
        }
        if (after.hang_up)
            hang_up(req);
        if (after.delay_seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(after.delay_seconds));
    };
}

httplib::Server::Handler route(FakeKalshiExchange& fake, bool is_signed, Handler handler)
{
    // Wraps a plain handler so that it ignores Afterwards and always answers at once.
    return route_with_afterwards(
        fake, is_signed, [handler](FakeKalshiExchange& f, const httplib::Request& req, httplib::Response& res,
                                   Afterwards&) { handler(f, req, res); });
}

//-----------------------------------------------------------------------------
// [SECTION] Account routes
//-----------------------------------------------------------------------------

std::string dollars_text(int64_t ten_thousandths)
{
    // The sign is written once and both parts come from llabs. Example: -12345 gives "-1.2345".
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lld.%04lld", ten_thousandths < 0 ? "-" : "",
                  (long long)(std::llabs(ten_thousandths) / 10000), (long long)(std::llabs(ten_thousandths) % 10000));
    return buf;
}

void exchange_status(FakeKalshiExchange& fake, const httplib::Request&, httplib::Response& res)
{
    // Without a fixed date_text the Date header follows the fake's clock, so clock_offset shows in
    // it.
    res.set_header("Date", fake.date_text.empty() ? http_date(fake_exchange_now(fake)) : fake.date_text);
    answer(res, fake.status_code, R"({"exchange_active":true,"trading_active":true})");
    // The hook runs while the fake's mutex is held, so it must not call functions that take that
    // mutex, such as set_book.
    if (fake.on_status_read)
        fake.on_status_read();
}

void balance(FakeKalshiExchange& fake, const httplib::Request&, httplib::Response& res)
{
    json reply;
    // Without pots the balance is balance_cents as it stands; pot amounts are in ten-thousandths
    // of a dollar.
    if (fake.pots.empty()) {
        reply["balance"] = fake.balance_cents;
    } else {
        int64_t sum = 0;
        json breakdown = json::array();
        for (const FakePot& p : fake.pots) {
            sum += p.amount;
            json pot = {{"exchange_index", p.index}};
            if (p.as_text)
                pot["balance"] = dollars_text(p.amount);
            else
                pot["balance"] = (double)p.amount / 10000.0;
            breakdown.push_back(pot);
        }
        // Ten-thousandths divided by 100, dropping the remainder: 12345 gives 123.
        reply["balance"] = sum / 100;  // whole cents
        reply["balance_breakdown"] = breakdown;
    }
    answer(res, 200, reply.dump());
}

void fills(FakeKalshiExchange& fake, const httplib::Request&, httplib::Response& res)
{
    // An empty cursor means every fill comes on this one page.
    answer(res, 200, json{{"fills", fake.fills}, {"cursor", ""}}.dump());
}

FakePot* find_pot(FakeKalshiExchange& fake, const json& index)
{
    // A shard that is not an integer finds no pot, so the transfer is refused.
    if (!index.is_number_integer())
        return nullptr;
    for (FakePot& p : fake.pots)
        if (p.index == index.get<int64_t>())
            return &p;
    return nullptr;
}

void transfer(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res)
{
    json body;
    if (!json_body(req, res, body))
        return;
    static const std::vector<std::string> members = {"amount", "destination", "destination_exchange_shard", "source",
                                                     "source_exchange_shard"};
    // The body must have exactly these five members and no others.
    bool formed = body.size() == members.size();
    for (const std::string& m : members)
        formed = formed && body.contains(m);
    // The amount is in the pots' unit, ten-thousandths, and must be a positive integer.
    formed = formed && body["amount"].is_number_integer() && body["amount"].get<int64_t>() > 0 &&
             body["source"] == "event_contract" && body["destination"] == "event_contract";
    FakePot* from = formed ? find_pot(fake, body["source_exchange_shard"]) : nullptr;
    FakePot* to = formed ? find_pot(fake, body["destination_exchange_shard"]) : nullptr;
    // A transfer from a pot to itself is refused like a missing pot.
    if (!from || !to || from == to) {
        answer(res, 400, error_body("invalid_parameters", "bad transfer"));
        return;
    }
    int64_t amount = body["amount"].get<int64_t>();
    // A transfer is made in full or not at all.
    if (from->amount < amount) {
        answer(res, 400, error_body("insufficient_balance", "not enough cash in the source"));
        return;
    }
    from->amount -= amount;
    to->amount += amount;
    answer(res, 200, "{}");
}

//-----------------------------------------------------------------------------
// [SECTION] Order routes
//-----------------------------------------------------------------------------

std::string count_text(int64_t n)
{
    // Example: 3 gives "3.00".
    return std::to_string(n) + ".00";
}

// Checks an order body member by member; the order's count and YES price in cents, or -1.
bool order_form(const json& body, int64_t& count, int& cents, bool& immediate)
{
    // Any key outside this list refuses the whole body.
    static const std::vector<std::string> allowed = {"client_order_id", "count",         "expiration_time",
                                                     "post_only",       "price",         "reduce_only",
                                                     "self_trade_prevention_type",       "side",
                                                     "ticker",          "time_in_force"};
    for (auto it = body.begin(); it != body.end(); ++it)
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
            return false;
    // A missing or non-string member gives an empty text, which then fails its check, so a numeric
    // count such as 3 is refused.
    auto text = [&](const char* key) -> std::string {
        auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto digits = [](const std::string& s, size_t from, size_t to) {
        if (from >= to || to > s.size())
            return false;
        for (size_t i = from; i < to; i++)
            if (s[i] < '0' || s[i] > '9')
                return false;
        return true;
    };
    // "<whole number>.00" without leading zeros
    std::string c = text("count"), p = text("price"), tif = text("time_in_force");
    // "12.00" passes and gives 12. "012.00", "0.00" and "1.5" are refused, and the size cap allows
    // at most nine digits.
    if (c.size() < 4 || c.compare(c.size() - 3, 3, ".00") != 0 || !digits(c, 0, c.size() - 3) || c[0] == '0' ||
        c.size() > 12)
        return false;
    count = std::stoll(c.substr(0, c.size() - 3));
    // "0.<two digits>00"
    if (p.size() != 6 || p.compare(0, 2, "0.") != 0 || !digits(p, 2, 4) || p.compare(4, 2, "00") != 0)
        return false;
    cents = std::stoi(p.substr(2, 2));
    // "0.0000" is well formed but is refused here.
    if (cents < 1 || cents > 99)
        return false;
    if (text("ticker").empty() || (text("side") != "bid" && text("side") != "ask"))
        return false;
    if (tif != "immediate_or_cancel" && tif != "good_till_canceled")
        return false;
    immediate = tif == "immediate_or_cancel";
    if (text("self_trade_prevention_type").empty())
        return false;
    if (!body.contains("post_only") || !body["post_only"].is_boolean() || !body.contains("reduce_only") ||
        !body["reduce_only"].is_boolean())
        return false;
    if (immediate && body["post_only"].get<bool>())
        return false;  // a post-only order can only rest
    // reduce_only may be true only on an immediate order, and post_only only on a resting one.
    if (!immediate && body["reduce_only"].get<bool>())
        return false;
    // An expiration is allowed only on a resting order, as positive whole seconds.
    if (body.contains("expiration_time") &&
        (immediate || !body["expiration_time"].is_number_integer() || body["expiration_time"].get<int64_t>() <= 0))
        return false;
    // A client_order_id, when present, must be a non-empty string.
    if (body.contains("client_order_id") && text("client_order_id").empty())
        return false;
    return true;
}

// The cash that pays for orders, in ten-thousandths: the order pot, or balance_cents without pots.
int64_t order_cash(const FakeKalshiExchange& fake)
{
    // Cents become ten-thousandths: 150 cents give 15000.
    if (fake.pots.empty())
        return fake.balance_cents * 100;
    for (const FakePot& p : fake.pots)
        if (p.index == fake.order_pot)
            return p.amount;
    // When order_pot names no pot the cash is 0, so every order that opens contracts is refused.
    return 0;
}

void add_order_cash(FakeKalshiExchange& fake, int64_t ten_thousandths)
{
    if (fake.pots.empty()) {
        // The integer division drops toward zero: -150 ten-thousandths move the balance by -1
        // cent.
        fake.balance_cents += ten_thousandths / 100;
        return;
    }
    // Only the pot named by order_pot changes; if none matches, nothing does.
    for (FakePot& p : fake.pots)
        if (p.index == fake.order_pot)
            p.amount += ten_thousandths;
}

// Kalshi's taker fee in cents on fills (YES cents, contracts): 0.07 x n x P x (1 - P) over
// the order, rounded up to a whole cent.
int64_t taker_fee_cents(const std::vector<FakeLevel>& fills)
{
    int64_t s = 0;
    for (const FakeLevel& f : fills)
        s += f.count * f.cents * (100 - f.cents);
    // Example: 10 contracts at 45 give s = 24750, and (173250 + 9999) / 10000 = 18 cents, which is
    // 17.325 cents rounded up.
    return (7 * s + 9999) / 10000;
}

// Trades an immediate order against the market's book: its fills (YES cents, contracts), or
// false with the refusal set. buy_yes: the order is a YES bid (a YES buy or a NO sale).
bool trade_on_book(FakeKalshiExchange& fake, const std::string& ticker, bool buy_yes, int cents, int64_t count,
                   bool reduce_only, std::vector<FakeLevel>& fills, httplib::Response& res)
{
    // A positive position is YES contracts held and a negative one NO; operator[] starts an
    // unknown ticker at 0.
    int64_t& position = fake.positions[ticker];
    // A YES bid closes NO contracts; a YES ask closes YES contracts.
    int64_t closable = buy_yes ? std::max<int64_t>(-position, 0) : std::max<int64_t>(position, 0);
    int64_t wanted = count;
    if (reduce_only) {
        if (closable == 0) {
            answer(res, 400, error_body("invalid_order", "reduce-only order would not reduce a position"));
            return false;
        }
        // A reduce-only order is cut down to what it can close.
        wanted = std::min(count, closable);
    }
    // The cash must pay for the new contracts and the fee at the order's limit price.
    int64_t opening = std::max<int64_t>(wanted - closable, 0);
    int64_t side_cents = buy_yes ? cents : 100 - cents;
    // The fee is taken on all wanted contracts at the limit price, so it can be higher than the
    // fee the fills are charged.
    int64_t need_cents = opening * side_cents + taker_fee_cents({{cents, wanted}});
    // The cash check runs only when contracts are opened; an order that only closes goes through
    // with no cash.
    if (opening > 0 && need_cents * 100 > order_cash(fake)) {
        answer(res, 400, error_body("insufficient_balance", "not enough cash to pay for this order"));
        return false;
    }

    std::vector<FakeLevel>& levels = buy_yes ? fake.books[ticker].asks : fake.books[ticker].bids;
    // Best prices come first: asks ascending, bids descending. The stable sort keeps equal prices
    // in their order, and the sorted order stays in the fake's book.
    std::stable_sort(levels.begin(), levels.end(), [&](const FakeLevel& a, const FakeLevel& b) {
        return buy_yes ? a.cents < b.cents : a.cents > b.cents;
    });
    int64_t filled = 0;
    for (FakeLevel& l : levels) {
        // Since the levels are sorted, the first level that does not cross ends the walk.
        bool crosses = buy_yes ? l.cents <= cents : l.cents >= cents;
        if (filled == wanted || !crosses)
            break;
        int64_t take = std::min(l.count, wanted - filled);
        // Empty levels are skipped rather than ending the walk.
        if (take <= 0)
            continue;
        l.count -= take;
        filled += take;
        fills.push_back({l.cents, take});
    }
    // Levels that were used up are removed from the book.
    levels.erase(std::remove_if(levels.begin(), levels.end(), [](const FakeLevel& l) { return l.count <= 0; }),
                 levels.end());

    // The fee charged is the one on the actual fills, not the one checked at the limit price.
    int64_t cash_cents = -taker_fee_cents(fills);
    int64_t closing_left = closable;
    // Fills close the held contracts first and open new ones only after closable runs out.
    for (const FakeLevel& f : fills) {
        int64_t close = std::min(f.count, closing_left);
        int64_t open = f.count - close;
        closing_left -= close;
        // A YES sale brings its price; a YES bought against a NO held completes a pair worth
        // one dollar.
        if (buy_yes)
            cash_cents += close * (100 - f.cents) - open * f.cents;
        else
            cash_cents += close * f.cents - open * (100 - f.cents);
        position += buy_yes ? f.count : -f.count;
    }
    // Cents become ten-thousandths for the pot.
    add_order_cash(fake, cash_cents * 100);
    return true;
}

// Whether a resting order may join the market's book: a post-only order must not cross the
// other side (it would take liquidity), and the cash must pay for its contracts at its price.
// False with the refusal set.
bool rest_on_book(FakeKalshiExchange& fake, const std::string& ticker, bool buy_yes, int cents, int64_t count,
                  bool post_only, httplib::Response& res)
{
    const FakeBook& book = fake.books[ticker];
    const std::vector<FakeLevel>& other = buy_yes ? book.asks : book.bids;
    bool crosses = std::any_of(other.begin(), other.end(), [&](const FakeLevel& l) {
        return l.count > 0 && (buy_yes ? l.cents <= cents : l.cents >= cents);
    });
    if (post_only && crosses) {
        answer(res, 400, error_body("post_only_cross", "a post-only order may not take liquidity"));
        return false;
    }
    int64_t side_cents = buy_yes ? cents : 100 - cents;
    // The check only compares; no cash is held back for a resting order, and cash moves only in
    // fill_resting_order.
    if (count * side_cents * 100 > order_cash(fake)) {
        answer(res, 400, error_body("insufficient_balance", "not enough cash to pay for this order"));
        return false;
    }
    return true;
}

// A resting order past its expiration time is cancelled, as the exchange does by itself.
void expire_if_due(const FakeKalshiExchange& fake, json& order)
{
    // Expiry is applied to the stored order when it is read, listed, cancelled or filled, measured
    // against the fake's clock.
    if (order["status"] == "resting" && order.contains("expiration_time") &&
        (double)order["expiration_time"].get<int64_t>() <= fake_exchange_now(fake)) {
        order["status"] = "canceled";
        order["remaining_count"] = order["remaining_count_fp"] = "0.00";
    }
}

std::string dollars4(double v)
{
    char buf[32];
    // Example: 0.45 gives "0.4500".
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

void create_order(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res)
{
    json body;
    if (!json_body(req, res, body))
        return;
    int64_t count = 0;
    int cents = 0;
    bool immediate = false;
    if (!order_form(body, count, cents, immediate)) {
        answer(res, 400, error_body("invalid_parameters", "malformed order"));
        return;
    }
    // A repeated client_order_id gets 409 against every order ever made, before any trade or cash
    // check.
    if (body.contains("client_order_id"))
        for (const auto& [id, order] : fake.orders)
            if (order.value("client_order_id", "") == body["client_order_id"]) {
                answer(res, 409, error_body("order_already_exists", "client_order_id was used before"));
                return;
            }
    const std::string ticker = body["ticker"];
    const bool buy_yes = body["side"] == "bid";
    char price[16];
    // The price text is rebuilt from the cents, so 7 gives "0.0700".
    std::snprintf(price, sizeof price, "0.%02d00", cents);

    int64_t expires = body.contains("expiration_time") ? body["expiration_time"].get<int64_t>() : 0;
    // Without a book for the ticker a resting order has no cross check and no cash check.
    if (!immediate && fake.books.count(ticker) && !rest_on_book(fake, ticker, buy_yes, cents, count,
                                                              body["post_only"].get<bool>(), res))
        return;

    int64_t filled = 0;
    // These defaults hold when nothing fills: the limit price, and fee_per_contract as the fee per
    // contract.
    std::string avg_price = price, fee = dollars4(fake.fee_per_contract), fees;
    if (immediate && fake.books.count(ticker)) {
        std::vector<FakeLevel> fills;
        if (!trade_on_book(fake, ticker, buy_yes, cents, count, body["reduce_only"].get<bool>(), fills, res))
            return;
        int64_t yes_cents = 0;
        for (const FakeLevel& f : fills) {
            filled += f.count;
            yes_cents += f.count * f.cents;
        }
        int64_t fee_cents = taker_fee_cents(fills);
        if (filled > 0) {
            // Example: 3 at 40 and 2 at 45 give 210 / 5 = 42 cents, which is "0.4200".
            avg_price = dollars4((double)yes_cents / (double)filled / 100.0);
            fee = dollars4((double)fee_cents / (double)filled / 100.0);
        }
        fees = dollars4((double)fee_cents / 100.0);
    } else {
        // A negative fill_limit fills the whole order. Example: fill_limit 2 on a count of 5 fills
        // 2, and the order is then canceled. Resting orders fill nothing here.
        if (immediate)
            filled = fake.fill_limit < 0 ? count : std::min<int64_t>(count, fake.fill_limit);
        fees = dollars4(fake.fee_per_contract * (double)filled);
    }

    fake.orders_made++;
    char id[48];
    // Ids are zero-padded to twelve digits, so the orders map, which is sorted by string, keeps
    // them in the order they were made; list_orders relies on this for newest first.
    std::snprintf(id, sizeof id, "5f1c2e7a-0000-4000-8000-%012d", fake.orders_made);
    json order = {
        {"order_id", id},
        {"ticker", ticker},
        {"side", body["side"]},
        {"yes_price_dollars", price},
        {"status", immediate ? (filled == count ? "executed" : "canceled") : "resting"},
        {"fill_count", count_text(filled)},
        {"fill_count_fp", count_text(filled)},
        {"remaining_count", count_text(count - filled)},
        {"remaining_count_fp", count_text(count - filled)},
        {"taker_fees_dollars", fees},
        {"maker_fees_dollars", "0.0000"},
    };
    double made_at = fake_exchange_now(fake);
    order["created_time"] = iso_time(made_at);
    if (body.contains("client_order_id"))
        order["client_order_id"] = body["client_order_id"];
    if (expires > 0)
        order["expiration_time"] = expires;
    if (filled > 0) {
        order["average_fill_price"] = avg_price;
        order["average_fee_paid"] = fee;
        // Fills are recorded only for tickers with a book, and the newest goes to the front.
        if (fake.books.count(ticker))
            fake.fills.insert(fake.fills.begin(), json{{"order_id", id},
                                                       {"ticker", ticker},
                                                       {"count", count_text(filled)},
                                                       {"yes_price_dollars", avg_price},
                                                       {"exchange_index", fake.order_pot}});
    }
    fake.orders[id] = order;
    fake.order_times[id] = made_at;
    // The hook runs with the fake's mutex held.
    if (fake.on_order_made)
        fake.on_order_made(order);
    json reply = order;
    // Overrides change only this reply; the stored order keeps its fields.
    reply.update(fake.order_reply_overrides);
    answer(res, 201, json{{"order", reply}}.dump());
}

// Takes one of the next n failures; true when this request is one.
bool take_failure(int& n)
{
    // A zero or negative counter never fails a request.
    if (n <= 0)
        return false;
    n--;
    return true;
}

// A create-order request, or one of the replies that go astray (see the header).
void create_order_or_lose_reply(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res,
                                Afterwards& after)
{
    // Each lost reply uses up one count of order_reply_losses; other requests take the normal
    // path.
    if (!take_failure(fake.order_reply_losses)) {
        create_order(fake, req, res);
        return;
    }
    if (fake.order_reply_loss == FakeReplyLoss::lost_before_made) {
        // In this kind no order is made at all.
        answer_html(res, 504, "504 Gateway Time-out");
        return;
    }
    // In every other kind the order is made first, so the exchange holds it whatever the client is
    // shown.
    create_order(fake, req, res);
    // A refusal is not 201, so it passes through the rewrites unchanged.
    bool made = res.status == 201;
    // Lays a change over the order object of a made order's reply.
    auto rewrite = [&](const std::vector<std::string>& dropped) {
        json reply = json::parse(res.body);
        for (const std::string& key : dropped)
            reply["order"].erase(key);
        answer(res, res.status, reply.dump());
    };
    switch (fake.order_reply_loss) {
    case FakeReplyLoss::gateway_page:
        answer_html(res, 504, "504 Gateway Time-out");
        break;
    case FakeReplyLoss::connection_closed:
        // The hang-up happens after the mutex is released, and the request is recorded with status
        // 0.
        after.hang_up = true;
        break;
    case FakeReplyLoss::late_reply:
        // The normal 201 reply is sent after the sleep.
        after.delay_seconds = fake.late_reply_seconds;
        break;
    case FakeReplyLoss::no_order_id:
        if (made)
            rewrite({"order_id"});
        break;
    case FakeReplyLoss::fixed_point_counts:
        // Dropping the plain counts leaves only the _fp members.
        if (made)
            rewrite({"fill_count", "remaining_count"});
        break;
    case FakeReplyLoss::lost_before_made:
        break;
    }
}

void read_order(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res)
{
    // Failures of the 503 kind are taken before the HTML 404s, and each request takes at most one.
    if (take_failure(fake.order_read_failures)) {
        answer(res, 503, error_body("service_unavailable", "try again later"));
        return;
    }
    if (take_failure(fake.order_read_html_404s)) {
        answer_html(res, 404, "404 Not Found");
        return;
    }
    // matches[1] is the id taken from the route's regex.
    auto it = fake.orders.find(req.matches[1].str());
    if (it == fake.orders.end()) {
        answer(res, 404, error_body("not_found", "order not found"));
        return;
    }
    // Expiry is written into the stored order, so later reads also see it canceled.
    expire_if_due(fake, it->second);
    json reply = it->second;
    reply.update(fake.order_read_overrides);
    answer(res, 200, json{{"order", reply}}.dump());
}

// The list's page tokens: an offset wrapped in characters a client must percent-encode.
std::string list_cursor(size_t offset)
{
    // Example: offset 20 gives "next+20/=".
    return "next+" + std::to_string(offset) + "/=";
}

// The offset of a cursor the fake gave; false for any other text.
bool list_offset(const std::string& cursor, size_t& offset)
{
    const std::string head = "next+", tail = "/=";
    // The cursor must be longer than head and tail together, so at least one digit sits between
    // them.
    if (cursor.size() <= head.size() + tail.size() || cursor.compare(0, head.size(), head) != 0 ||
        cursor.compare(cursor.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string digits = cursor.substr(head.size(), cursor.size() - head.size() - tail.size());
    if (!all_digits(digits))
        return false;
    offset = (size_t)std::stoll(digits);
    return true;
}

void list_orders(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res)
{
    std::string ticker = req.get_param_value("ticker");
    std::string min_ts = req.get_param_value("min_ts");
    // min_ts must be whole seconds, which also keeps std::stoll from throwing.
    if (ticker.empty() || !all_digits(min_ts)) {
        answer(res, 400, error_body("invalid_parameters", "ticker and min_ts (whole seconds) are required"));
        return;
    }
    double from = (double)std::stoll(min_ts);
    std::vector<std::string> ids;  // newest first: ids count up
    // Walking the map backwards gives newest first, because of the ids' padding.
    for (auto it = fake.orders.rbegin(); it != fake.orders.rend(); ++it) {
        auto made = fake.order_times.find(it->first);
        // The bound is inclusive; creation times are the fake's clock readings, fractions
        // included.
        if (it->second.value("ticker", "") == ticker && made != fake.order_times.end() && made->second >= from)
            ids.push_back(it->first);
    }
    size_t offset = 0;
    std::string cursor = req.get_param_value("cursor");
    // An offset at or past the end of the list is refused, like text the fake never gave.
    if (!cursor.empty() && (!list_offset(cursor, offset) || offset >= ids.size())) {
        answer(res, 400, error_body("invalid_cursor", "unknown cursor"));
        return;
    }
    // A page size of 0 is treated as 1.
    size_t page_size = std::max<size_t>(fake.list_page_size, 1);
    size_t end = std::min(ids.size(), offset + page_size);
    json orders = json::array();
    for (size_t i = offset; i < end; i++) {
        // Expiry changes the stored order, not only this listing.
        json& order = fake.orders[ids[i]];
        expire_if_due(fake, order);
        json listed = order;
        // Listed orders leave out average_fee_paid, which a single read keeps.
        listed.erase("average_fee_paid");
        orders.push_back(listed);
    }
    // The last page comes with an empty cursor.
    answer(res, 200, json{{"orders", orders}, {"cursor", end < ids.size() ? list_cursor(end) : ""}}.dump());
}

void cancel_order(FakeKalshiExchange& fake, const httplib::Request& req, httplib::Response& res)
{
    if (take_failure(fake.cancel_failures)) {
        answer(res, 503, error_body("service_unavailable", "try again later"));
        return;
    }
    auto it = fake.orders.find(req.matches[1].str());
    // Expiry is applied before the status check, so an expired order gets the 404.
    if (it != fake.orders.end())
        expire_if_due(fake, it->second);
    if (it == fake.orders.end() || it->second["status"] != "resting") {
        answer(res, 404, error_body("not_found", "no resting order with that id"));
        return;
    }
    json& order = it->second;
    // reduced_by reports the count that remained before the cancel.
    std::string left = order["remaining_count"];
    order["status"] = "canceled";
    order["remaining_count"] = order["remaining_count_fp"] = "0.00";
    answer(res, 200, json{{"order", order}, {"reduced_by", left}}.dump());
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Registration and reading
//-----------------------------------------------------------------------------

void set_public_key(FakeKalshiExchange& fake, const std::string& public_pem)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    // The key is held with EVP_PKEY_free as its deleter, so replacing it frees the key it held
    // before.
    fake.public_key.reset(read_public_key(public_pem), &EVP_PKEY_free);
}

void add_kalshi_account_routes(httplib::Server& server, FakeKalshiExchange& fake)
{
    const std::string api = "/trade-api/v2";
    // One request at a time: cpp-httplib's worker threads race with each other inside the
    // library (ThreadSanitizer shows it), and our clients' concurrency is on their side anyway.
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    // Only the status route goes unsigned; every other route must pass authorised.
    server.Get(api + "/exchange/status", route(fake, false, exchange_status));
    server.Get(api + "/portfolio/balance", route(fake, true, balance));
    server.Get(api + "/portfolio/fills", route(fake, true, fills));
    server.Post(api + "/portfolio/intra_exchange_instance_transfer", route(fake, true, transfer));
    // Only order creation can lose its reply.
    server.Post(api + "/portfolio/events/orders", route_with_afterwards(fake, true, create_order_or_lose_reply));
    server.Get(api + "/portfolio/orders", route(fake, true, list_orders));
    // The regex captures the order id into matches[1]; the bare list path is its own route above.
    server.Get(api + R"(/portfolio/orders/([^/]+))", route(fake, true, read_order));
    server.Delete(api + R"(/portfolio/events/orders/([^/]+))", route(fake, true, cancel_order));
}

void set_book(FakeKalshiExchange& fake, const std::string& ticker, std::vector<FakeLevel> bids,
              std::vector<FakeLevel> asks)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    // The whole book is replaced; levels left over from earlier trades are dropped.
    fake.books[ticker] = FakeBook{std::move(bids), std::move(asks)};
}

void settle_position(FakeKalshiExchange& fake, const std::string& ticker, const std::string& result)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    // Any result other than "yes" or "no" leaves the position and the cash as they are.
    if (result != "yes" && result != "no")
        return;
    int64_t& position = fake.positions[ticker];
    // Example: a position of 5 with result "yes" adds 50000 ten-thousandths, five dollars. A NO
    // position gets nothing on "yes", and the position is cleared either way.
    int64_t winners = result == "yes" ? std::max<int64_t>(position, 0) : std::max<int64_t>(-position, 0);
    add_order_cash(fake, winners * 10000);
    position = 0;
}

bool fill_resting_order(FakeKalshiExchange& fake, const std::string& order_id, int64_t count)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    auto it = fake.orders.find(order_id);
    if (it == fake.orders.end())
        return false;
    json& order = it->second;
    expire_if_due(fake, order);
    // std::stoll reads the whole part of "3.00" and stops at the dot.
    int64_t filled = std::stoll(order["fill_count"].get<std::string>());
    int64_t left = std::stoll(order["remaining_count"].get<std::string>());
    if (order["status"] != "resting" || count < 1 || count > left)
        return false;
    // "0.4500" gives the substring "45".
    int cents = std::stoi(order["yes_price_dollars"].get<std::string>().substr(2, 2));
    bool buy_yes = order["side"] == "bid";
    int64_t side_cents = buy_yes ? cents : 100 - cents;
    // Maker fee: 0.0175 x contracts x P x (1 - P), rounded up to a whole cent.
    int64_t fee_cents = (7 * count * cents * (100 - cents) + 39999) / 40000;
    add_order_cash(fake, -(count * side_cents + fee_cents) * 100);
    fake.positions[order["ticker"].get<std::string>()] += buy_yes ? count : -count;

    filled += count;
    left -= count;
    // Maker fees build up over each partial fill.
    double fees = std::stod(order["maker_fees_dollars"].get<std::string>()) + (double)fee_cents / 100.0;
    order["fill_count"] = order["fill_count_fp"] = count_text(filled);
    order["remaining_count"] = order["remaining_count_fp"] = count_text(left);
    order["maker_fees_dollars"] = dollars4(fees);
    order["average_fill_price"] = order["yes_price_dollars"];
    if (left == 0)
        order["status"] = "executed";
    fake.fills.insert(fake.fills.begin(), json{{"order_id", order_id},
                                               {"ticker", order["ticker"]},
                                               {"count", count_text(count)},
                                               {"yes_price_dollars", order["yes_price_dollars"]},
                                               {"exchange_index", fake.order_pot}});
    return true;
}

int64_t account_cash(FakeKalshiExchange& fake)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    if (fake.pots.empty())
        return fake.balance_cents * 100;
    int64_t sum = 0;
    for (const FakePot& p : fake.pots)
        sum += p.amount;
    return sum;
}

int64_t fake_position(FakeKalshiExchange& fake, const std::string& ticker)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    auto it = fake.positions.find(ticker);
    return it == fake.positions.end() ? 0 : it->second;
}

std::vector<FakeKalshiRequest> kalshi_requests(FakeKalshiExchange& fake)
{
    std::lock_guard<std::mutex> lock(fake.mutex);
    // The copy is taken under the lock, so the caller may go through it while requests keep
    // arriving.
    return fake.requests;
}

std::vector<FakeKalshiRequest> kalshi_requests_to(FakeKalshiExchange& fake, const std::string& path)
{
    std::vector<FakeKalshiRequest> out;
    // Paths match exactly and carry no query.
    for (FakeKalshiRequest& r : kalshi_requests(fake))
        if (r.path == path)
            out.push_back(std::move(r));
    return out;
}

double fake_exchange_now(const FakeKalshiExchange& fake)
{
    // clock_offset moves the exchange's time away from the machine's. The timestamp check, the
    // Date header, order times and expiry all read it from here.
    return machine_clock_now() + fake.clock_offset;
}
