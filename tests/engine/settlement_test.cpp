/*
 * Tests the settlement side of the engine: finding positions whose market closed long enough ago,
 * asking Kalshi once per ticker for each market's result, and booking wins and losses into trades,
 * cash, log lines and forgotten bet windows. They also cover publish_statuses, which rebuilds each
 * bot's counters from trades and open positions and saves state only when it is marked dirty. The
 * last test covers refresh_balance, which reads the real balance on request or after a minute.
 * Network tests go through shared fakes that record every request, so each case either starts a
 * fresh Engine or clears the fake's canned replies.
 */
#include "engine/settlement.h"

#include "common/files.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/engine/tick_fixture.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

// The fixed day every trade is booked under; trades dated another day count only toward all-time
// totals, never toward today's.
static const std::string today = "2027-01-15";

// Builds a position whose market closed 60 s before kT0, so it is already past the 30 s settlement
// wait; live false makes it a paper position.
static Position closed_position(const std::string& bot, const std::string& ticker, const std::string& side,
                                int32_t count, double price, double fee, bool live = false)
{
    Position p;
    p.bot = bot;
    p.ticker = ticker;
    p.side = side;
    p.count = count;
    p.price = price;
    p.fee = fee;
    p.close_ts = kT0 - 60;
    p.opened = kT0 - 400;
    p.live = live;
    return p;
}

using Settlement = TickFixture;

// An empty result gives a market that is closed but not yet settled, which the engine must leave
// open and ask about again on a later pass.
static FakeMarket settled(const std::string& ticker, const std::string& result)
{
    FakeMarket m;
    m.ticker = ticker;
    m.series = "KXBTC15M";
    m.close_ts = kT0 - 60;
    m.status = result.empty() ? "closed" : "settled";
    m.result = result;
    return m;
}

// At kT0 exactly 30 s have passed and nothing is due; half a second later the position is due, so
// the wait is strictly more than 30 s.
TEST(SettlementDue, ThirtySecondsAfterTheClose)
{
    Engine e;
    Position p = closed_position("BTC-15m", "T", "yes", 1, 0.9, 0.01);
    p.close_ts = kT0 - 30;
    e.positions.push_back(p);
    EXPECT_TRUE(due_positions(e, kT0).empty());
    EXPECT_EQ(due_positions(e, kT0 + 0.5).size(), 1u);
}

// Ten contracts at 0.93 cost 9.30, plus the 0.05 fee that is 9.35; a win pays 10 × $1, so pnl = 10
// − 9.35 = +0.65 and cash gets 10, while a loss gives −9.35 and credits nothing.
TEST_F(Settlement, PaperWinOrLossAfterFees)
{
    struct Case {
        std::string result;
        const char* word;
        double pnl;   // 10 contracts at 0.93 with 0.05 fee
        double cash;  // credited
        const char* log;
    } cases[] = {
        {"yes", "WIN", 0.65, 10, "BTC-15m: paper WIN KXBTC15M-27JAN150800-00 +0.65"},
        {"no", "LOSS", -9.35, 0, "BTC-15m: paper LOSS KXBTC15M-27JAN150800-00 -9.35"},
    };
    for (const Case& c : cases) {
        Engine e;
        e.paper_cash = 40;
        e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-27JAN150800-00", "yes", 10, 0.93, 0.05));
        kalshi.set_market(settled("KXBTC15M-27JAN150800-00", c.result));
        settle_positions(e, at(kT0), today);
        ASSERT_EQ(e.trades.size(), 1u) << c.result;
        const Trade& t = e.trades[0];
        EXPECT_EQ(t.result, c.word);
        EXPECT_EQ(t.bot, "BTC-15m");
        EXPECT_EQ(t.ticker, "KXBTC15M-27JAN150800-00");
        EXPECT_EQ(t.side, "yes");
        EXPECT_EQ(t.day, today);
        EXPECT_EQ(t.count, 10);
        EXPECT_DOUBLE_EQ(t.price, 0.93);
        EXPECT_DOUBLE_EQ(t.fee, 0.05);
        EXPECT_NEAR(t.pnl, c.pnl, 1e-9);
        EXPECT_DOUBLE_EQ(t.ts, kT0);
        EXPECT_FALSE(t.live);
        // Paper cash 40 becomes 50 on the win and stays 40 on the loss.
        EXPECT_DOUBLE_EQ(e.paper_cash, 40 + c.cash);
        // Real cash keeps its unknown value of −1 because a paper trade never touches it.
        EXPECT_DOUBLE_EQ(e.real_cash, -1);
        EXPECT_TRUE(e.positions.empty());
        EXPECT_TRUE(e.dirty);
        // substr(9) drops the first nine characters of the log line so that only the message is
        // compared.
        EXPECT_EQ(e.log.front().substr(9), c.log);
    }
}

// NO side, 3 contracts at 0.90 plus 0.03 fee cost 2.73; the payout of 3 gives pnl +0.27 and real
// cash 20 + 3 = 23, while paper cash keeps the fixture's 100.
TEST_F(Settlement, RealWinCreditsRealCash)
{
    e.real_cash = 20;
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "no", 3, 0.90, 0.03, true));
    kalshi.set_market(settled("KXBTC15M-A", "no"));
    settle_positions(e, at(kT0), today);
    ASSERT_EQ(e.trades.size(), 1u);
    EXPECT_TRUE(e.trades[0].live);
    EXPECT_DOUBLE_EQ(e.real_cash, 23);
    EXPECT_DOUBLE_EQ(e.paper_cash, 100);
    EXPECT_EQ(e.log.front().substr(9), "BTC-15m: REAL WIN KXBTC15M-A +0.27");
}

TEST_F(Settlement, RealWinBeforeAnyBalanceReadLeavesTheBalanceUnknown)
{
    // -1 + 2 would show a made-up $1.00 balance.
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "yes", 2, 0.90, 0.02, true));
    // real_cash is still −1 here, the marker for a balance never read, so the payout must not be
    // added to it.
    kalshi.set_market(settled("KXBTC15M-A", "yes"));
    settle_positions(e, at(kT0), today);
    ASSERT_EQ(e.trades.size(), 1u);
    EXPECT_DOUBLE_EQ(e.real_cash, -1);
}

TEST_F(Settlement, WaitsForTheResultAndAsksEachTickerOnceItAnswered)
{
    // A is closed without a result. B settles YES and holds two positions, an ETH-15m YES that
    // wins and a BTC-15m NO that loses.
    kalshi.set_market(settled("KXBTC15M-A", ""));
    kalshi.set_market(settled("KXBTC15M-B", "yes"));
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "yes", 1, 0.9, 0.01));
    e.positions.push_back(closed_position("ETH-15m", "KXBTC15M-B", "yes", 1, 0.9, 0.01));
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-B", "no", 2, 0.9, 0.01));

    settle_positions(e, at(kT0), today);
    // Each ticker is requested once per pass, however many positions share it.
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::market_path("KXBTC15M-A")), 1u);
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::market_path("KXBTC15M-B")), 1u);
    ASSERT_EQ(e.trades.size(), 2u);
    EXPECT_EQ(e.trades[0].result, "WIN");
    EXPECT_EQ(e.trades[1].result, "LOSS");
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_EQ(e.positions[0].ticker, "KXBTC15M-A");

    // Still no result: asked again on the next pass.
    settle_positions(e, at(kT0 + 3), today);
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::market_path("KXBTC15M-A")), 2u);
    EXPECT_EQ(e.positions.size(), 1u);
    kalshi.set_result("KXBTC15M-A", "no");
    settle_positions(e, at(kT0 + 6), today);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_EQ(e.trades.size(), 3u);
}

// A 429 on A makes the rate limit run to kT0 + 40 using the old back-off and raises the back-off
// from 40 to 60. The pass then stops, so B is never asked and both positions stay.
TEST_F(Settlement, TooManyRequestsLengthensTheBackOffAndEndsThePassRequests)
{
    e.backoff_seconds = 40;
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "yes", 1, 0.9, 0.01));
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-B", "yes", 1, 0.9, 0.01));
    kalshi.log.add_reply(FakeKalshiMarkets::market_path("KXBTC15M-A"), 429, "{}");
    settle_positions(e, at(kT0), today);
    EXPECT_EQ(kalshi.log.requests().size(), 1u);
    EXPECT_DOUBLE_EQ(e.rate_limited_until.seconds, kT0 + 40);
    EXPECT_DOUBLE_EQ(e.backoff_seconds, 60);
    EXPECT_EQ(e.positions.size(), 2u);
}

// A 503 on A sets no rate limit, so B is still asked and settles, and only A's position remains.
TEST_F(Settlement, OtherFailuresMoveOnToTheNextMarket)
{
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "yes", 1, 0.9, 0.01));
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-B", "yes", 1, 0.9, 0.01));
    kalshi.log.add_reply(FakeKalshiMarkets::market_path("KXBTC15M-A"), 503, "busy");
    kalshi.set_market(settled("KXBTC15M-B", "yes"));
    settle_positions(e, at(kT0), today);
    EXPECT_EQ(kalshi.log.requests().size(), 2u);
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_EQ(e.positions[0].ticker, "KXBTC15M-A");
    EXPECT_EQ(e.rate_limited_until, SteadyTime{});
}

// Space, slash and question mark are percent-encoded while the dots stay, so the ticker stays one
// path segment under /markets/ and cannot reach another route.
TEST_F(Settlement, TickerIsEncodedIntoThePath)
{
    e.positions.push_back(closed_position("BTC-15m", "A B/../portfolio?x", "yes", 1, 0.9, 0.01));
    FakeMarket m = settled("A B/../portfolio?x", "yes");
    kalshi.set_market(m);
    settle_positions(e, at(kT0), today);
    auto seen = kalshi.log.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/trade-api/v2/markets/A%20B%2F..%2Fportfolio%3Fx");
    EXPECT_EQ(e.trades.size(), 1u);
}

// Each body is served for A on two passes. A malformed body must be logged once in total, not once
// per pass, while "not json", a missing result and an empty result are not logged. In every case B
// still settles and A stays open.
TEST_F(Settlement, HostileReplyLeavesItsMarketOpenAndTheOthersSettle)
{
    struct Case {
        const char* body;
        bool logged;  // a malformed reply is logged (once per ticker); a failed one is not
    } cases[] = {
        {"not json", false},
        {R"({"result":"yes"})", true},
        {R"({"market":[]})", true},
        {R"({"market":null})", true},
        {R"({"market":{"result":5}})", true},
        {R"({"market":{"result":null}})", true},
        {R"({"market":{"result":["yes"]}})", true},
        {"[]", true},
        {"7", true},
        {R"({"market":{"status":"closed"}})", false},  // no result yet
        {R"({"market":{"result":""}})", false},
    };
    for (const Case& c : cases) {
        Engine fresh;
        fresh.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "yes", 1, 0.9, 0.01));
        fresh.positions.push_back(closed_position("BTC-15m", "KXBTC15M-B", "yes", 1, 0.9, 0.01));
        kalshi.set_market(settled("KXBTC15M-B", "yes"));
        // The kalshi fake is shared across cases, so A's canned reply from the previous case is
        // cleared first.
        kalshi.log.clear_replies();
        kalshi.log.add_reply(FakeKalshiMarkets::market_path("KXBTC15M-A"), 200, c.body);
        for (int pass = 0; pass < 2; pass++)
            ASSERT_NO_THROW(settle_positions(fresh, at(kT0 + pass), today)) << c.body;
        ASSERT_EQ(fresh.positions.size(), 1u) << c.body;
        EXPECT_EQ(fresh.positions[0].ticker, "KXBTC15M-A") << c.body;
        ASSERT_EQ(fresh.trades.size(), 1u) << c.body;
        EXPECT_EQ(fresh.trades[0].ticker, "KXBTC15M-B") << c.body;
        size_t skipped = std::count_if(fresh.log.begin(), fresh.log.end(), [](const std::string& line) {
            return line.substr(9) == "Skipped KXBTC15M-A: Kalshi's reply for it was malformed.";
        });
        EXPECT_EQ(skipped, c.logged ? 1u : 0u) << c.body;
    }
    // market_result returns "" when there is no result yet and the string when one is set; a null
    // result gives nullopt, which the pass treats as malformed.
    EXPECT_EQ(market_result(json::parse(R"({"market":{"status":"closed"}})")), "");
    EXPECT_EQ(market_result(json::parse(R"({"market":{"result":"no"}})")), "no");
    EXPECT_EQ(market_result(json::parse(R"({"market":{"result":null}})")), std::nullopt);
}

TEST(SettlementWindows, ForgetsAWindowOnceATickerSettledAndNothingIsOpenInIt)
{
    Engine e;
    // Records a bet as the buy path leaves it: an entry under the window, plus a first side and a
    // last buy time keyed "bot|window".
    auto bet = [&e](const std::string& bot, const std::string& window, const std::string& side) {
        engine_bot(e, bot)->entries[window] = 1;
        e.first_side[bot + "|" + window] = side;
        e.last_buy_time[bot + "|" + window] = SteadyTime{kT0 - 500};
    };
    bet("BTC-15m", "KXBTC15M-A", "yes");
    // The hour window KXBTCD-27JAN1509 covers two strike tickers, T99000 and T99250.
    bet("BTC-1h", "KXBTCD-27JAN1509", "no");   // two strikes of one hour
    bet("ETH-15m", "KXETH15M-UNFILLED", "yes"); // a real order that never filled
    e.positions.push_back(closed_position("BTC-15m", "KXBTC15M-A", "yes", 1, 0.9, 0.01));
    e.positions.push_back(closed_position("BTC-1h", "KXBTCD-27JAN1509-T99000", "no", 1, 0.9, 0.01));
    e.positions.push_back(closed_position("BTC-1h", "KXBTCD-27JAN1509-T99250", "no", 1, 0.9, 0.01));

    // book_settlements takes results as ticker/side pairs directly, so no request is made.
    book_settlements(e, kT0, today, {{"KXBTC15M-A", "yes"}, {"KXBTCD-27JAN1509-T99000", "no"}});
    // The 15-minute ticker is its own window; once it settles with nothing else open in it, its
    // entry, first side and last buy time are all dropped.
    EXPECT_TRUE(engine_bot(e, "BTC-15m")->entries.empty());
    EXPECT_FALSE(e.first_side.count("BTC-15m|KXBTC15M-A"));
    EXPECT_FALSE(e.last_buy_time.count("BTC-15m|KXBTC15M-A"));
    // One strike of the hour is still open: the hour's window stays.
    EXPECT_EQ(engine_bot(e, "BTC-1h")->entries.count("KXBTCD-27JAN1509"), 1u);
    EXPECT_EQ(e.first_side.at("BTC-1h|KXBTCD-27JAN1509"), "no");

    // Settling the second strike leaves nothing open in the hour, so its window is forgotten too.
    book_settlements(e, kT0 + 3, today, {{"KXBTCD-27JAN1509-T99250", "yes"}});
    EXPECT_TRUE(engine_bot(e, "BTC-1h")->entries.empty());
    EXPECT_FALSE(e.first_side.count("BTC-1h|KXBTCD-27JAN1509"));
    EXPECT_FALSE(e.last_buy_time.count("BTC-1h|KXBTCD-27JAN1509"));
    // No ticker of it ever settles.
    EXPECT_EQ(engine_bot(e, "ETH-15m")->entries.count("KXETH15M-UNFILLED"), 1u);
    // Three trades in all: the 15-minute one and both strikes of the hour.
    EXPECT_EQ(e.trades.size(), 3u);
}

// Fills only the fields the status counters read; count, price and fee stay at their defaults.
static Trade trade(const std::string& bot, const std::string& result, double pnl, bool live, const std::string& day)
{
    Trade t;
    t.bot = bot;
    t.result = result;
    t.pnl = pnl;
    t.live = live;
    t.day = day;
    return t;
}

// The BTC-15m real trades are WIN 0.16 today, LOSS −1.84 yesterday and STOP −0.74 today. That
// gives 1 win, 2 losses, all-time −2.42 and today −0.58. Paper today is 0.5, since the −2 is
// yesterday's, and ETH's trade counts for none of these.
TEST(PublishStatuses, CountersFromTradesAndPositionsSwitchesAsTheyAreNow)
{
    Engine e;
    e.trades = {trade("BTC-15m", "WIN", 0.16, true, today),        trade("BTC-15m", "LOSS", -1.84, true, "2027-01-14"),
                trade("BTC-15m", "STOP", -0.74, true, today),      trade("BTC-15m", "WIN", 0.5, false, today),
                trade("BTC-15m", "LOSS", -2, false, "2027-01-14"), trade("ETH-15m", "WIN", 3, true, today)};
    e.positions.push_back(closed_position("BTC-15m", "A", "yes", 1, 0.9, 0.01, true));
    e.positions.push_back(closed_position("BTC-15m", "B", "yes", 1, 0.9, 0.01, false));
    e.positions.push_back(closed_position("ETH-15m", "C", "yes", 1, 0.9, 0.01));
    Bot& b = *engine_bot(e, "BTC-15m");
    b.on = true;  // switched on by the user while the pass ran
    b.rules.stake = 7;

    BotStatus t;
    // Copies the bot's series fields into the status, then fills the text and ticker the pass
    // would have produced.
    static_cast<SeriesInfo&>(t) = b;
    t.status_text = "BUY 2 YES @ 90c (paper)";
    t.market_ticker = "KXBTC15M-A";
    BotStatus unknown;
    unknown.name = "OLD-15m";
    std::vector<BotStatus> statuses = {t, unknown};
    publish_statuses(e, statuses, today);

    const BotStatus& s = b.status;
    EXPECT_TRUE(s.on);
    EXPECT_FALSE(s.live);
    EXPECT_DOUBLE_EQ(s.rules.stake, 7);
    EXPECT_EQ(s.status_text, "BUY 2 YES @ 90c (paper)");
    EXPECT_EQ(s.market_ticker, "KXBTC15M-A");
    EXPECT_EQ(s.real_wins, 1u);
    EXPECT_EQ(s.real_losses, 2u);  // LOSS and STOP
    EXPECT_NEAR(s.real_pnl, 0.16 - 1.84 - 0.74, 1e-9);
    EXPECT_NEAR(s.today_real_pnl, 0.16 - 0.74, 1e-9);
    EXPECT_NEAR(s.today_paper_pnl, 0.5, 1e-9);
    // Both BTC-15m positions count, the live one and the paper one; ETH's does not.
    EXPECT_EQ(s.open_count, 2);
    // Bots without a status of this pass keep theirs.
    EXPECT_TRUE(engine_bot(e, "ETH-15m")->status.status_text.empty());
}

// The flag set by the pass survives only while today's real losses reach −10; yesterday's loss and
// −9.99 today clear it.
TEST(PublishStatuses, DailyStopFlagLastsWhileTheStopApplies)
{
    struct Case {
        const char* what;
        std::vector<Trade> trades;
        bool kept;
    } cases[] = {
        {"today's real loss at the stop", {trade("BTC-15m", "LOSS", -10, true, today)}, true},
        // -0.01 - 8.04 - 1.95 is -9.999999999999998 in doubles
        {"cents that sum to the stop",
         {trade("BTC-15m", "LOSS", -0.01, true, today), trade("BTC-15m", "LOSS", -8.04, true, today),
          trade("BTC-15m", "LOSS", -1.95, true, today)},
         true},
        {"a new day", {trade("BTC-15m", "LOSS", -10, true, "2027-01-14")}, false},
        {"under the stop", {trade("BTC-15m", "LOSS", -9.99, true, today)}, false},
    };
    for (const Case& c : cases) {
        Engine e;
        e.trades = c.trades;
        BotStatus t;
        t.name = "BTC-15m";
        t.daily_stop_hit = true;
        std::vector<BotStatus> statuses = {t};
        publish_statuses(e, statuses, today);
        EXPECT_EQ(engine_bot(e, "BTC-15m")->status.daily_stop_hit, c.kept) << c.what;
    }
}

// With dirty false nothing is written; once dirty is set, the state file appears with the new
// paper cash and the flag is cleared.
TEST(PublishStatuses, SavesOnlyWhenTheStateChanged)
{
    TempDir dir;
    // The state file is written under data/ in the current directory, so that directory must exist
    // first.
    std::filesystem::create_directories("data");
    Engine e;
    std::vector<BotStatus> none;
    publish_statuses(e, none, today);
    EXPECT_FALSE(std::filesystem::exists("data/bot_state.json"));

    e.paper_cash = 77;
    e.dirty = true;
    publish_statuses(e, none, today);
    EXPECT_FALSE(e.dirty);
    EXPECT_EQ(json::parse(read_file("data/bot_state.json"))["paper_cash"], 77.0);
}

using BalanceRefresh = RealMoneyFixture;

// Reads happen when asked for, when never read, or when more than 60 s have passed; exactly 60 s
// does not trigger a read. A failed read or a missing client leaves the estimate of 5.
TEST_F(BalanceRefresh, ReadsTheTotalWhenAskedOrAfterAMinute)
{
    struct Case {
        const char* what;
        bool wanted;
        double last;           // seconds before now; -1: never read
        bool with_client;
        int refusal;           // status of the balance reply; 0: the fake's own
        bool asks;
        double cash;           // Engine::real_cash afterwards
    } cases[] = {
        {"asked for", true, 10, true, 0, true, 42.50},
        {"never read", false, -1, true, 0, true, 42.50},
        {"a minute and a half-second", false, 60.5, true, 0, true, 42.50},
        {"exactly a minute", false, 60, true, 0, false, 5},
        {"read fails: the estimate stays", true, 10, true, 500, true, 5},
        {"no client: the request is dropped", true, 10, false, 0, false, 5},
    };
    // Cash in two pots: the refresh takes all of it, not only the trading pot's.
    with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 100000, true}, {1, 325000, false}}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        with_exchange([&](FakeKalshiExchange& k) {
            k.canned.clear();
            if (c.refusal)
                k.canned["GET " + balance_path] = {c.refusal, "{}"};
        });
        Engine e;
        e.real_cash = 5;
        e.balance_refresh_wanted = c.wanted;
        // A negative last maps to a default SteadyTime, which means the balance was never read.
        e.last_balance_time = c.last < 0 ? SteadyTime{} : SteadyTime{kT0 - c.last};
        // The exchange fake is shared across cases, so only the requests added during this case
        // are counted.
        size_t before = kalshi_requests_to(kalshi.exchange, balance_path).size();
        refresh_balance(e, SteadyTime{kT0}, c.with_client ? client : nullptr);
        EXPECT_EQ(kalshi_requests_to(kalshi.exchange, balance_path).size(), before + (c.asks ? 1 : 0));
        EXPECT_DOUBLE_EQ(e.real_cash, c.cash);
        // The request flag is cleared in every case, even when there is no client or the read
        // fails.
        EXPECT_FALSE(e.balance_refresh_wanted);
        // A failed read waits a minute like a good one.
        if (c.asks) {
            EXPECT_DOUBLE_EQ(e.last_balance_time.seconds, kT0);
        }
    }
}
