// An engine and an exchange client on the test key, with Kalshi (public market routes and
// signed account routes) on one loopback host, as the real API is served.
#pragma once
#include "common/build_settings.h"
#include "common/clock.h"
#include "engine/bets.h"
#include "engine/engine.h"
#include "engine/entry_test.h"
#include "engine/tick_pass.h"
#include "exchange/live_client.h"
#include "tests/exchange/exchange_fixture.h"
#include "tests/support/two_clocks.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Serves Kalshi on `http` for the test key, with the user's recent fills on pot 0 so that a
// client learns it as the trading pot, and points the program at it.
inline void serve_kalshi(FakeKalshi& kalshi, FakeHttpServer& http)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    reset_request_clock();
    set_public_key(kalshi.exchange, rsa2048_key().public_pem);
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.order_pot = 0;
        kalshi.exchange.fills = nlohmann::json::parse(R"([{"exchange_index": 0}])");
    }
    kalshi.add_routes(http.server);
    http.start();
    set_kalshi_host(http.url());
}

// The order bodies the exchange received, oldest first.
inline std::vector<nlohmann::json> order_bodies(FakeKalshiExchange& exchange)
{
    std::vector<nlohmann::json> out;
    for (const FakeKalshiRequest& r : kalshi_requests_to(exchange, orders_path))
        out.push_back(nlohmann::json::parse(r.body));
    return out;
}

// Cash on the account, dollars.
inline double exchange_cash(FakeKalshiExchange& exchange)
{
    return (double)account_cash(exchange) / 10000.0;
}

// The engine's real-money books against the exchange's, to the cent: the contracts held per
// ticker (+ YES, - NO), and the cash that the fills moved since the exchange held cash_before
// (the engine's side: what its trades made, less what its open positions cost). cost_before:
// what the positions the engine held before then had cost, which the exchange never saw.
inline void expect_books_match_exchange(Engine& e, FakeKalshiExchange& exchange, double cash_before,
                                        double cost_before = 0)
{
    std::map<std::string, int64_t> held;
    double booked = cost_before;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        for (const Position& p : e.positions)
            if (p.live) {
                held[p.ticker] += p.side == "yes" ? p.count : -p.count;
                booked -= p.count * p.price + p.fee;
            }
        for (const Trade& t : e.trades)
            if (t.live)
                booked += t.pnl;
    }
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        for (const auto& [ticker, n] : exchange.positions)
            held.emplace(ticker, 0);
    }
    for (const auto& [ticker, n] : held)
        EXPECT_EQ(n, fake_position(exchange, ticker)) << ticker;
    EXPECT_EQ(std::llround(booked * 100), std::llround((exchange_cash(exchange) - cash_before) * 100));
}

// BTC-15m's user-rules entry test at `now` on a YES market at 90c with 5 minutes left, as a
// trading pass runs it: the pass holds what it queued.
inline TickPass yes_at_90c_entry(Engine& e, const std::string& ticker, const Moment& now)
{
    TickPass p;
    p.now = now;
    p.today = today_date();
    p.paper_cash = e.paper_cash;
    p.real_cash = e.real_cash;
    MarketChoice c;
    c.found = true;
    c.ticker = ticker;
    c.side = "yes";
    c.z = 2;
    c.ask = 0.90;
    BotStatus t;
    t.spot = 100000;
    const Bot bot = *engine_bot(e, "BTC-15m");
    user_rules_entry(e, p, bot, bot.rules, t, c, now.wall + 300, 5);
    return p;
}

// A post-only bid for count YES contracts at cents, as a Dev-rules bid goes out.
inline kalshi::live::OrderRequest post_only_bid(const std::string& ticker, int32_t count, int32_t cents)
{
    kalshi::live::OrderRequest req;
    req.ticker = ticker;
    req.side = "yes";
    req.action = "buy";
    req.count = count;
    req.price_cents = cents;
    req.post_only = true;
    return req;
}

// A real Dev-rules bid of BTC-15m for count YES at price, on a market closing 10 minutes on. It
// rests 600 s, so its expiry lies ahead on the fake's clock too, which runs 300 s ahead.
inline QueuedBid real_bid_of(const std::string& ticker, int32_t count, double price)
{
    QueuedBid q;
    q.bot = "BTC-15m";
    q.ticker = ticker;
    q.side = "yes";
    q.price = price;
    q.close_ts = now_seconds() + 600;
    q.count = count;
    q.live = true;
    q.rest_s = 600;
    return q;
}

struct RealMoneyFixture : ::testing::Test {
    FakeKalshi kalshi;  // before the server: the server stops first
    FakeHttpServer http;
    TempDir dir;
    std::shared_ptr<kalshi::live::LiveClient> client;

    void SetUp() override
    {
        // As start_engine leaves it: a real order is saved before it is sent.
        std::filesystem::create_directories("data");
        serve_kalshi(kalshi, http);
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

    std::vector<nlohmann::json> order_bodies() { return ::order_bodies(kalshi.exchange); }

    // When the exchange made the order with that client order id, on its own clock; NaN when it
    // made none.
    double exchange_time_of(const std::string& client_order_id)
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        for (const auto& [id, order] : kalshi.exchange.orders)
            if (order.value("client_order_id", "") == client_order_id && kalshi.exchange.order_times.count(id))
                return kalshi.exchange.order_times.at(id);
        return NAN;
    }
    double exchange_cash() { return ::exchange_cash(kalshi.exchange); }

    // A new engine with 50.00 of real cash and BTC-15m on real money, against an exchange with
    // 50.00 in the trading pot and nothing left of an earlier case: no orders, positions, canned
    // or lost replies; a late reply comes 3 s late.
    std::unique_ptr<Engine> fresh_real_money_engine()
    {
        auto e = std::make_unique<Engine>();
        e->real_cash = 50;
        Bot* b = engine_bot(*e, "BTC-15m");
        b->on = b->live = true;
        with_exchange([](FakeKalshiExchange& k) {
            k.orders.clear();
            k.order_times.clear();
            k.positions.clear();
            k.canned.clear();
            k.requests.clear();
            k.order_reply_losses = 0;
            k.late_reply_seconds = 3;
            k.pots = {{0, 500000, true}};
        });
        return e;
    }

    // 2 YES of BTC-15m bought at 90c (fee 0.02), opened at `opened`, on a market closing 10
    // minutes on; on real money the exchange holds them too.
    Position& hold_two_yes(Engine& e, const std::string& ticker, bool live, const Moment& opened)
    {
        Position p;
        p.bot = "BTC-15m";
        p.ticker = ticker;
        p.side = "yes";
        p.count = 2;
        p.price = 0.90;
        p.fee = 0.02;
        p.live = live;
        p.order_id = live ? "buy-order" : "";
        stamp_opened(p, opened);
        p.close_ts = now_seconds() + 600;
        e.positions.push_back(p);
        if (live)
            with_exchange([&](FakeKalshiExchange& k) { k.positions[ticker] = 2; });
        return e.positions.back();
    }

    // The next create-order reply goes astray as `how` says.
    void lose_next_reply(FakeReplyLoss how)
    {
        with_exchange([&](FakeKalshiExchange& k) {
            k.order_reply_losses = 1;
            k.order_reply_loss = how;
        });
    }
};
