// The real engine worker, started and stopped as the program does, trading one 15-minute
// bot on paper against loopback fakes of Coinbase, Kraken and Kalshi.
#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "engine/engine.h"
#include "tests/engine/end_to_end_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_markets.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const std::string ticker = "KXBTC15M-27JAN150815-15";

struct EndToEnd : ::testing::Test {
    TempDir dir;
    BtcFeeds feeds;
    ShortSettlementDelay settlement;
    FakeKalshiMarkets kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    MakerServerNotFound maker;
    Engine e;                  // last: stopped before the fakes go away

    void SetUp() override
    {
        kalshi.add_routes(http.server);
        http.start();
        set_kalshi_host(http.url());
    }

    void TearDown() override { stop_engine(e); }

    // BTC-15m on paper with its starter rules, buying up to the close (t0 0).
    void start(bool stop_loss_on)
    {
        json rules = {{"t0", 0.0}, {"stop_loss_on", stop_loss_on}};
        ASSERT_TRUE(write_file_atomic("data/bot_state.json",
                                      json{{"bots", {{"BTC-15m", {{"on", true}, {"rules", rules}}}}}}.dump()));
        start_engine(e);
    }

    void open_market(double close_ts)
    {
        kalshi.set_market(fake_market(ticker, "KXBTC15M", close_ts, 99000, 0.88, 0.90));
    }

    // The buy of the first pass: 2 YES at the 90c ask + 1c, fee kalshi_fee(2, 0.91):
    // 2 x 0.07 x 0.91 x 0.09 = 1.15 cents, rounded up to 0.02.
    void expect_paper_buy()
    {
        ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }));
        std::lock_guard<std::mutex> lock(e.mutex);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.bot, "BTC-15m");
        EXPECT_EQ(p.ticker, ticker);
        EXPECT_EQ(p.side, "yes");
        EXPECT_EQ(p.count, 2);
        EXPECT_NEAR(p.price, 0.91, 1e-12);
        EXPECT_NEAR(p.fee, 0.02, 1e-12);
        EXPECT_FALSE(p.live);
        EXPECT_NEAR(e.paper_cash, 100 - 1.82 - 0.02, 1e-9);
        EXPECT_TRUE(logged(e, "BTC-15m: paper buy 2 YES @ 91c on " + ticker));
        EXPECT_EQ(e.bots[0].entries.at(ticker), 1u);
    }
};

// 2 contracts at 0.91 with 0.02 fees, paper cash after settlement.
struct Settles : EndToEnd, ::testing::WithParamInterface<SettleOutcome> {};

TEST_P(Settles, BuysOnPaperThenSettlesAfterTheClose)
{
    const SettleOutcome& o = GetParam();
    double close = std::floor(now_seconds()) + 5;
    open_market(close);
    start(true);
    expect_paper_buy();

    kalshi.set_result(ticker, o.result);
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        const Trade& t = e.trades.back();
        EXPECT_EQ(t.result, o.word);
        EXPECT_EQ(t.count, 2);
        EXPECT_NEAR(t.pnl, o.pnl, 1e-9);
        EXPECT_GT(t.ts, close + settlement_delay);  // not before the wait past the close
        EXPECT_NEAR(e.paper_cash, o.cash, 1e-9);
        EXPECT_TRUE(e.positions.empty());
        char line[160];
        snprintf(line, sizeof line, "BTC-15m: paper %s %s %+.2f", o.word, ticker.c_str(), o.pnl);
        EXPECT_TRUE(logged(e, line)) << line;
        // The settled window is forgotten.
        EXPECT_TRUE(e.bots[0].entries.empty());
        EXPECT_EQ(e.bots[0].status.real_wins, 0u);
    }
    // The pass that settled saved the trade.
    json t = saved_trade();
    EXPECT_EQ(t["result"], o.word);
    EXPECT_NEAR(t["pnl"].get<double>(), o.pnl, 1e-9);
    EXPECT_NEAR(json::parse(read_file("data/bot_state.json"))["paper_cash"].get<double>(), o.cash, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Settles,
                         ::testing::Values(
                             // WIN: 2 - 1.82 - 0.02 = 0.16; cash 98.16 + 2.00
                             SettleOutcome{"yes", "WIN", 0.16, 100.16},
                             // LOSS: -1.82 - 0.02 = -1.84; nothing credited
                             SettleOutcome{"no", "LOSS", -1.84, 98.16}),
                         settle_case_name);

TEST_F(EndToEnd, SellsEarlyOnPaperWhenTheBidFallsUnderTheStopLossPrice)
{
    open_market(std::floor(now_seconds()) + 90);
    start(true);
    expect_paper_buy();

    // The YES bid falls to 60c, under the 70c stop: seen on one pass, sold on a later one at
    // 3c under the bid. Sell fee kalshi_fee(2, 0.57): 2 x 0.07 x 0.57 x 0.43 = 3.43 cents,
    // rounded up to 0.04. pnl = 1.14 - 1.82 - 0.02 - 0.04 = -0.74.
    kalshi.set_quote(ticker, 0.60, 0.65);
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        const Trade& t = e.trades.back();
        EXPECT_EQ(t.result, "STOP");
        EXPECT_EQ(t.count, 2);
        EXPECT_NEAR(t.price, 0.91, 1e-12);
        EXPECT_NEAR(t.fee, 0.06, 1e-12);
        EXPECT_NEAR(t.pnl, -0.74, 1e-9);
        EXPECT_NEAR(e.paper_cash, 98.16 + 1.14 - 0.04, 1e-9);
        EXPECT_TRUE(e.positions.empty());
        EXPECT_TRUE(logged(e, "BTC-15m: paper STOP-LOSS sold 2 YES @ 57c (bid under 70c) pnl -0.74 on " + ticker));
    }
    json t = saved_trade();
    EXPECT_EQ(t["result"], "STOP");
    EXPECT_NEAR(t["pnl"].get<double>(), -0.74, 1e-9);
}

TEST_F(EndToEnd, OneMalformedMarketInTheListingStallsNoOtherPhaseOfThePass)
{
    const double now = std::floor(now_seconds());
    const std::string falling = "KXBTC15M-27JAN150830-30";
    const std::string closed = "KXBTC15M-27JAN150800-00";
    // Kalshi keeps listing the bot's series with a market whose "close_time" is null.
    kalshi.log.add_reply(FakeKalshiMarkets::list_path, 200,
                         R"({"markets":[{"ticker":"KXBTC15M-BAD","close_time":null,"floor_strike":99000,)"
                         R"("yes_ask_dollars":"0.9000"}],"cursor":""})");
    // Two paper positions from an earlier run, 2 YES at 91c with 0.02 fees each: one whose
    // YES bid fell to 60c, under the 70c stop, ten seconds ago; one whose market closed a
    // minute ago and settled YES.
    kalshi.set_market(fake_market(falling, "KXBTC15M", now + 600, 99000, 0.60, 0.65));
    FakeMarket settled = fake_market(closed, "KXBTC15M", now - 60, 99000, 0, 0);
    settled.status = "settled";
    settled.result = "yes";
    kalshi.set_market(settled);
    auto position = [](const std::string& ticker, double close_ts, double opened, double stop_seen) {
        return json{{"bot", "BTC-15m"}, {"ticker", ticker}, {"side", "yes"},       {"count", 2},
                    {"price", 0.91},    {"fee", 0.02},      {"close_ts", close_ts}, {"opened", opened},
                    {"stop_seen", stop_seen}};
    };
    json state = {{"bots", {{"BTC-15m", {{"on", true}, {"rules", {{"stop_loss_on", true}}}}}}},
                  {"open", {position(falling, now + 600, now - 120, now - 10), position(closed, now - 60, now - 900, 0)}}};
    ASSERT_TRUE(write_file_atomic("data/bot_state.json", state.dump()));
    start_engine(e);

    ASSERT_TRUE(wait_until(e, [&] { return e.trades.size() == 2 && !e.dirty; }, 30));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(logged(e, "Skipped KXBTC15M-BAD: Kalshi's reply for it was malformed."));
        // Sold 3c under the 60c bid: sell fee kalshi_fee(2, 0.57) = 2 x 0.07 x 0.57 x 0.43 =
        // 3.43 cents, rounded up to 0.04; pnl 1.14 - 1.82 - 0.02 - 0.04 = -0.74.
        EXPECT_TRUE(logged(e, "BTC-15m: paper STOP-LOSS sold 2 YES @ 57c (bid under 70c) pnl -0.74 on " + falling));
        // Won: 2.00 - 1.82 - 0.02 = 0.16.
        EXPECT_TRUE(logged(e, "BTC-15m: paper WIN " + closed + " +0.16"));
        EXPECT_TRUE(e.positions.empty());
        // 100 + 1.14 - 0.04 from the sale + 2.00 from the win.
        EXPECT_NEAR(e.paper_cash, 103.10, 1e-9);
        EXPECT_EQ(e.bots[0].status.status_text, "no open market right now");
    }
    json saved = json::parse(read_file("data/bot_state.json"));
    EXPECT_TRUE(saved["open"].empty());
    ASSERT_EQ(saved["trades"].size(), 2u);
    EXPECT_EQ(saved["trades"][0]["result"], "STOP");
    EXPECT_EQ(saved["trades"][1]["result"], "WIN");
    EXPECT_NEAR(saved["paper_cash"].get<double>(), 103.10, 1e-9);
}

}  // namespace
