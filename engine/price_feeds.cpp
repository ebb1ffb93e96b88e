// [SECTION] Feed sets
// [SECTION] Volatility rule
// [SECTION] Coinbase feed
// [SECTION] Kraken feed
// [SECTION] refresh_feeds
#include "engine/price_feeds.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_get.h"
#include "common/json_number.h"
#include "engine/malformed_reply.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

using nlohmann::json;

std::map<std::string, SteadyTime> kraken_ticker_times;

// [SECTION] Feed sets

static bool is_kraken(const std::string& source)
{
    return source.rfind("KRAKEN:", 0) == 0;
}

// Active feeds: every source a bot that is on uses. History feeds: the Coinbase sources of
// bots on Dev rules in minute-mark mode (vp > 0); each such bot also needs "BTC-USD".
static void feed_sets(const std::vector<Bot>& bots, std::set<std::string>& active,
                      std::set<std::string>& history)
{
    for (const Bot& b : bots) {
        if (!b.on)
            continue;
        active.insert(b.price_source);
        if (dev_rules_active(b) && b.preset_rules.vp > 0 && !is_kraken(b.price_source)) {
            history.insert(b.price_source);
            history.insert("BTC-USD");
            active.insert("BTC-USD");
        }
    }
}

// [SECTION] Volatility rule

// closes newest first. Needs at least two returns and a positive variance; otherwise the
// feed keeps its volatility and its candles are asked for again on the next pass.
static void apply_volatility_rule(Engine& engine, const std::string& source,
                                  const std::vector<double>& closes, SteadyTime now)
{
    if (closes.size() < 2)
        return;
    double sum = 0, sum_sq = 0;
    for (size_t i = 1; i < closes.size(); i++) {
        double r = std::log(closes[i - 1] / closes[i]);
        sum += r;
        sum_sq += r * r;
    }
    double n = (double)(closes.size() - 1);
    if (!(n > 1))
        return;
    double variance = (sum_sq - sum * sum / n) / (n - 1);
    if (variance > 0) {
        engine.volatility[source] = std::sqrt(variance);
        engine.volatility_time[source] = now;
    }
}

// Candles are asked for once a minute per feed, once a volatility came of them.
static bool candles_due(Engine& engine, const std::string& source, SteadyTime now)
{
    return now - engine.volatility_time[source] > 60;
}

// [SECTION] Coinbase feed

// One row of a Coinbase candle reply: [time, low, high, open, close, volume]. Usable when it
// is an array of at least five elements whose time is a whole, plausible Unix time and whose
// open and close are numbers; other rows are skipped, so a bad value never becomes a candle.
static bool coinbase_row(const json& row, int64_t& time, Candle& candle)
{
    if (!row.is_array() || row.size() <= 4)
        return false;
    std::optional<int64_t> t = json_int64(row[0], plausible_time_first, plausible_time_end - 1);
    std::optional<double> open = json_finite(row[3]);
    std::optional<double> close = json_finite(row[4]);
    if (!t || !open || !close)
        return false;
    time = *t;
    candle = Candle{*open, *close};
    return true;
}

// 25 hours of one-minute closes in five windows of 18000 s, oldest first. A failed window
// is not asked again.
static void backfill_history(Engine& engine, const std::string& source, double now)
{
    int64_t t0 = (int64_t)now;
    t0 = t0 - t0 % 60 - 90000;
    std::map<int64_t, double>& log_prices = engine.minute_log_price[source];
    for (int64_t k = 0; k < 5; k++) {
        int64_t start = t0 + 18000 * k;
        int64_t end = start + 18000;
        json body;
        std::string url = coinbase_base_url + "/products/" + source + "/candles?granularity=60&start=" +
                          iso_utc_text(start) + "&end=" + iso_utc_text(end);
        if (!http_get_json(url, body) || !body.is_array())
            continue;
        for (const json& row : body) {
            int64_t t = 0;
            Candle c;
            if (coinbase_row(row, t, c) && c.close > 0)
                log_prices[t] = std::log(c.close);
        }
    }
}

static void refresh_coinbase(Engine& engine, const std::string& source, bool history, const Moment& now)
{
    json body;
    if (http_get_json(coinbase_base_url + "/products/" + source + "/ticker", body)) {
        double price = json_double(body, "price");
        if (price > 0)
            engine.spot_price[source] = price;
    }

    if (!candles_due(engine, source, now.steady))
        return;
    body = json();
    if (!http_get_json(coinbase_base_url + "/products/" + source + "/candles?granularity=60", body))
        return;
    if (!body.is_array())
        return;

    // Rows newest first. Unusable rows are skipped; a reply without more than 20 usable rows
    // changes nothing, and the candles are asked for again on the next pass.
    std::vector<double> closes;
    std::map<int64_t, Candle> fresh;
    size_t usable = 0;
    for (const json& row : body) {
        int64_t t = 0;
        Candle c;
        if (!coinbase_row(row, t, c))
            continue;
        if (++usable <= 61)
            closes.push_back(c.close);
        fresh[t] = c;
    }
    if (usable <= 20)
        return;
    std::map<int64_t, Candle>& candles = engine.candles[source];
    candles = std::move(fresh);

    apply_volatility_rule(engine, source, closes, now.steady);
    engine.regime_ratio[source] = candle_regime_ratio(candles, engine.volatility[source]);

    if (!history)
        return;
    bool& loaded = engine.history_loaded[source];
    if (!loaded) {
        loaded = true;
        backfill_history(engine, source, now.wall);
    }
    std::map<int64_t, double>& log_prices = engine.minute_log_price[source];
    for (const auto& [t, c] : candles)
        if (c.close > 0)
            log_prices[t] = std::log(c.close);
    update_vol_history(log_prices, engine.minute_volatility[source], engine.history_ratio[source]);
}

// [SECTION] Kraken feed

// An ordinary decimal text as a finite number; false for anything else, a value that is not
// a text included.
static bool decimal_value(const json& value, double& out)
{
    if (!value.is_string())
        return false;
    std::optional<double> v = decimal_text(value.get_ref<const std::string&>());
    if (!v)
        return false;
    out = *v;
    return true;
}

static const json no_value;

// Element i of an array; null for anything else.
static const json& element(const json& value, size_t i)
{
    return value.is_array() && i < value.size() ? value[i] : no_value;
}

// A member of an object; null for anything else.
static const json& member(const json& value, const char* key)
{
    if (!value.is_object())
        return no_value;
    auto it = value.find(key);
    return it == value.end() ? no_value : *it;
}

// Kraken's replies: {"error": [...], "result": {<key>: ..., ...}}.
static const json* kraken_result(const json& body, const std::string& key)
{
    if (!body.is_object())
        return nullptr;
    auto result = body.find("result");
    if (result == body.end() || !result->is_object())
        return nullptr;
    auto entry = result->find(key);
    return entry == result->end() ? nullptr : &*entry;
}

static void refresh_kraken(Engine& engine, const std::string& source, SteadyTime now)
{
    // "KRAKEN:<pair>:<result key>"
    size_t colon = source.find(':', 7);
    std::string pair = source.substr(7, colon == std::string::npos ? std::string::npos : colon - 7);
    std::string key = colon == std::string::npos ? std::string() : source.substr(colon + 1);

    // A reply without a readable last-trade price keeps the old one.
    SteadyTime& asked = kraken_ticker_times[source];
    if (now - asked >= 6) {
        asked = now;
        json body;
        if (http_get_json(kraken_base_url + "/0/public/Ticker?pair=" + pair, body)) {
            if (const json* ticker = kraken_result(body, key)) {
                double price = 0;
                if (decimal_value(element(member(*ticker, "c"), 0), price) && price > 0)
                    engine.spot_price[source] = price;
            }
        }
    }

    if (!candles_due(engine, source, now))
        return;
    json body;
    if (!http_get_json(kraken_base_url + "/0/public/OHLC?pair=" + pair + "&interval=1", body))
        return;
    const json* rows = kraken_result(body, key);
    if (!rows)
        return;

    // Rows: [time, "open", "high", "low", "close", "vwap", "volume", count], oldest first.
    // Reading stops at the first row that cannot be read; the rows before it stay.
    std::map<int64_t, Candle>& candles = engine.candles[source];
    candles.clear();
    if (rows->is_array()) {
        for (const json& row : *rows) {
            const json& time = element(row, 0);
            if (!time.is_number())
                break;
            // A time that is not a whole, plausible Unix time skips only its row.
            std::optional<int64_t> t = json_int64(time, plausible_time_first, plausible_time_end - 1);
            Candle c;
            if (!decimal_value(element(row, 1), c.open) || !decimal_value(element(row, 4), c.close))
                break;
            if (t)
                candles[*t] = c;
        }
    }

    std::vector<double> closes;
    for (auto it = candles.rbegin(); it != candles.rend() && closes.size() < 61; ++it)
        closes.push_back(it->second.close);
    apply_volatility_rule(engine, source, closes, now);
    engine.regime_ratio[source] = candle_regime_ratio(candles, engine.volatility[source]);
}

// [SECTION] refresh_feeds

void refresh_feeds(Engine& engine, const std::vector<Bot>& bots, const Moment& now)
{
    std::set<std::string> active, history;
    feed_sets(bots, active, history);
    for (const std::string& source : active) {
        // A feed that fails keeps its last values, as after a request that got no answer.
        try {
            if (is_kraken(source))
                refresh_kraken(engine, source, now.steady);
            else
                refresh_coinbase(engine, source, history.count(source) > 0, now);
        } catch (const std::exception& error) {
            log_failed_once(engine, "the " + source + " price feed", error);
        }
    }
}
