// An engine and an exchange client on the test key, with Kalshi (public market routes and
// signed account routes) on one loopback host, as the real API is served.
#pragma once
#include "common/build_settings.h"
#include "engine/engine.h"
#include "exchange/live_client.h"
#include "tests/exchange/exchange_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

struct RealMoneyFixture : ::testing::Test {
    FakeKalshi kalshi;  // before the server: the server stops first
    FakeHttpServer http;
    TempDir dir;
    std::shared_ptr<kalshi::live::LiveClient> client;

    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        reset_request_clock();
        set_public_key(kalshi.exchange, rsa2048_key().public_pem);
        // The user's recent fills traded on pot 0: the client learns it as the trading pot.
        with_exchange([](FakeKalshiExchange& k) {
            k.order_pot = 0;
            k.fills = nlohmann::json::parse(R"([{"exchange_index": 0}])");
        });
        kalshi.add_routes(http.server);
        http.start();
        set_kalshi_host(http.url());
        client = client_for(rsa2048_key().pkcs8, "test-key-id", kalshi_host_url);
        ASSERT_TRUE(client);
    }

    // Runs f on the exchange's state under its lock.
    template <class F>
    void with_exchange(F f)
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        f(kalshi.exchange);
    }

    // The order bodies the exchange received, oldest first.
    std::vector<nlohmann::json> order_bodies()
    {
        std::vector<nlohmann::json> out;
        for (const FakeKalshiRequest& r : kalshi_requests_to(kalshi.exchange, orders_path))
            out.push_back(nlohmann::json::parse(r.body));
        return out;
    }

    // Cash on the account, dollars.
    double exchange_cash() { return (double)account_cash(kalshi.exchange) / 10000.0; }
};
