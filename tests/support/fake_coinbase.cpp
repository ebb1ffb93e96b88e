/*
 * Serves ticker and one-minute candle requests from prices and candles that tests set, on a
 * loopback server started in the constructor. Each request is first recorded in the log, which may
 * answer it with a canned reply. Otherwise the handler checks the User-Agent, the product, the
 * granularity and the range under the mutex, then builds JSON in the real service's shapes.
 * set_price and set_candles change the same maps under the same mutex, so tests may change them
 * while requests arrive. Candles are kept in a map keyed by time, so reading it backwards yields
 * newest first.
 */
#include "tests/support/fake_coinbase.h"

#include "common/clock.h"

#include <algorithm>
#include <nlohmann/json.hpp>

using nlohmann::json;

// An ISO time to Unix seconds; false when unreadable.
static bool parse_iso(const std::string& text, int64_t& out)
{
    out = (int64_t)parse_iso_utc(text);
    return out != 0;
}

static void reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

FakeCoinbase::FakeCoinbase()
{
    // The handler captures this, so the object must outlive the server's threads; the header's
    // member order sees to that.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The regex puts the product into matches[1] and the route name into matches[2].
    http.server.Get(R"(/products/([^/]+)/(ticker|candles))", handler);
    http.start();
}

void FakeCoinbase::handle(const httplib::Request& req, httplib::Response& res)
{
    // Recording comes before every check, so canned and refused requests also appear in the log; a
    // canned answer skips the lock and all checks below.
    RecordedRequest r = log.record(req);
    if (log.answer(r, res))
        return;
    std::lock_guard<std::mutex> guard(lock);
    if (req.get_header_value("User-Agent").empty())
        return reply(res, 400, {{"message", "User-Agent header is required."}});

    const std::string product = req.matches[1];
    const std::string what = req.matches[2];
    // A product known only by its candles passes here, and its ticker request then gets the 404
    // below.
    bool known = prices.count(product) || candles.count(product);
    if (!known)
        return reply(res, 404, {{"message", "NotFound"}});

    if (what == "ticker") {
        auto it = prices.find(product);
        if (it == prices.end())
            return reply(res, 404, {{"message", "NotFound"}});
        // A double dumped as JSON gives its decimal text, which is sent as a string, as the real
        // service does.
        std::string p = json(it->second).dump();
        return reply(res, 200, {{"ask", p}, {"bid", p}, {"volume", "1000.0"}, {"trade_id", 1},
                                {"price", p}, {"size", "0.01"}, {"time", "2025-01-01T00:00:00.000000Z"}});
    }

    static const int64_t granularities[] = {60, 300, 900, 3600, 21600, 86400};
    std::string g = r.param("granularity");
    if (std::none_of(std::begin(granularities), std::end(granularities),
                     [&](int64_t v) { return g == std::to_string(v); }))
        return reply(res, 400, {{"message", "Unsupported granularity"}});
    // A granularity the service knows but the fake does not serve, such as 300, gets its own 400.
    if (g != "60")
        return reply(res, 400, {{"message", "only one-minute candles in this fake"}});

    // A product known only by its price gets an empty map here, and so a 200 with [].
    const std::map<int64_t, CoinbaseCandle>& all = candles[product];
    json rows = json::array();
    auto add = [&rows](const CoinbaseCandle& c) {
        rows.push_back({c.time, std::min(c.open, c.close), std::max(c.open, c.close), c.open, c.close, 1.5});
    };
    if (!r.has("start") && !r.has("end")) {
        for (auto it = all.rbegin(); it != all.rend() && rows.size() < 300; ++it)
            add(it->second);
        return reply(res, 200, rows);
    }
    int64_t start = 0, end = 0;
    if (!parse_iso(r.param("start"), start) || !parse_iso(r.param("end"), end) || end < start)
        return reply(res, 400, {{"message", "Invalid start or end"}});
    // Example: start 0 and end 18000 make 300 minutes, which passes; end 18060 makes 301 and is
    // refused.
    if ((end - start) / 60 > 300)
        return reply(res, 400, {{"message", "granularity too small for the requested time range. "
                                            "Count of aggregations requested exceeds 300"}});
    // The range is half-open: a candle at exactly `end` is left out.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->first >= start && it->first < end)
            add(it->second);
    reply(res, 200, rows);
}

void FakeCoinbase::set_price(const std::string& product, double price)
{
    std::lock_guard<std::mutex> guard(lock);
    prices[product] = price;
}

void FakeCoinbase::set_candles(const std::string& product, const std::vector<CoinbaseCandle>& rows)
{
    std::lock_guard<std::mutex> guard(lock);
    std::map<int64_t, CoinbaseCandle>& m = candles[product];
    m.clear();
    for (const CoinbaseCandle& c : rows)
        m[c.time] = c;
}
