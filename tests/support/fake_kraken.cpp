/*
 * Answers Kraken-style Ticker and OHLC requests from per-pair prices and one-minute candles that
 * tests set under a mutex. Both routes go through handle, which records the request, prefers a
 * canned reply from log, then resolves the requested pair name to its result key. State is looked
 * up by pair name while replies are keyed by the result key. Errors come back in the error array
 * with HTTP 200.
 */
#include "tests/support/fake_kraken.h"

#include <algorithm>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Kraken sends prices as texts; the shortest text that reads back as the same double.
static std::string price_text(double v)
{
    return json(v).dump();
}

static void reply(httplib::Response& res, const json& errors, const json& result)
{
    json body = {{"error", errors}};
    // Error replies pass a null result and so carry only the "error" array.
    if (!result.is_null())
        body["result"] = result;
    res.status = 200;
    res.set_content(body.dump(), "application/json");
}

FakeKraken::FakeKraken()
{
    result_keys["EURUSD"] = "ZEURZUSD";
    result_keys["GBPUSD"] = "ZGBPZUSD";
    http.server.Get("/0/public/Ticker",
                    [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, false); });
    http.server.Get("/0/public/OHLC",
                    [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, true); });
    // Started only after the pair keys and routes are in place, so no request sees a half-built
    // fake.
    http.start();
}

void FakeKraken::handle(const httplib::Request& req, httplib::Response& res, bool ohlc)
{
    RecordedRequest r = log.record(req);
    if (log.answer(r, res))
        return;
    std::lock_guard<std::mutex> guard(lock);

    const json none;
    if (!r.has("pair"))
        return reply(res, json::array({"EGeneral:Invalid arguments"}), none);
    auto key = result_keys.find(r.param("pair"));
    if (key == result_keys.end())
        return reply(res, json::array({"EQuery:Unknown asset pair"}), none);

    if (!ohlc) {
        auto it = prices.find(key->first);
        if (it == prices.end())
            return reply(res, json::array({"EService:Unavailable"}), none);
        std::string p = price_text(it->second);
        // Ask, bid and last trade all use the one set price.
        json ticker = {{"a", {p, "1", "1.000"}}, {"b", {p, "1", "1.000"}}, {"c", {p, "0.50000000"}}, {"o", p}};
        return reply(res, json::array(), {{key->second, ticker}});
    }

    static const char* intervals[] = {"1", "5", "15", "30", "60", "240", "1440", "10080", "21600"};
    std::string interval = r.has("interval") ? r.param("interval") : "1";
    if (std::none_of(std::begin(intervals), std::end(intervals), [&](const char* v) { return interval == v; }))
        return reply(res, json::array({"EGeneral:Invalid arguments"}), none);
    // Every listed interval passes validation, but only one-minute candles are served; the others
    // answer an internal error.
    if (interval != "1")
        return reply(res, json::array({"EGeneral:Internal error"}), none);  // only one-minute candles here

    json rows = json::array();
    int64_t last = 0;
    // The candle map is ordered by time, so rows come out oldest first; a listed pair with no
    // candles set gives an empty list and "last" 0.
    for (const auto& [t, c] : candles[key->first]) {
        // High and low are the larger and smaller of open and close, vwap their mean: open 1.08
        // and close 1.07 give high 1.08, low 1.07, vwap 1.075.
        double hi = std::max(c.open, c.close), lo = std::min(c.open, c.close);
        rows.push_back({t, price_text(c.open), price_text(hi), price_text(lo), price_text(c.close),
                        price_text((c.open + c.close) / 2), "2.00000000", 3});
        last = t;
    }
    reply(res, json::array(), {{key->second, rows}, {"last", last}});
}

void FakeKraken::add_pair(const std::string& pair, const std::string& result_key)
{
    std::lock_guard<std::mutex> guard(lock);
    result_keys[pair] = result_key;
}

void FakeKraken::set_price(const std::string& pair, double price)
{
    std::lock_guard<std::mutex> guard(lock);
    // The pair need not be listed yet; until it is, requests for it answer unknown asset pair.
    prices[pair] = price;
}

void FakeKraken::set_ohlc(const std::string& pair, const std::vector<KrakenCandle>& rows)
{
    std::lock_guard<std::mutex> guard(lock);
    std::map<int64_t, KrakenCandle>& m = candles[pair];
    // Replaces all earlier candles; two rows with the same time keep the later one.
    m.clear();
    for (const KrakenCandle& c : rows)
        m[c.time] = c;
}
