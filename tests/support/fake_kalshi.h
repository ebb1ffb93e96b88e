// Kalshi on one host, as the real API is served: the public market routes (FakeKalshiMarkets)
// and the signed account routes (FakeKalshiExchange) on one loopback server. The exchange
// client's base is the server's url() (kalshi_host_url) and the public requests go to that
// plus "/trade-api/v2" (kalshi_base_url); set_kalshi_host sets both.
//
//   FakeKalshi kalshi;                      // before the server: the server stops first
//   FakeHttpServer http;
//   set_public_key(kalshi.exchange, rsa2048_key().public_pem);
//   kalshi.add_routes(http.server);
//   http.start();
//   set_kalshi_host(http.url());
#pragma once
#include "tests/support/fake_kalshi_exchange.h"
#include "tests/support/fake_kalshi_markets.h"

#include <httplib.h>
#include <string>
#include <vector>

struct FakeKalshi {
    FakeKalshiMarkets markets;
    FakeKalshiExchange exchange;

    // Both sets of routes, before the server starts.
    void add_routes(httplib::Server& server);
    // The market's book on the exchange, and its public quote (best YES bid and ask; 0 for a
    // side without levels) to match.
    void set_book(const std::string& ticker, std::vector<FakeLevel> bids, std::vector<FakeLevel> asks);
    // Settles the market: its public result, and the payout of the account's position.
    void settle(const std::string& ticker, const std::string& result);
};
