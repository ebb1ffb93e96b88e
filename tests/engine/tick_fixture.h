// A fresh engine with Kalshi's public market requests served by a loopback fake.
#pragma once
#include "common/build_settings.h"
#include "engine/engine.h"
#include "engine/trading_tick.h"
#include "tests/support/two_clocks.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_markets.h"

#include <gtest/gtest.h>
#include <string>

// A fixed moment (a whole minute) so schedules and close times come out exact.
constexpr double kT0 = 1800000000.0;

struct TickFixture : ::testing::Test {
    FakeKalshiMarkets kalshi;  // before the server: the server stops first
    FakeHttpServer http;
    Engine e;

    void SetUp() override
    {
        kalshi.add_routes(http.server);
        http.start();
        set_kalshi_host(http.url());
    }

    Bot& bot(const std::string& name)
    {
        Bot* b = engine_bot(e, name);
        EXPECT_NE(b, nullptr) << name;
        return *b;
    }

    // Turns the bot on and gives its feed a price and a volatility.
    Bot& bot_on(const std::string& name, double spot = 100000, double vol = 0.001)
    {
        Bot& b = bot(name);
        b.on = true;
        e.spot_price[b.price_source] = spot;
        e.volatility[b.price_source] = vol;
        return b;
    }

    // The start of a pass at `now` (both clocks), as trading_tick makes it.
    TickPass pass_at(double now, const std::string& today = "2027-01-15") { return pass_at(at(now), today); }
    TickPass pass_at(const Moment& now, const std::string& today = "2027-01-15")
    {
        TickPass p;
        p.now = now;
        p.today = today;
        snapshot_bots(e, p);
        return p;
    }

    // The status a pass built for the bot; fails the test when there is none.
    static const BotStatus& status_of(const TickPass& p, const std::string& name)
    {
        for (const BotStatus& s : p.statuses)
            if (s.name == name)
                return s;
        ADD_FAILURE() << "no status for " << name;
        static BotStatus none;
        return none;
    }
};
