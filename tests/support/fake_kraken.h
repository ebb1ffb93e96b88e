// A loopback stand-in for Kraken's public REST interface, as far as the price feeds use it.
// Every reply is Kraken's envelope {"error": [...], "result": {...}}, with HTTP status 200
// also for errors:
//   GET /0/public/Ticker?pair=<pair>
//       -> result {<key>: {"a": [...], "b": [...], "c": ["<last price>", "<volume>"], "o": ...}}
//   GET /0/public/OHLC?pair=<pair>&interval=1
//       -> result {<key>: [[time, "open", "high", "low", "close", "vwap", "volume", count], ...]
//          oldest first, "last": <time>}
// <key> is the pair's result key ("EURUSD" -> "ZEURZUSD"). Like the real service it answers
// "EQuery:Unknown asset pair" for a pair it does not list and "EGeneral:Invalid arguments"
// for a missing pair or an interval it does not offer; a listed pair without a price set
// answers "EService:Unavailable".
//
// Point kraken_base_url at url(). Every request is recorded (path, query, time); tests
// change prices and candles or put canned replies in place of the normal ones at any time.
#pragma once
#include "tests/support/fake_http_server.h"
#include "tests/support/recorded_request.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct KrakenCandle {
    int64_t time = 0;   // start of the minute, Unix seconds
    double open = 0;
    double close = 0;   // high, low and vwap are derived from open and close
};

struct FakeKraken {
    FakeKraken();       // listens on a free 127.0.0.1 port
    std::string url() const { return http.url(); }

    // Lists a pair under its result key (the catalogue's two pairs are listed from the start:
    // "EURUSD" as "ZEURZUSD" and "GBPUSD" as "ZGBPZUSD").
    void add_pair(const std::string& pair, const std::string& result_key);
    // The last-trade price "c"[0] of a listed pair (sent as a decimal text).
    void set_price(const std::string& pair, double price);
    // The pair's one-minute candles, in any order (served oldest first).
    void set_ohlc(const std::string& pair, const std::vector<KrakenCandle>& candles);

    RequestLog log;  // every request, and canned replies by path ("/0/public/Ticker")

private:
    void handle(const httplib::Request& req, httplib::Response& res, bool ohlc);

    std::mutex lock;
    std::map<std::string, std::string> result_keys;
    std::map<std::string, double> prices;
    std::map<std::string, std::map<int64_t, KrakenCandle>> candles;
    FakeHttpServer http;  // last: stops before the members its handlers use go away
};
