/*
 * Serves Kalshi-shaped market, single-market and trade replies from FakeMarket and FakeTrade lists
 * that tests set, all kept under one mutex. handle records each request, waits out any set delay
 * and lets a canned reply from log take precedence. Otherwise it dispatches on the path to list,
 * one or trades while still holding the lock, so those three read the lists without locking
 * themselves. Setters take the same lock, so a test may change markets, quotes, results and trades
 * while requests are in flight. Lists and trades come back in insertion order as one page with an
 * empty cursor.
 */
#include "tests/support/fake_kalshi_markets.h"

#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

using nlohmann::json;

// Four decimals, as the dollar fields carry: 0.93 gives "0.9300".
static std::string dollars(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

static bool whole_number(const std::string& text, long long& out)
{
    // Rejected up front because strtoll on "" leaves end at the terminating zero, which would pass
    // the check below as the number 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    out = strtoll(text.c_str(), &end, 10);
    // True only when every character was consumed: "12" passes, "12x" and "1.5" fail; strtoll
    // skips leading spaces and takes a sign, so "-3" passes here and is left to the caller's range
    // checks.
    return *end == 0;
}

static void reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

static json error_body(const std::string& code, const std::string& message)
{
    return {{"error", {{"code", code}, {"message", message}}}};
}

static json market_json(const FakeMarket& m)
{
    // The NO book mirrors the YES book: a NO bid is a YES ask seen from the other side.
    double no_bid = m.yes_ask > 0 ? 1 - m.yes_ask : 0;
    // With yes_bid 0.93 and yes_ask 0.95 this gives no_bid 0.05 and no_ask 0.07, sent as 5 and 7
    // cents; an empty YES side (0) gives a NO bid of 0 or a NO ask of 1.
    double no_ask = m.yes_bid > 0 ? 1 - m.yes_bid : 1;
    // The event ticker is everything before the last dash ("A-B-C" gives "A-B"), or the whole
    // ticker when there is no dash.
    size_t dash = m.ticker.rfind('-');
    json j = {
        {"ticker", m.ticker},
        {"event_ticker", dash == std::string::npos ? m.ticker : m.ticker.substr(0, dash)},
        {"status", m.status},
        {"close_time", iso_utc_text((int64_t)m.close_ts)},
        {"yes_bid", std::lround(m.yes_bid * 100)},
        {"yes_ask", std::lround(m.yes_ask * 100)},
        {"no_bid", std::lround(no_bid * 100)},
        {"no_ask", std::lround(no_ask * 100)},
        {"yes_bid_dollars", dollars(m.yes_bid)},
        {"yes_ask_dollars", dollars(m.yes_ask)},
        {"no_bid_dollars", dollars(no_bid)},
        {"no_ask_dollars", dollars(no_ask)},
        {"last_price", std::lround(m.last_price * 100)},
        {"last_price_dollars", dollars(m.last_price)},
        {"result", m.result},
    };
    // The strikes appear only when set, following the field defaults 0 and -1.
    if (m.floor_strike > 0)
        j["floor_strike"] = m.floor_strike;
    if (m.cap_strike >= 0)
        j["cap_strike"] = m.cap_strike;
    return j;
}

FakeMarket fake_market(const std::string& ticker, const std::string& series, double close_ts, double floor_strike,
                       double yes_bid, double yes_ask)
{
    // Fields not passed keep their defaults: status "open", no cap strike, no last price and an
    // empty result.
    FakeMarket m;
    m.ticker = ticker;
    m.series = series;
    m.close_ts = close_ts;
    m.floor_strike = floor_strike;
    m.yes_bid = yes_bid;
    m.yes_ask = yes_ask;
    return m;
}

void FakeKalshiMarkets::add_routes(httplib::Server& server)
{
    // All three routes share handle, which dispatches again on the recorded path, so the patterns
    // only decide which requests reach the fake.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The trades route first: "trades" would otherwise be taken for a ticker.
    server.Get(R"(/trade-api/v2/markets/trades)", handler);
    server.Get(R"(/trade-api/v2/markets/(.+))", handler);
    server.Get(R"(/trade-api/v2/markets)", handler);
}

void FakeKalshiMarkets::handle(const httplib::Request& req, httplib::Response& res)
{
    // Recorded before the delay and before any canned reply, so the log holds every request,
    // including ones answered from the log.
    RecordedRequest r = log.record(req);
    double wait = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        wait = delay;
    }
    // The sleep happens outside the lock, so setters and other requests are not blocked while this
    // one waits.
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    if (log.answer(r, res))
        return;

    // Held through list, trades and one, which rely on it for the market and trade lists.
    std::lock_guard<std::mutex> guard(lock);
    if (r.path == list_path)
        return list(r, res);
    if (r.path == std::string(list_path) + "/trades")
        return trades(r, res);
    // The rest of the path after "/trade-api/v2/markets/" is the ticker: ".../markets/ABC" looks
    // up "ABC".
    one(r.path.substr(std::string(list_path).size() + 1), res);
}

void FakeKalshiMarkets::list(const RecordedRequest& r, httplib::Response& res)
{
    static const char* statuses[] = {"unopened", "open", "closed", "settled"};
    std::string series = r.param("series_ticker");
    std::string status = r.param("status");
    long long limit = 100, max_close = 0;
    if (series.empty())
        return reply(res, 400, error_body("invalid_parameters", "series_ticker is required here"));
    if (!status.empty() && std::none_of(std::begin(statuses), std::end(statuses),
                                        [&](const char* s) { return status == s; }))
        return reply(res, 400, error_body("invalid_parameters", "unknown status"));
    // An absent limit keeps 100; a present one must be a whole number from 1 to 1000, so "0",
    // "abc" and "1001" all answer 400.
    if (!r.param("limit").empty() && (!whole_number(r.param("limit"), limit) || limit < 1 || limit > 1000))
        return reply(res, 400, error_body("invalid_parameters", "limit must be 1 to 1000"));
    bool has_max = !r.param("max_close_ts").empty();
    if (has_max && !whole_number(r.param("max_close_ts"), max_close))
        return reply(res, 400, error_body("invalid_parameters", "max_close_ts must be a whole number"));

    json out = json::array();
    for (const FakeMarket& m : markets) {
        if (m.series != series || (!status.empty() && m.status != status))
            continue;
        // Inclusive: a market closing exactly at max_close_ts is kept.
        if (has_max && m.close_ts > (double)max_close)
            continue;
        // Checked after the filters, so only matching markets count toward the limit: with limit 2
        // the first two matches are returned however many other markets come before them.
        if ((long long)out.size() >= limit)
            break;
        out.push_back(market_json(m));
    }
    reply(res, 200, {{"markets", out}, {"cursor", ""}});
}

void FakeKalshiMarkets::one(const std::string& ticker, httplib::Response& res)
{
    for (const FakeMarket& m : markets)
        if (m.ticker == ticker)
            return reply(res, 200, {{"market", market_json(m)}});
    reply(res, 404, error_body("not_found", "not found"));
}

void FakeKalshiMarkets::trades(const RecordedRequest& r, httplib::Response& res)
{
    std::string ticker = r.param("ticker");
    long long min_ts = 0, limit = 100;
    if (ticker.empty())
        return reply(res, 400, error_body("invalid_parameters", "ticker is required here"));
    if (!r.param("min_ts").empty() && !whole_number(r.param("min_ts"), min_ts))
        return reply(res, 400, error_body("invalid_parameters", "min_ts must be a whole number"));
    if (!r.param("limit").empty() && (!whole_number(r.param("limit"), limit) || limit < 1 || limit > 1000))
        return reply(res, 400, error_body("invalid_parameters", "limit must be 1 to 1000"));
    json out = json::array();
    int id = 0;
    for (const FakeTrade& t : trade_list) {
        // Counted before filtering, so a trade's id depends only on its position in trade_list:
        // the third trade added is "t3" in every reply.
        id++;
        // min_ts is inclusive; once limit matches are out the rest are skipped rather than
        // breaking, with the same result.
        if (t.ticker != ticker || t.created < (double)min_ts || (long long)out.size() >= limit)
            continue;
        // The NO price is the YES price's complement: yes_price 0.62 gives no_price 38 cents and
        // "0.3800".
        out.push_back({{"trade_id", "t" + std::to_string(id)},
                       {"ticker", t.ticker},
                       {"created_time", iso_utc_text((int64_t)t.created)},
                       {"yes_price", std::lround(t.yes_price * 100)},
                       {"no_price", std::lround((1 - t.yes_price) * 100)},
                       {"yes_price_dollars", dollars(t.yes_price)},
                       {"no_price_dollars", dollars(1 - t.yes_price)},
                       {"count", 1},
                       {"taker_side", t.taker_side}});
    }
    reply(res, 200, {{"trades", out}, {"cursor", ""}});
}

void FakeKalshiMarkets::set_market(const FakeMarket& market)
{
    std::lock_guard<std::mutex> guard(lock);
    for (FakeMarket& m : markets)
        if (m.ticker == market.ticker) {
            // Replaced in place, so a replaced market keeps its position in list replies.
            m = market;
            return;
        }
    markets.push_back(market);
}

void FakeKalshiMarkets::set_result(const std::string& ticker, const std::string& result)
{
    std::lock_guard<std::mutex> guard(lock);
    for (FakeMarket& m : markets)
        if (m.ticker == ticker) {
            m.result = result;
            // A non-empty result marks the market settled; an empty one clears the result but
            // leaves the status as it is. An unknown ticker changes nothing.
            m.status = result.empty() ? m.status : "settled";
        }
}

void FakeKalshiMarkets::set_quote(const std::string& ticker, double yes_bid, double yes_ask)
{
    std::lock_guard<std::mutex> guard(lock);
    for (FakeMarket& m : markets)
        if (m.ticker == ticker) {
            // Only the quote changes; the NO book is derived from these two on the next reply.
            m.yes_bid = yes_bid;
            m.yes_ask = yes_ask;
        }
}

void FakeKalshiMarkets::add_trade(const FakeTrade& trade)
{
    std::lock_guard<std::mutex> guard(lock);
    // Trades are served in the order added, not sorted by time.
    trade_list.push_back(trade);
}

void FakeKalshiMarkets::set_delay(double seconds)
{
    std::lock_guard<std::mutex> guard(lock);
    // Read at the start of each request, so a change applies to later requests, not one already
    // waiting.
    delay = seconds;
}
