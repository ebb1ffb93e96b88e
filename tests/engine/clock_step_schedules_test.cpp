// The engine's schedules while the machine's clock is stepped (NTP, a resumed laptop, the
// user): set back, set forward, or set back and put right a few seconds later. Every wait is
// timed on the steady clock, so it counts real time whatever the wall clock does: a clock set
// back would otherwise keep a bot from checking a market, reading a price or looking at a bid
// for the whole step, and one set forward would end the waits at once. Each wait starts at the
// first pass; its thing must happen no sooner than the wait's own length of real time after it,
// no later than one pass on, and at the same pass as with the clock left alone.
#include "engine/bets.h"
#include "engine/market_discovery.h"
#include "engine/price_feeds.h"
#include "engine/resting_bids.h"
#include "engine/settlement.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/engine/tick_fixture.h"
#include "tests/support/fake_coinbase.h"
#include "tests/support/fake_kraken.h"
#include "tests/support/two_clocks.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string ticker = "KXBTC15M-27JAN150815-15";
const std::string trades_path = std::string(FakeKalshiMarkets::list_path) + "/trades";

struct Schedules;

// One wait: `start` is the pass that starts it, `pass` a later pass, true when the waited-for
// thing happened in it.
struct Wait {
    const char* name;
    double length;  // seconds of real time
    std::function<void(Schedules&, const Moment& now)> start;
    std::function<bool(Schedules&, const Moment& now)> pass;
};

void PrintTo(const Wait& w, std::ostream* os)
{
    *os << w.name;
}

// Kalshi (market routes and account), Coinbase and Kraken on loopback, and an engine made
// afresh for each run of a row.
struct Schedules : RealMoneyFixture, ::testing::WithParamInterface<Wait> {
    FakeCoinbase coinbase;
    FakeKraken kraken;
    std::unique_ptr<Engine> e;
    std::string saved_coinbase = coinbase_base_url;
    std::string saved_kraken = kraken_base_url;

    void SetUp() override
    {
        RealMoneyFixture::SetUp();
        coinbase_base_url = coinbase.url();
        kraken_base_url = kraken.url();
    }

    void TearDown() override
    {
        coinbase_base_url = saved_coinbase;
        kraken_base_url = saved_kraken;
        kraken_ticker_times.clear();
    }

    // A new engine, and a new run of the feeds, for the next clock of a row.
    void fresh()
    {
        e = std::make_unique<Engine>();
        kraken_ticker_times.clear();
        kalshi.markets.log.clear_replies();
    }

    // Turns the bots on, with a price and a volatility for their feeds.
    void bots_on(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            Bot* b = engine_bot(*e, name);
            ASSERT_NE(b, nullptr) << name;
            b->on = true;
            e->spot_price[b->price_source] = 100000;
            e->volatility[b->price_source] = 0.001;
        }
    }

    // A trading pass's market checks at now; true when a market request went out.
    bool market_pass(const Moment& now)
    {
        size_t before = kalshi.markets.log.count(FakeKalshiMarkets::list_path);
        TickPass p;
        p.now = now;
        p.today = "2027-01-15";
        snapshot_bots(*e, p);
        evaluate_bots(*e, p);
        return kalshi.markets.log.count(FakeKalshiMarkets::list_path) > before;
    }

    // True when BTC-15m buys at now.
    bool entry_pass(const Moment& now) { return !yes_at_90c_entry(*e, ticker, now).buys.empty(); }

    // A paper bid of BTC-15m resting rest_s from now.
    void place_paper_bid(const Moment& now, double rest_s)
    {
        QueuedBid q;
        q.bot = "BTC-15m";
        q.ticker = ticker;
        q.side = "yes";
        q.price = 0.88;
        q.close_ts = now.wall + 600;
        q.count = 2;
        q.rest_s = rest_s;
        place_bids(*e, now, nullptr, {q});
        ASSERT_EQ(e->resting_bids.size(), 1u);
    }

    size_t balance_reads() { return kalshi_requests_to(kalshi.exchange, balance_path).size(); }

    // The engine's bots with the named one on, as the pass hands them to the feeds.
    std::vector<Bot> feed_bots(const char* name)
    {
        std::vector<Bot> bots = e->bots;
        for (Bot& b : bots)
            b.on = b.name == name;
        return bots;
    }

    // Whether the pass sent a request to the fake's path.
    static bool asked(RequestLog& log, const std::string& path, const std::function<void()>& pass)
    {
        size_t before = log.count(path);
        pass();
        return log.count(path) > before;
    }
};

// 30 one-minute Coinbase candles alternating 100 and 110: a volatility comes of them.
std::vector<CoinbaseCandle> coinbase_candles()
{
    std::vector<CoinbaseCandle> rows;
    for (int k = 0; k < 30; k++)
        rows.push_back({(int64_t)kT0 - 60 * k, 100, k % 2 ? 110.0 : 100.0});
    return rows;
}

// The first pass, whose market closes and candle times count from kT0; its steady clock reads
// another number, so a wall time taken for a steady one shows.
const Moment first_pass{kT0, SteadyTime{1000}};

// The pass (1, 2, ...) at which the row's thing happened with the wall clock on the course, the
// wait started at pass 0; 0 when it never did within its length and 240 s more.
int happens_at_pass(Schedules& f, const Wait& w, const WallCourse& course)
{
    f.fresh();
    w.start(f, pass_moment(first_pass, course, 0));
    if (::testing::Test::HasFatalFailure())
        return 0;
    for (int k = 1; pass_seconds * k <= w.length + 240; k++)
        if (w.pass(f, pass_moment(first_pass, course, k)))
            return k;
    return 0;
}

}  // namespace

TEST_P(Schedules, AWaitLastsItsOwnLengthOfRealTimeWhateverTheWallClockDoes)
{
    const Wait& w = GetParam();
    int unchanged = happens_at_pass(*this, w, wall_courses[0]);
    for (const WallCourse& course : wall_courses) {
        SCOPED_TRACE(course.name);
        int k = happens_at_pass(*this, w, course);
        ASSERT_GT(k, 0) << "never happened within " << w.length + 240 << " s";
        // Real time since the wait began; a strict condition ("more than 60 s") may let a pass
        // landing on the length go by, never a second one.
        double waited = pass_seconds * k;
        EXPECT_GE(waited, w.length) << "happened before its wait was over";
        EXPECT_LE(waited, w.length + pass_seconds) << "waited more than its length";
        EXPECT_EQ(k, unchanged) << "not at the pass it comes at with the clock left alone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ClockStep, Schedules,
    ::testing::Values(
        Wait{"market_check_after_a_failed_request", 3,
             [](Schedules& f, const Moment& now) {
                 f.bots_on({"BTC-15m"});
                 f.kalshi.markets.log.add_reply(FakeKalshiMarkets::list_path, 500, "boom", 1);
                 ASSERT_TRUE(f.market_pass(now));
             },
             [](Schedules& f, const Moment& now) { return f.market_pass(now); }},
        // 15 minutes before the close, outside its buying window: 22 s times the bot's jitter.
        Wait{"market_check_after_a_successful_one", 22 * check_jitter("BTC-15m"),
             [](Schedules& f, const Moment& now) {
                 f.bots_on({"BTC-15m"});
                 f.kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", kT0 + 900, 99000, 0.88, 0.90));
                 ASSERT_TRUE(f.market_pass(now));
             },
             [](Schedules& f, const Moment& now) { return f.market_pass(now); }},
        // One bot's 429 holds back the other, which is due all along.
        Wait{"back_off_after_too_many_requests", 5,
             [](Schedules& f, const Moment& now) {
                 f.bots_on({"BTC-15m", "ETH-15m"});
                 f.kalshi.markets.log.add_reply(FakeKalshiMarkets::list_path, 429, "{}", 1);
                 ASSERT_TRUE(f.market_pass(now));
                 ASSERT_GT(f.e->rate_limited_until, now.steady);
             },
             [](Schedules& f, const Moment& now) { return f.market_pass(now); }},
        // The other bot waits its turn only for the pause after this bot's request.
        Wait{"pause_between_market_requests", 0.45,
             [](Schedules& f, const Moment& now) {
                 f.bots_on({"BTC-15m", "ETH-15m"});
                 ASSERT_TRUE(f.market_pass(now));
             },
             [](Schedules& f, const Moment& now) { return f.market_pass(now); }},
        Wait{"sixty_seconds_between_bets_of_a_window", 60,
             [](Schedules& f, const Moment& now) {
                 engine_bot(*f.e, "BTC-15m")->rules.max_per_window = 2;
                 std::lock_guard<std::mutex> lock(f.e->mutex);
                 record_window_bet(*f.e, "BTC-15m", ticker, "yes", false, now.steady);
             },
             [](Schedules& f, const Moment& now) { return f.entry_pass(now); }},
        Wait{"paper_bid_looked_at_every_five_seconds", 5,
             [](Schedules& f, const Moment& now) { f.place_paper_bid(now, 60); },
             [](Schedules& f, const Moment& now) {
                 return Schedules::asked(f.kalshi.markets.log, trades_path,
                                         [&] { check_resting_bids(*f.e, now, nullptr, "2027-01-15"); });
             }},
        // Nobody sells under it: it ends unfilled at its rest end.
        Wait{"paper_bid_rest_end", 30, [](Schedules& f, const Moment& now) { f.place_paper_bid(now, 30); },
             [](Schedules& f, const Moment& now) {
                 check_resting_bids(*f.e, now, nullptr, "2027-01-15");
                 return f.e->resting_bids.empty();
             }},
        // A read each minute, after the first one.
        Wait{"kalshi_balance_read", 60,
             [](Schedules& f, const Moment& now) {
                 size_t before = f.balance_reads();
                 refresh_balance(*f.e, now.steady, f.client);
                 ASSERT_EQ(f.balance_reads(), before + 1);
             },
             [](Schedules& f, const Moment& now) {
                 size_t before = f.balance_reads();
                 refresh_balance(*f.e, now.steady, f.client);
                 return f.balance_reads() > before;
             }},
        Wait{"kraken_ticker", 6,
             [](Schedules& f, const Moment& now) {
                 f.kraken.set_price("EURUSD", 1.08);
                 refresh_feeds(*f.e, f.feed_bots("EURUSD-15m"), now);
                 ASSERT_EQ(f.e->spot_price["KRAKEN:EURUSD:ZEURZUSD"], 1.08);
             },
             [](Schedules& f, const Moment& now) {
                 return Schedules::asked(f.kraken.log, "/0/public/Ticker",
                                         [&] { refresh_feeds(*f.e, f.feed_bots("EURUSD-15m"), now); });
             }},
        Wait{"coinbase_candles_once_a_minute", 60,
             [](Schedules& f, const Moment& now) {
                 f.coinbase.set_price("BTC-USD", 100000);
                 f.coinbase.set_candles("BTC-USD", coinbase_candles());
                 refresh_feeds(*f.e, f.feed_bots("BTC-15m"), now);
                 ASSERT_EQ(f.e->volatility_time["BTC-USD"], now.steady);
             },
             [](Schedules& f, const Moment& now) {
                 return Schedules::asked(f.coinbase.log, "/products/BTC-USD/candles",
                                         [&] { refresh_feeds(*f.e, f.feed_bots("BTC-15m"), now); });
             }}),
    [](const ::testing::TestParamInfo<Wait>& info) { return std::string(info.param.name); });
