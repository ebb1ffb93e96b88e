#include "engine/market_discovery.h"

#include "common/clock.h"
#include "engine/kalshi_backoff.h"
#include "tests/engine/tick_fixture.h"
#include "tests/support/fake_http_server.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

using nlohmann::json;

static const std::string slow_text = "Kalshi asked us to slow down - resuming in a few seconds";

using Discovery = TickFixture;

TEST_F(Discovery, AsksForTheSeriesOpenMarketsClosingSoon)
{
    struct Case {
        const char* bot;
        const char* target;
    } cases[] = {
        // now = kT0 + 10.7; the horizon is truncated to whole seconds.
        {"BTC-15m", "/trade-api/v2/markets?series_ticker=KXBTC15M&status=open&limit=200&max_close_ts=1800001010"},
        {"BTC-1h", "/trade-api/v2/markets?series_ticker=KXBTCD&status=open&limit=200&max_close_ts=1800003710"},
    };
    for (const Case& c : cases) {
        for (Bot& b : e.bots)
            b.on = false;
        bot_on(c.bot);
        e.last_discovery_time = SteadyTime{};
        kalshi.log.clear_requests();
        TickPass p = pass_at(kT0 + 10.7);
        evaluate_bots(e, p);
        auto seen = kalshi.log.requests();
        ASSERT_EQ(seen.size(), 1u) << c.bot;
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_EQ(status_of(p, c.bot).status_text, "no open market right now");
    }
}

TEST_F(Discovery, OneRequestPerPassAndTheOtherDueBotWaitsItsTurn)
{
    // Statuses as an earlier pass published them.
    for (const char* name : {"BTC-15m", "ETH-15m"}) {
        Bot& b = bot_on(name);
        b.status.name = name;
        b.status.status_text = std::string("old ") + name;
    }
    kalshi.set_market(fake_market("KXBTC15M-27JAN150100-00", "KXBTC15M", kT0 + 300, 99000, 0.88, 0.90));
    kalshi.set_market(fake_market("KXETH15M-27JAN150100-00", "KXETH15M", kT0 + 300, 99000, 0.88, 0.90));

    TickPass p1 = pass_at(kT0);
    evaluate_bots(e, p1);
    EXPECT_EQ(p1.statuses.size(), 17u);
    auto seen = kalshi.log.requests();
    ASSERT_EQ(seen.size(), 1u);
    bool btc_first = seen[0].param("series_ticker") == "KXBTC15M";
    std::string served = btc_first ? "BTC-15m" : "ETH-15m";
    std::string waiting = btc_first ? "ETH-15m" : "BTC-15m";
    EXPECT_EQ(status_of(p1, waiting).status_text, "old " + waiting);
    EXPECT_EQ(status_of(p1, served).status_text, "BUY 2 YES @ 90c (paper)");
    EXPECT_EQ(status_of(p1, served).market_ticker, "KX" + served.substr(0, 3) + "15M-27JAN150100-00");

    // Within 0.45 s of the last request nobody is asked.
    TickPass p2 = pass_at(kT0 + 0.3);
    evaluate_bots(e, p2);
    EXPECT_EQ(kalshi.log.requests().size(), 1u);
    EXPECT_EQ(status_of(p2, waiting).status_text, "old " + waiting);

    // A later pass serves the other bot; the first is not due again yet.
    TickPass p3 = pass_at(kT0 + 0.5);
    evaluate_bots(e, p3);
    seen = kalshi.log.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].param("series_ticker"), btc_first ? "KXETH15M" : "KXBTC15M");
    EXPECT_EQ(status_of(p3, waiting).status_text, "BUY 2 YES @ 90c (paper)");
}

TEST_F(Discovery, SuccessfulRequestFillsTheStatusAndSchedulesTheNextCheck)
{
    bot_on("BTC-15m", 100000, 0.001);
    double close = kT0 + 300;
    double strike = 99000;
    kalshi.set_market(fake_market("KXBTC15M-27JAN150100-00", "KXBTC15M", close, strike, 0.88, 0.90));
    TickPass p = pass_at(kT0);
    evaluate_bots(e, p);

    const BotStatus& s = status_of(p, "BTC-15m");
    EXPECT_EQ(s.market_ticker, "KXBTC15M-27JAN150100-00");
    EXPECT_EQ(s.side, "yes");
    EXPECT_DOUBLE_EQ(s.minutes_left, 5.0);
    EXPECT_DOUBLE_EQ(s.ask, 0.90);
    EXPECT_DOUBLE_EQ(s.strike, strike);
    EXPECT_DOUBLE_EQ(s.spot, 100000);
    // ln(100000 / 99000) / (sqrt(5) * 0.001)
    EXPECT_NEAR(s.z, std::log(100000.0 / 99000.0) / (std::sqrt(5.0) * 0.001), 1e-9);
    ASSERT_EQ(p.buys.size(), 1u);
    // In the window: 8 s base times the bot's jitter (its FNV-1a hash is 16 modulo 100).
    EXPECT_DOUBLE_EQ(bot("BTC-15m").next_check.seconds, kT0 + 8 * 0.898);
    EXPECT_DOUBLE_EQ(e.last_discovery_time.seconds, kT0);
}

// While one of its orders awaits the exchange's word, a bot sends nothing more in that window
// (it may have filled) and its tile says why; its other windows and the other bots go on.
TEST_F(Discovery, AnOrderAwaitingTheExchangeHoldsTheBotsWindowAndItsTileSaysSo)
{
    bot_on("BTC-15m", 100000, 0.001);
    const std::string ticker = "KXBTC15M-27JAN150100-00";
    kalshi.set_market(fake_market(ticker, "KXBTC15M", kT0 + 300, 99000, 0.88, 0.90));
    PendingOrder o;
    o.bot = "BTC-15m";
    o.kind = "buy";
    o.ticker = ticker;
    const struct {
        const char* what;
        std::string bot, ticker;
        bool held;
    } cases[] = {
        {"its own order in the window", "BTC-15m", ticker, true},
        {"its order in another window", "BTC-15m", "KXBTC15M-27JAN150045-45", false},
        {"another bot's order", "ETH-15m", ticker, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        o.bot = c.bot;
        o.ticker = c.ticker;
        e.pending_orders = {o};
        bot("BTC-15m").next_check = SteadyTime{};
        e.last_discovery_time = SteadyTime{};
        TickPass p = pass_at(kT0);
        evaluate_bots(e, p);
        const BotStatus& s = status_of(p, "BTC-15m");
        EXPECT_EQ(s.market_ticker, ticker);
        EXPECT_EQ(p.buys.size(), c.held ? 0u : 1u);
        if (c.held) {
            EXPECT_EQ(s.status_text, "Order on " + ticker + " sent - waiting for Kalshi to confirm it");
        }
    }
}

TEST_F(Discovery, TooManyRequestsBacksOffFiveToSixtyAndASuccessResets)
{
    bot_on("BTC-15m");
    kalshi.set_market(fake_market("KXBTC15M-27JAN150100-00", "KXBTC15M", kT0 + 3000, 99000, 0.88, 0.90));
    kalshi.log.add_reply(FakeKalshiMarkets::list_path, 429, R"({"error":{"code":"too_many_requests"}})", 6);

    const double expected[] = {5, 10, 20, 40, 60, 60};
    double now = kT0;
    for (size_t i = 0; i < 6; i++) {
        TickPass p = pass_at(now);
        evaluate_bots(e, p);
        EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::list_path), i + 1);
        EXPECT_DOUBLE_EQ(e.rate_limited_until.seconds - now, expected[i]) << "429 number " << i + 1;
        EXPECT_EQ(status_of(p, "BTC-15m").status_text, slow_text);
        EXPECT_DOUBLE_EQ(bot("BTC-15m").next_check.seconds, e.rate_limited_until.seconds + 0.5);

        // While the limit lies ahead nothing is asked.
        TickPass held = pass_at(e.rate_limited_until.seconds - 0.1);
        evaluate_bots(e, held);
        EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::list_path), i + 1);
        EXPECT_EQ(status_of(held, "BTC-15m").status_text, slow_text);
        now = bot("BTC-15m").next_check.seconds;
    }
    EXPECT_DOUBLE_EQ(e.backoff_seconds, 60);
    TickPass ok = pass_at(now);
    evaluate_bots(e, ok);
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::list_path), 7u);
    EXPECT_DOUBLE_EQ(e.backoff_seconds, 5);
    EXPECT_NE(status_of(ok, "BTC-15m").status_text, slow_text);
}

// Market requests per series over 20 minutes of passes 3 s apart, with the six hourly bots on,
// each with a market closing an hour after kT0 (outside their buying window, so each asks
// every 40 s times its jitter), and, when fx_on, both FX bots on with no FX market listed.
static std::map<std::string, size_t> requests_per_series(FakeKalshiMarkets& kalshi, bool fx_on)
{
    static const char* const hourly[] = {"BTC-1h", "ETH-1h", "SOL-1h", "XRP-1h", "BNB-1h", "HYPE-1h"};
    Engine e;
    kalshi.log.clear_requests();
    auto on = [&](const std::string& name) {
        Bot* b = engine_bot(e, name);
        b->on = true;
        e.spot_price[b->price_source] = 100000;
        e.volatility[b->price_source] = 0.001;
        return b;
    };
    for (const char* name : hourly) {
        Bot* b = on(name);
        kalshi.set_market(fake_market(b->series_ticker + "-27JAN1509-T99999.99", b->series_ticker, kT0 + 3600, 99999.99,
                                      0.5, 0.52));
    }
    if (fx_on) {
        on("EURUSD-15m");
        on("GBPUSD-15m");
    }
    for (double now = kT0; now < kT0 + 1200; now += 3) {
        TickPass p;
        p.now = at(now);
        snapshot_bots(e, p);
        evaluate_bots(e, p);
    }
    std::map<std::string, size_t> asked;
    for (const RecordedRequest& r : kalshi.log.requests())
        asked[r.param("series_ticker")]++;
    return asked;
}

TEST_F(Discovery, ABotWithoutAnOpenMarketLeavesTheOthersTheirPace)
{
    // The weekend: the FX series list nothing. Each FX bot asks again 30 s after finding no
    // market, so the hourly bots are asked as often as without them.
    std::map<std::string, size_t> alone = requests_per_series(kalshi, false);
    std::map<std::string, size_t> with_fx = requests_per_series(kalshi, true);
    for (const char* series : {"KXBTCD", "KXETHD", "KXSOLD", "KXXRPD", "KXBNBD", "KXHYPED"}) {
        // 1200 s at 40 s times a jitter of 0.85 to 1.147, on passes 3 s apart: about 26 to 35.
        EXPECT_GE(alone[series], 25u) << series;
        // An FX bot's turn may hold a due bot back by a pass now and then, which over 20
        // minutes costs it at most two asks (BTC-1h: 34 alone, 32 beside the FX bots; 23 were
        // the FX bots due at every pass).
        EXPECT_GE(with_fx[series] + 2, alone[series]) << series;
    }
    // Every 30 s over 1200 s (40 asks), now and then a pass later when another bot had the turn.
    for (const char* series : {"KXEURUSD15M", "KXGBPUSD15M"}) {
        EXPECT_GE(with_fx[series], 36u) << series;
        EXPECT_LE(with_fx[series], 40u) << series;
    }
}

// Each row of the failure table, on a fresh engine.
struct FailureCase {
    const char* name;
    const char* bot;
    std::function<void(TickFixture&)> setup;
    std::string text;
    size_t requests;
    double next_check;  // of the bot after the pass at kT0; 0: left due, < 0: not checked
};

static void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

struct FailureTable : TickFixture, ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, StatusText)
{
    const FailureCase& c = GetParam();
    c.setup(*this);
    TickPass p = pass_at(kT0);
    evaluate_bots(e, p);
    EXPECT_EQ(status_of(p, c.bot).status_text, c.text);
    EXPECT_EQ(kalshi.log.requests().size(), c.requests);
    if (c.next_check == 0) {
        EXPECT_EQ(bot(c.bot).next_check, SteadyTime{});
    } else if (c.next_check > 0) {
        EXPECT_DOUBLE_EQ(bot(c.bot).next_check.seconds, c.next_check);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, FailureTable,
    ::testing::Values(
        FailureCase{"off", "BTC-15m", [](TickFixture&) {}, "off", 0, 0},
        FailureCase{"back_off_in_force", "BTC-15m",
                    [](TickFixture& f) {
                        f.bot_on("BTC-15m");
                        start_backoff(f.e, SteadyTime{kT0 - 4}, false);  // 5 s from 4 s ago
                    },
                    slow_text, 0, 0},
        FailureCase{"no_price", "BTC-15m", [](TickFixture& f) { f.bot_on("BTC-15m", 0, 0.001); }, "waiting for prices", 0, 0},
        FailureCase{"no_volatility", "BTC-15m", [](TickFixture& f) { f.bot_on("BTC-15m", 100000, 0); }, "waiting for prices", 0,
                    0},
        FailureCase{"too_many_requests", "BTC-15m",
                    [](TickFixture& f) {
                        f.bot_on("BTC-15m");
                        f.kalshi.log.add_reply(FakeKalshiMarkets::list_path, 429, "{}");
                    },
                    slow_text, 1, kT0 + 5 + 0.5},
        FailureCase{"server_error", "BTC-15m",
                    [](TickFixture& f) {
                        f.bot_on("BTC-15m");
                        f.kalshi.log.add_reply(FakeKalshiMarkets::list_path, 500, "boom");
                    },
                    "Kalshi didn't answer - retrying (HTTP 500 boom)", 1, kT0 + 3},
        FailureCase{"no_connection", "BTC-15m",
                    [](TickFixture& f) {
                        f.bot_on("BTC-15m");
                        set_kalshi_host(closed_port_url());
                    },
                    "Kalshi didn't answer - retrying (Couldn't connect to server)", 0, kT0 + 3},
        FailureCase{"only_closed_markets", "BTC-15m",
                    [](TickFixture& f) {
                        f.bot_on("BTC-15m");
                        f.kalshi.set_market(fake_market("KXBTC15M-A", "KXBTC15M", kT0 - 10, 99000, 0.88, 0.90));
                        f.kalshi.set_market(fake_market("KXBTC15M-B", "KXBTC15M", kT0, 99000, 0.88, 0.90));
                    },
                    "no open market right now", 1, kT0 + 30},  // asks again in 30 s
        FailureCase{"hourly_near_three_without_open_price", "BTC-1h",
                    [](TickFixture& f) {
                        f.bot_on("BTC-1h").rules.near3 = true;
                        f.kalshi.set_market(
                            fake_market("KXBTCD-27JAN1501-T99000", "KXBTCD", kT0 + 1800, 99000, 0.1, 0.2));
                    },
                    "waiting: no coin price for the hour's open yet", 1, -1},
        FailureCase{"no_positive_ask", "BTC-15m",
                    [](TickFixture& f) {
                        f.bot_on("BTC-15m");
                        // Spot above the strike makes YES the side, and YES has no ask.
                        f.kalshi.set_market(fake_market("KXBTC15M-A", "KXBTC15M", kT0 + 300, 99000, 0, 0));
                        FakeMarket no_strike = fake_market("KXBTC15M-B", "KXBTC15M", kT0 + 300, 0, 0.88, 0.90);
                        f.kalshi.set_market(no_strike);
                    },
                    "no prices yet", 1, -1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The "Skipped ..." lines of the activity log, oldest first.
static std::vector<std::string> skipped_lines(const Engine& e)
{
    std::vector<std::string> out;
    for (auto it = e.log.rbegin(); it != e.log.rend(); ++it)
        if (it->compare(9, 8, "Skipped ") == 0)
            out.push_back(it->substr(9));
    return out;
}

TEST_F(Discovery, HostileListingSkipsTheBadMarketsAndNeverThrows)
{
    bot_on("BTC-15m");
    // kT0 is 2027-01-15T08:00:00Z: this market closes five minutes later, and a 90c YES ask
    // against a strike 1% under the spot is bought.
    const json good = {{"ticker", "KXBTC15M-A"},
                       {"close_time", "2027-01-15T08:05:00Z"},
                       {"floor_strike", 99000},
                       {"yes_ask_dollars", "0.9000"}};
    auto with = [&good](const char* key, const json& value) {
        json m = good;
        m["ticker"] = "KXBTC15M-B";
        if (value.is_discarded())
            m.erase(key);
        else
            m[key] = value;
        return m;
    };
    const json gone = json(json::value_t::discarded);  // member left out
    const std::string buy = "BUY 2 YES @ 90c (paper)";
    const std::string no_market = "no open market right now";
    const std::string list_failed = "Kalshi didn't answer - retrying (malformed market list)";
    struct Case {
        const char* what;
        std::string body;
        std::string status;
        double next_check;  // seconds after the pass
    } cases[] = {
        {"good market", json{{"markets", {good}}}.dump(), buy, 8 * 0.898},
        {"body not JSON", "<html>busy</html>", "Kalshi didn't answer - retrying (HTTP 200 reply is not JSON: <html>busy</html>)", 3},
        {"markets an object", R"({"markets":{}})", list_failed, 3},
        {"markets a text", R"({"markets":"none"})", list_failed, 3},
        {"markets absent", R"({"cursor":""})", no_market, 30},
        {"reply an array", "[]", no_market, 30},
        {"close_time a number", json{{"markets", {with("close_time", 1800000300), good}}}.dump(), buy, 8 * 0.898},
        {"close_time null", json{{"markets", {with("close_time", nullptr), good}}}.dump(), buy, 8 * 0.898},
        {"market a number", json{{"markets", {7, good}}}.dump(), buy, 8 * 0.898},
        {"ticker a number", json{{"markets", {with("ticker", 7), good}}}.dump(), buy, 8 * 0.898},
        {"ticker null", json{{"markets", {with("ticker", nullptr)}}}.dump(), no_market, 30},
        {"ticker empty", json{{"markets", {with("ticker", "")}}}.dump(), no_market, 30},
        {"ticker absent", json{{"markets", {with("ticker", gone)}}}.dump(), no_market, 30},
        // Close times that are texts but no possible, plausible time read as no close at all.
        {"year 99999", json{{"markets", {with("close_time", "99999-01-15T08:05:00Z")}}}.dump(), no_market, 30},
        {"month 13", json{{"markets", {with("close_time", "2027-13-15T08:05:00Z")}}}.dump(), no_market, 30},
        {"seconds 1e30", json{{"markets", {with("close_time", "2027-01-15T08:05:1e30Z")}}}.dump(), no_market, 30},
        {"year 2300", json{{"markets", {with("close_time", "2300-01-15T08:05:00Z")}}}.dump(), no_market, 30},
        // Prices and strikes that are no number a market can have.
        {"ask inf", json{{"markets", {with("yes_ask_dollars", "inf")}}}.dump(), "no prices yet", 8 * 0.898},
        {"ask nan", json{{"markets", {with("yes_ask_dollars", "nan")}}}.dump(), "no prices yet", 8 * 0.898},
        {"ask above a dollar", json{{"markets", {with("yes_ask_dollars", "1.5")}}}.dump(), "no prices yet", 8 * 0.898},
        {"ask 1e999", json{{"markets", {with("yes_ask_dollars", "1e999")}}}.dump(), "no prices yet", 8 * 0.898},
        {"strike inf", json{{"markets", {with("floor_strike", "inf")}}}.dump(), "no prices yet", 8 * 0.898},
    };
    double now = kT0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kalshi.log.clear_replies();
        kalshi.log.add_reply(FakeKalshiMarkets::list_path, 200, c.body);
        bot("BTC-15m").next_check = SteadyTime{};
        TickPass p = pass_at(now);
        ASSERT_NO_THROW(evaluate_bots(e, p));
        const BotStatus& s = status_of(p, "BTC-15m");
        EXPECT_EQ(s.status_text, c.status);
        if (c.status == buy) {
            EXPECT_EQ(s.market_ticker, "KXBTC15M-A");
            ASSERT_EQ(p.buys.size(), 1u);
            EXPECT_EQ(p.buys[0].ticker, "KXBTC15M-A");
        } else {
            EXPECT_TRUE(p.buys.empty());
        }
        EXPECT_NEAR(bot("BTC-15m").next_check.seconds, now + c.next_check, 1e-6);
        now += 10;
    }
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::list_path), std::size(cases));
    // One line per malformed list or market, however often the exchange repeats it.
    EXPECT_EQ(skipped_lines(e), (std::vector<std::string>{
                                    "Skipped the KXBTC15M market list: Kalshi's reply for it was malformed.",
                                    "Skipped KXBTC15M-B: Kalshi's reply for it was malformed.",
                                    "Skipped a KXBTC15M market without a ticker: Kalshi's reply for it was malformed.",
                                }));
}

TEST(MarketShape, CloseTimesAndTickersOfAnyTypeAreReadWithoutThrowing)
{
    json markets = json::parse(R"([
        {"ticker": "A", "close_time": "2027-01-15T08:05:00Z"},
        {"ticker": "B", "close_time": 1800000300},
        {"ticker": "C", "close_time": null},
        {"ticker": "D"},
        7,
        null,
        {"ticker": 5, "close_time": "2027-01-15T08:05:00Z"},
        {"close_time": "2027-01-15T08:05:00Z"}
    ])");
    EXPECT_EQ(market_close_times(markets), (std::vector<double>{kT0 + 300, 0, 0, 0, 0, 0, kT0 + 300, kT0 + 300}));
    const bool well_formed[] = {true, false, false, true, false, false, false, false};
    for (size_t i = 0; i < markets.size(); i++)
        EXPECT_EQ(well_formed_market(markets[i]), well_formed[i]) << markets[i].dump();
}

TEST_F(Discovery, NearThreeKeepsTheStrikesNearestTheHoursOpen)
{
    // Open 964 at the start of the market's hour: 960, 970 and 950 are nearest; 980 is out.
    Bot& b = bot_on("BTC-1h", 900, 0.001);
    b.rules.near3 = true;
    double close = kT0 + 1800;
    e.candles["BTC-USD"][(int64_t)(close - 3600)] = Candle{964, 965};
    // Spot under every strike: NO is the side, and the farthest strike (980) would be safest.
    for (int strike : {950, 960, 970, 980})
        kalshi.set_market(
            fake_market("KXBTCD-27JAN1501-T" + std::to_string(strike), "KXBTCD", close, strike, 0.10, 0.12));
    TickPass p = pass_at(kT0);
    evaluate_bots(e, p);
    const BotStatus& s = status_of(p, "BTC-1h");
    EXPECT_EQ(s.market_ticker, "KXBTCD-27JAN1501-T970");
    EXPECT_EQ(s.side, "no");

    json markets = json::array();
    for (int strike : {980, 950, 960, 970})
        markets.push_back({{"floor_strike", strike}});
    std::vector<double> closes(markets.size(), close);
    EXPECT_EQ(near_three_strikes(markets, closes, close, 964), (std::vector<double>{960, 970, 950}));
    markets.push_back({{"floor_strike", 964}, {"cap_strike", 970}});  // a range market is no strike line
    markets.push_back({{"floor_strike", 963}});
    closes.assign(markets.size(), close);
    closes.back() = close + 2;  // another hour
    EXPECT_EQ(near_three_strikes(markets, closes, close, 964), (std::vector<double>{960, 970, 950}));
}

// Markets for choose_market: spot 100, volatility 0.01 and one minute left, so the strike
// 100 * exp(-z / 100) gives the safety z.
static json chooser_market(const std::string& ticker, double z, double yes_ask, double no_ask)
{
    json m = {{"ticker", ticker}, {"floor_strike", 100 * std::exp(-z / 100)}};
    if (yes_ask > 0)
        m["yes_ask_dollars"] = yes_ask;
    if (no_ask > 0)
        m["no_ask_dollars"] = no_ask;
    return m;
}

TEST(ChooseMarket, InRangeFirstThenLargestSafetyTiesKeepTheEarlier)
{
    struct Case {
        const char* what;
        json markets;
        std::string ticker;
        std::string side;
    } cases[] = {
        {"larger |z| wins, NO side", {chooser_market("A", 1.2, 0.90, 0), chooser_market("B", -1.5, 0, 0.90)}, "B", "no"},
        {"in range beats out of range",
         {chooser_market("A", 3, 0.97, 0), chooser_market("B", 0.5, 0.90, 0)},
         "B",
         "yes"},
        {"out of range never replaces in range",
         {chooser_market("A", 0.5, 0.90, 0), chooser_market("B", 3, 0.97, 0)},
         "A",
         "yes"},
        {"both out of range: larger |z|",
         {chooser_market("A", 0.5, 0.97, 0), chooser_market("B", 3, 0.98, 0)},
         "B",
         "yes"},
        {"tie keeps the earlier", {chooser_market("A", 2, 0.90, 0), chooser_market("B", 2, 0.91, 0)}, "A", "yes"},
        {"missing ask is skipped", {chooser_market("A", 2, 0.90, 0), chooser_market("B", 3, 0, 0)}, "A", "yes"},
        {"ask within 1e-9 of the range counts as in it",
         {chooser_market("A", 3, 0.97, 0), chooser_market("B", 1, 0.95 + 5e-10, 0)},
         "B",
         "yes"},
        {"no usable market", {chooser_market("A", 2, 0, 0), json{{"ticker", "B"}, {"yes_ask_dollars", 0.9}}}, "", ""},
    };
    Rules view;  // lo 0.85, hi 0.95
    for (const Case& c : cases) {
        std::vector<double> closes(c.markets.size(), kT0 + 60);
        MarketChoice got = choose_market(c.markets, closes, kT0 + 60, 100, 0.01, 1.0, view, false, {});
        EXPECT_EQ(got.found, !c.ticker.empty()) << c.what;
        EXPECT_EQ(got.ticker, c.ticker) << c.what;
        EXPECT_EQ(got.side, c.side) << c.what;
    }
}

TEST(ChooseMarket, SkipsOtherClosesRangeMarketsOfHourlySeriesAndStrikesOffTheSet)
{
    Rules view;
    double close = kT0 + 600;
    json markets = {chooser_market("LATER", 4, 0.90, 0), chooser_market("RANGE", 3.5, 0.90, 0),
                    chooser_market("NULLCAP", 3, 0.90, 0), chooser_market("PLAIN", 2, 0.90, 0)};
    markets[1]["cap_strike"] = 110;
    markets[2]["cap_strike"] = nullptr;
    std::vector<double> closes = {close + 1.5, close, close + 1, close};
    // 15-minute series: only the close matters; a cap strike is not looked at.
    EXPECT_EQ(choose_market(markets, closes, close, 100, 0.01, 1, view, false, {}).ticker, "RANGE");
    // Hourly: a market with a cap strike is a range, not a strike line.
    EXPECT_EQ(choose_market(markets, closes, close, 100, 0.01, 1, view, true, {}).ticker, "NULLCAP");
    // A near-three set limits the strikes.
    double plain = markets[3]["floor_strike"];
    EXPECT_EQ(choose_market(markets, closes, close, 100, 0.01, 1, view, true, {plain, 1.0}).ticker, "PLAIN");
}

TEST(ChooseMarket, SafetyUsesAtLeastOneMinuteAndReadsBidAndLastOfTheSide)
{
    Rules view;
    json m = chooser_market("A", -2, 0, 0.9);
    m["no_bid_dollars"] = "0.8800";
    m["yes_bid_dollars"] = "0.1000";
    m["last_price_dollars"] = "0.0000";
    m["last_price"] = 11;  // cents
    std::vector<double> closes = {kT0 + 30};
    MarketChoice got = choose_market(json::array({m}), closes, kT0 + 30, 100, 0.01, 0.5, view, false, {});
    ASSERT_TRUE(got.found);
    EXPECT_NEAR(got.z, -2, 1e-9);  // half a minute counts as one
    EXPECT_DOUBLE_EQ(got.ask, 0.9);
    EXPECT_DOUBLE_EQ(got.bid, 0.88);
    EXPECT_DOUBLE_EQ(got.last, 0.11);
    got = choose_market(json::array({m}), closes, kT0 + 30, 100, 0.01, 4, view, false, {});
    EXPECT_NEAR(got.z, -1, 1e-9);  // sqrt(4) halves it
}

TEST(NextCheck, BaseByWindowAndCloseTimesTheBotsJitter)
{
    // "bot20" hashes to 0 modulo 100 (jitter 0.85), "bot29" to 99 (1.147), "BTC-15m" to 16.
    EXPECT_DOUBLE_EQ(check_jitter("bot20"), 0.85);
    EXPECT_DOUBLE_EQ(check_jitter("bot29"), 1.147);
    EXPECT_DOUBLE_EQ(check_jitter("BTC-15m"), 0.898);

    Rules quarter = starter_rules(false);  // t0 2, t1 8
    Rules late = quarter;
    late.t0 = 5;
    Rules hourly = starter_rules(true);  // t0 5, t1 20
    Rules minute_marks = quarter;
    minute_marks.vp = 0.5;
    struct Case {
        const char* what;
        bool hourly;
        const Rules& view;
        double minutes;
        double seconds;
        double delay;
    } cases[] = {
        {"15m in window at 9.4 min", false, quarter, 9.4, 564, 8 * 0.85},
        {"15m out of window at 9.6 min", false, quarter, 9.6, 576, 22 * 0.85},
        {"15m near the close, before t0", false, late, 1.1, 66, 8 * 0.85},
        {"hourly in window", true, hourly, 21.4, 1284, 10 * 0.85},
        {"hourly out of window", true, hourly, 21.6, 1296, 40 * 0.85},
        {"minute marks: 2 s before the next whole minute", false, minute_marks, 125 / 60.0, 125, 3},
        {"minute marks: the ordinary delay when sooner", false, minute_marks, 62.4 / 60, 62.4, 8 * 0.85},
        {"minute marks only count in the window", false, minute_marks, 12, 720, 22 * 0.85},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(next_check_delay("bot20", c.hourly, c.view, c.minutes, c.seconds), c.delay, 1e-9) << c.what;
}
