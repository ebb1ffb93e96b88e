// Kalshi's public market requests (trade API v2) as routes on a loopback FakeHttpServer, as
// far as the trading tick uses them:
//   GET /trade-api/v2/markets?series_ticker=<s>&status=open&limit=<n>&max_close_ts=<ts>
//       -> {"markets":[...],"cursor":""}: the series' markets of that status closing by
//          max_close_ts, at most limit, in the order they were set
//   GET /trade-api/v2/markets/<ticker>
//       -> {"market":{...}}; 404 {"error":{...}} for an unknown ticker
//   GET /trade-api/v2/markets/trades?ticker=<t>&min_ts=<ts>&limit=<n>
//       -> {"trades":[...],"cursor":""}: the ticker's trades created at or after min_ts
// A market object carries "ticker", "event_ticker", "status", "close_time" (ISO, UTC),
// "floor_strike", "cap_strike" (only when set), the YES and NO bid and ask as dollar texts
// ("yes_bid_dollars": "0.9300") and as whole cents ("yes_bid": 93), "last_price_dollars",
// "last_price" and "result" ("" until settled). Like the real service it answers 400 to a
// list request without a series, with an unknown status, a limit outside 1..1000 or a
// max_close_ts that is not a whole number, and to a trades request without a ticker.
//
// Usage: declare the fake before the server (the server must stop first), add_routes, then
// start the server and point set_kalshi_host at its url(). The signed account routes of the
// exchange can be added to the same server. Every request is recorded; tests change markets,
// results and quotes, or put canned replies (429, failures, bodies that are not JSON) in
// place of the normal ones at any time.
#pragma once
#include "tests/support/recorded_request.h"

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct FakeMarket {
    std::string ticker;
    std::string series;          // the series ticker the list request filters on
    std::string status = "open";
    double close_ts = 0;         // Unix seconds
    double floor_strike = 0;     // 0: member left out
    double cap_strike = -1;      // below 0: member left out
    double yes_bid = 0;          // dollars; the NO book mirrors the YES book
    double yes_ask = 0;
    double last_price = 0;       // last YES trade, dollars; 0: none yet
    std::string result;          // "", "yes" or "no"
};

// An open market of a series, with a floor strike (0: none) and a YES quote in dollars.
FakeMarket fake_market(const std::string& ticker, const std::string& series, double close_ts, double floor_strike,
                       double yes_bid, double yes_ask);

struct FakeTrade {
    std::string ticker;
    double created = 0;          // Unix seconds
    double yes_price = 0;        // dollars
    std::string taker_side;      // "yes" or "no"
};

struct FakeKalshiMarkets {
    // Adds the three market routes (before the server starts).
    void add_routes(httplib::Server& server);

    // Adds the market, or replaces the one with its ticker.
    void set_market(const FakeMarket& market);
    void set_result(const std::string& ticker, const std::string& result);
    void set_quote(const std::string& ticker, double yes_bid, double yes_ask);
    void add_trade(const FakeTrade& trade);

    // Every answer waits this long first (a slow exchange).
    void set_delay(double seconds);

    RequestLog log;  // every request, and canned replies (429, failures, bodies that are not JSON)

    static constexpr const char* list_path = "/trade-api/v2/markets";
    static std::string market_path(const std::string& ticker) { return std::string(list_path) + "/" + ticker; }

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void list(const RecordedRequest& r, httplib::Response& res);
    void one(const std::string& ticker, httplib::Response& res);
    void trades(const RecordedRequest& r, httplib::Response& res);

    std::mutex lock;
    std::vector<FakeMarket> markets;
    std::vector<FakeTrade> trade_list;
    double delay = 0;
};
