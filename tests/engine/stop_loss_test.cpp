#include "engine/stop_loss.h"

#include "common/kalshi_fee.h"
#include "tests/engine/tick_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

static Position open_position(const std::string& ticker, const std::string& side, int32_t count, double price,
                              double fee)
{
    Position p;
    p.bot = "BTC-15m";
    p.ticker = ticker;
    p.side = side;
    p.count = count;
    p.price = price;
    p.fee = fee;
    p.close_ts = kT0 + 300;
    p.opened = kT0 - 60;
    return p;
}

TEST(StopLossDecision, FirstSightThenSellThreeCentsUnderTheOwnBid)
{
    enum Outcome { Reset, Seen, Waits, Sold };
    struct Case {
        const char* what;
        std::string side;
        double px, bid, ask;
        double stop_seen;  // relative to now; 0 = not seen
        double stop_next;  // relative to now
        int32_t stop_tries;
        Outcome outcome;
        double sell_price;  // when sold
    } cases[] = {
        {"YES bid under px: first sight", "yes", 0.70, 0.68, 0.71, 0, 0, 0, Seen, 0},
        {"YES a second after first sight: sold", "yes", 0.70, 0.68, 0.71, -1, 0, 0, Sold, 0.65},
        {"under a second after first sight: waits", "yes", 0.70, 0.68, 0.71, -0.5, 0, 0, Waits, 0},
        {"before the next try: waits", "yes", 0.70, 0.68, 0.71, -5, 1, 1, Waits, 0},
        {"three tries made: left alone", "yes", 0.70, 0.68, 0.71, -5, 0, 3, Waits, 0},
        {"NO own bid is 1 - YES ask", "no", 0.70, 0.25, 0.33, -1, 0, 0, Sold, 0.64},
        {"NO own bid of exactly px is not under it", "no", 0.67, 0.25, 0.33, -1, 0, 0, Reset, 0},
        {"YES bid of exactly px is not under it", "yes", 0.70, 0.70, 0.72, -1, 0, 0, Reset, 0},
        {"spread over 25c is unusable", "yes", 0.70, 0.40, 0.70, -1, 0, 0, Reset, 0},
        {"no bid is unusable", "yes", 0.70, 0, 0.10, -1, 0, 0, Reset, 0},
        {"an ask of 1 is unusable", "no", 0.70, 0.80, 1.0, -1, 0, 0, Reset, 0},
        {"never under one cent", "yes", 0.70, 0.02, 0.05, -1, 0, 0, Sold, 0.01},
    };
    for (const Case& c : cases) {
        Engine e;
        engine_bot(e, "BTC-15m")->rules.stop_loss_px = c.px;
        Position p = open_position("KXBTC15M-T", c.side, 2, 0.90, 0.02);
        p.stop_seen = c.stop_seen ? kT0 + c.stop_seen : 0;
        p.stop_next = kT0 + c.stop_next;
        p.stop_tries = c.stop_tries;
        e.positions.push_back(p);
        std::vector<StopCandidate> candidates = collect_stop_candidates(e, kT0);
        ASSERT_EQ(candidates.size(), 1u) << c.what;
        act_on_stop_losses(e, kT0, "2027-01-15", nullptr, candidates, {{"KXBTC15M-T", StopQuote{c.bid, c.ask}}});

        if (c.outcome == Sold) {
            EXPECT_TRUE(e.positions.empty()) << c.what;
            ASSERT_EQ(e.trades.size(), 1u) << c.what;
            EXPECT_NEAR(e.trades[0].pnl, 2 * c.sell_price - 2 * 0.90 - 0.02 - kalshi_fee(2, c.sell_price), 1e-9)
                << c.what;
            continue;
        }
        EXPECT_TRUE(e.trades.empty()) << c.what;
        ASSERT_EQ(e.positions.size(), 1u) << c.what;
        double seen = e.positions[0].stop_seen;
        double expected = c.outcome == Reset ? 0 : c.outcome == Seen ? kT0 : p.stop_seen;
        EXPECT_EQ(seen, expected) << c.what;
    }
}

TEST(StopLossDecision, PaperSaleBooksTradeCashAndLogLine)
{
    Engine e;
    e.paper_cash = 50;
    e.positions.push_back(open_position("KXBTC15M-T", "yes", 4, 0.90, 0.02));
    e.positions[0].stop_seen = kT0 - 2;
    // Own bid 0.63: sold at 0.60. Sell fee kalshi_fee(4, 0.60): 4 x 0.07 x 0.6 x 0.4 = 6.72
    // cents, rounded up to 0.07. pnl = 2.40 - 3.60 - 0.02 - 0.07 = -1.29.
    act_on_stop_losses(e, kT0, "2027-01-15", nullptr, collect_stop_candidates(e, kT0), {{"KXBTC15M-T", StopQuote{0.63, 0.66}}});
    ASSERT_EQ(e.trades.size(), 1u);
    const Trade& t = e.trades[0];
    EXPECT_EQ(t.bot, "BTC-15m");
    EXPECT_EQ(t.ticker, "KXBTC15M-T");
    EXPECT_EQ(t.side, "yes");
    EXPECT_EQ(t.result, "STOP");
    EXPECT_EQ(t.day, "2027-01-15");
    EXPECT_EQ(t.count, 4);
    EXPECT_DOUBLE_EQ(t.price, 0.90);
    EXPECT_NEAR(t.fee, 0.09, 1e-12);
    EXPECT_NEAR(t.pnl, -1.29, 1e-9);
    EXPECT_DOUBLE_EQ(t.ts, kT0);
    EXPECT_FALSE(t.live);
    EXPECT_NEAR(e.paper_cash, 50 + 2.33, 1e-9);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(e.dirty);
    EXPECT_EQ(e.log.front().substr(9),
              "BTC-15m: paper STOP-LOSS sold 4 YES @ 60c (bid under 70c) pnl -1.29 on KXBTC15M-T");
}

TEST(StopLossDecision, WatchesOnlyWhatTheRulesAllow)
{
    struct Case {
        const char* what;
        std::function<void(Engine&, Position&)> setup;
        bool watched;
        double px = 0;
    } cases[] = {
        {"a plain position", [](Engine&, Position&) {}, true, 0.70},
        {"stop-loss off", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_on = false; }, false},
        {"bot switched off is still watched", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->on = false; }, true,
         0.70},
        {"px of 0.005 acts as 0.7", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_px = 0.005; },
         true, 0.70},
        {"px of 0 acts as 0.7", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_px = 0; }, true,
         0.70},
        {"px of 0.5", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_px = 0.5; }, true, 0.50},
        {"20 s before the close", [](Engine&, Position& p) { p.close_ts = kT0 + 20; }, false},
        {"20.5 s before the close", [](Engine&, Position& p) { p.close_ts = kT0 + 20.5; }, true, 0.70},
        {"opened under a second ago", [](Engine&, Position& p) { p.opened = kT0 - 0.5; }, false},
        {"no contracts left", [](Engine&, Position& p) { p.count = 0; }, false},
        {"unknown bot", [](Engine&, Position& p) { p.bot = "OLD-15m"; }, false},
        // Hourly bots start with the stop-loss off.
        {"hourly starter rules", [](Engine&, Position& p) { p.bot = "BTC-1h"; }, false},
    };
    for (const Case& c : cases) {
        Engine e;
        Position p = open_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
        c.setup(e, p);
        e.positions.push_back(p);
        std::vector<StopCandidate> got = collect_stop_candidates(e, kT0);
        ASSERT_EQ(got.size(), c.watched ? 1u : 0u) << c.what;
        if (c.watched) {
            EXPECT_DOUBLE_EQ(got[0].px, c.px) << c.what;
        }
    }
}

TEST(StopLossQuote, DollarsElseCents)
{
    struct Case {
        const char* body;
        double bid, ask;
    } cases[] = {
        {R"({"market":{"yes_bid_dollars":"0.6800","yes_ask_dollars":"0.7100"}})", 0.68, 0.71},
        {R"({"market":{"yes_bid":68,"yes_ask":71}})", 0.68, 0.71},
        {R"({"market":{"yes_bid_dollars":"0.0000","yes_bid":68,"yes_ask_dollars":0.71}})", 0.68, 0.71},
        {R"({"yes_bid_dollars":0.5,"yes_ask_dollars":0.55})", 0.5, 0.55},
        {R"({"market":{}})", -1, -1},
        {R"([1,2])", -1, -1},
    };
    for (const Case& c : cases) {
        StopQuote q = read_stop_quote(json::parse(c.body));
        EXPECT_DOUBLE_EQ(q.bid, c.bid) << c.body;
        EXPECT_DOUBLE_EQ(q.ask, c.ask) << c.body;
    }
}

using StopLoss = TickFixture;

TEST_F(StopLoss, QuotesEachTickerOnceAndSellsOnTheNextLook)
{
    FakeMarket m;
    m.ticker = "KXBTC15M-27JAN150805-05";
    m.series = "KXBTC15M";
    m.close_ts = kT0 + 300;
    m.floor_strike = 99000;
    m.yes_bid = 0.63;
    m.yes_ask = 0.66;
    kalshi.set_market(m);
    e.positions.push_back(open_position(m.ticker, "yes", 4, 0.90, 0.02));
    e.positions.push_back(open_position(m.ticker, "yes", 1, 0.91, 0.01));
    e.positions[1].opened = kT0 - 30;

    check_stop_losses(e, kT0, nullptr, "2027-01-15");
    EXPECT_EQ(kalshi.count(FakeKalshiMarkets::market_path(m.ticker)), 1u);
    EXPECT_EQ(e.positions[0].stop_seen, kT0);
    EXPECT_EQ(e.positions[1].stop_seen, kT0);
    EXPECT_TRUE(e.trades.empty());

    check_stop_losses(e, kT0 + 1, nullptr, "2027-01-15");
    EXPECT_EQ(kalshi.count(FakeKalshiMarkets::market_path(m.ticker)), 2u);
    ASSERT_EQ(e.trades.size(), 2u);
    EXPECT_NEAR(e.trades[0].pnl, -1.29, 1e-9);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_EQ(kalshi.requests().back().target, "/trade-api/v2/markets/KXBTC15M-27JAN150805-05");
}

TEST_F(StopLoss, TickerFromTheFileIsEncodedIntoThePath)
{
    // A ticker that would change the request if it went in as it is.
    FakeMarket m;
    m.ticker = "ODD/../T?x=1#y";
    m.series = "KXBTC15M";
    m.close_ts = kT0 + 300;
    m.yes_bid = 0.63;
    m.yes_ask = 0.66;
    kalshi.set_market(m);
    e.positions.push_back(open_position(m.ticker, "yes", 4, 0.90, 0.02));
    check_stop_losses(e, kT0, nullptr, "2027-01-15");
    auto seen = kalshi.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/trade-api/v2/markets/ODD%2F..%2FT%3Fx%3D1%23y");
    EXPECT_EQ(seen[0].path, FakeKalshiMarkets::market_path(m.ticker));
    EXPECT_EQ(e.positions[0].stop_seen, kT0);
}

TEST_F(StopLoss, TooManyRequestsBacksOffAndStopsTheQuotesOfThePass)
{
    e.backoff_seconds = 40;
    e.positions.push_back(open_position("KXBTC15M-A", "yes", 1, 0.90, 0.01));
    e.positions.push_back(open_position("KXBTC15M-B", "yes", 1, 0.90, 0.01));
    kalshi.add_reply([](const FakeKalshiMarkets::Request&) { return true; }, 429, "{}");
    check_stop_losses(e, kT0, nullptr, "2027-01-15");
    EXPECT_EQ(kalshi.requests().size(), 1u);
    EXPECT_DOUBLE_EQ(e.rate_limited_until, kT0 + 40);
    EXPECT_DOUBLE_EQ(e.backoff_seconds, 60);

    check_stop_losses(e, kT0 + 39, nullptr, "2027-01-15");  // still limited: nothing asked
    EXPECT_EQ(kalshi.requests().size(), 1u);
}

TEST_F(StopLoss, FailedQuoteLeavesThePositionAlone)
{
    Position p = open_position("KXBTC15M-GONE", "yes", 1, 0.90, 0.01);
    p.stop_seen = kT0 - 5;
    e.positions.push_back(p);
    check_stop_losses(e, kT0, nullptr, "2027-01-15");  // the fake answers 404
    EXPECT_EQ(kalshi.requests().size(), 1u);
    EXPECT_EQ(e.positions[0].stop_seen, kT0 - 5);
    EXPECT_DOUBLE_EQ(e.rate_limited_until, 0);
}
