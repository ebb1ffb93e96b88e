// A loopback stand-in for the Coinbase Exchange public REST interface, as far as the price
// feeds use it:
//   GET /products/<product>/ticker
//       -> {"ask","bid","price","size","time","trade_id","volume"}, prices as decimal texts
//   GET /products/<product>/candles?granularity=60[&start=<ISO>&end=<ISO>]
//       -> [[time, low, high, open, close, volume], ...] newest first, numbers; without a
//          range the newest 300, with one those with start <= time < end
// Like the real service it answers 404 {"message":"NotFound"} for an unknown product,
// 400 {"message":...} without a User-Agent, for another granularity, a range missing one
// end or unreadable, or a range of more than 300 candles.
//
// Point coinbase_base_url at url(). Every request is recorded (path, query, time); tests
// change prices and candles or put canned replies (failures, bodies that are not JSON)
// in place of the normal ones at any time.
#pragma once
#include "tests/support/fake_http_server.h"
#include "tests/support/recorded_request.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct CoinbaseCandle {
    int64_t time = 0;   // start of the minute, Unix seconds
    double open = 0;
    double close = 0;   // low and high are derived from open and close
};

struct FakeCoinbase {
    FakeCoinbase();     // listens on a free 127.0.0.1 port
    std::string url() const { return http.url(); }

    // The ticker's "price" of a product (sent as a decimal text).
    void set_price(const std::string& product, double price);
    // The product's one-minute candles, in any order (stored by time).
    void set_candles(const std::string& product, const std::vector<CoinbaseCandle>& candles);

    RequestLog log;  // every request, and canned replies by path ("/products/BTC-USD/candles")

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    std::mutex lock;
    std::map<std::string, double> prices;
    std::map<std::string, std::map<int64_t, CoinbaseCandle>> candles;
    FakeHttpServer http;  // last: stops before the members its handlers use go away
};
