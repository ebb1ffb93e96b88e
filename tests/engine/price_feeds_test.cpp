/*
 * Tests refresh_feeds, which makes one pass over the price feeds of the bots switched on and asks
 * Coinbase or Kraken for a spot price and one-minute candles. From those it fills the engine's
 * price, candles, volatility, volatility time and regime ratio. For bots on Dev rules in
 * minute-mark mode it also backfills a 25-hour minute history. The fixture points both global base
 * URLs at fake servers and restores them afterwards, and `refresh` runs a pass at a chosen steady
 * time. The cases check how often requests may be made, how many rows a volatility needs, and that
 * bad replies leave earlier values in place while the pass moves on to the next feed.
 */
#include "engine/price_feeds.h"

#include "common/build_settings.h"
#include "tests/support/two_clocks.h"
#include "tests/support/fake_coinbase.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kraken.h"

#include <cmath>
#include <functional>
#include <limits>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

using nlohmann::json;

namespace {

// The pass time of the first pass; it lies inside the minute that starts at kMinuteNow.
constexpr double kNow = 1700000000.7;
// kNow lies 20.7 s after this minute's start, so the candle stamped kMinuteNow is the current
// minute's.
constexpr int64_t kMinuteNow = 1699999980;  // 2023-11-14T22:13:00Z
// Log returns of a 10% and a 20% move: the size of every step between closes that alternate
// 100/110 or 100/120.
const double x = std::log(1.1);
const double y = std::log(1.2);

// The key under which the engine's maps hold the EURUSD Kraken feed; the GBPUSD test reads its key
// in the same form.
const char* const kEur = "KRAKEN:EURUSD:ZEURZUSD";

// One-minute candles going back from kMinuteNow: index 0 is the newest minute.
std::vector<CoinbaseCandle> minutes_back(int count, const std::function<double(int)>& close_at)
{
    // Each candle opens 0.5 below its close, and times step back 60 s: k = 0 is kMinuteNow with
    // open 99.5 and close 100, and k = 1 is kMinuteNow - 60.
    std::vector<CoinbaseCandle> rows;
    for (int k = 0; k < count; k++)
        rows.push_back({kMinuteNow - 60 * k, close_at(k) - 0.5, close_at(k)});
    return rows;
}

// Closes alternating 100 (newest) and `high`.
std::function<double(int)> alternating(double high)
{
    // Odd k gives `high`, so the newest candle (k = 0) always closes at 100 and the next one at
    // `high`.
    return [high](int k) { return k % 2 ? high : 100.0; };
}

// The Coinbase reply rows of those candles, newest first, as the fake sends them.
json coinbase_rows(const std::vector<CoinbaseCandle>& candles)
{
    json rows = json::array();
    for (const CoinbaseCandle& c : candles)
        rows.push_back({c.time, std::min(c.open, c.close), std::max(c.open, c.close), c.open, c.close, 1.5});
    return rows;
}

std::vector<KrakenCandle> kraken_closes(const std::vector<double>& closes_oldest_first)
{
    std::vector<KrakenCandle> rows;
    // The input runs oldest first, so the last close lands on kMinuteNow; for three closes the
    // times are kMinuteNow - 120, kMinuteNow - 60 and kMinuteNow.
    int64_t n = (int64_t)closes_oldest_first.size();
    for (int64_t i = 0; i < n; i++)
        rows.push_back({kMinuteNow - 60 * (n - 1 - i), closes_oldest_first[i], closes_oldest_first[i]});
    return rows;
}

}  // namespace

class PriceFeeds : public ::testing::Test {
protected:
    FakeCoinbase coinbase;
    FakeKraken kraken;
    // Held through a pointer so that fresh_run can swap in a new engine between table cases.
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    // Saved when the fixture is built, before SetUp overwrites the globals, and put back in
    // TearDown so later tests reach the real hosts again.
    std::string saved_coinbase = coinbase_base_url;
    std::string saved_kraken = kraken_base_url;

    void SetUp() override
    {
        coinbase_base_url = coinbase.url();
        kraken_base_url = kraken.url();
        // The Kraken ticker times live outside the engine, so a time left over from an earlier
        // test would hold back this test's first ticker request.
        kraken_ticker_times.clear();
    }

    void TearDown() override
    {
        coinbase_base_url = saved_coinbase;
        kraken_base_url = saved_kraken;
        kraken_ticker_times.clear();
    }

    // A new engine and a new run for the next case of a table.
    void fresh_run()
    {
        // A new engine alone is not enough: the Kraken ticker clock and the fakes' queued replies
        // and recorded requests would otherwise carry over from the previous case.
        engine = std::make_unique<Engine>();
        kraken_ticker_times.clear();
        coinbase.log.clear_replies();
        kraken.log.clear_replies();
        coinbase.log.clear_requests();
        kraken.log.clear_requests();
    }

    // The engine's bots with the named ones switched on.
    std::vector<Bot> bots_on(std::initializer_list<const char*> names)
    {
        // Works on a copy of the engine's bots; a name that matches no bot switches nothing on,
        // and bots not named keep their current state.
        std::vector<Bot> bots = engine->bots;
        for (const char* name : names)
            for (Bot& b : bots)
                if (b.name == name)
                    b.on = true;
        return bots;
    }

    // Switches on a bot that follows Dev rules in minute-mark mode.
    static void dev_rules_with_vp(std::vector<Bot>& bots, const std::string& name)
    {
        for (Bot& b : bots)
            if (b.name == name) {
                // The history case table shows that each of these settings is needed: switching
                // off the bot, clearing use_preset or in_pack, or setting the preset vp to 0 stops
                // the backfill.
                b.on = true;
                b.use_preset = true;
                b.in_pack = true;
                b.preset_rules.vp = 0.5;
            }
    }

    // `at(now)` turns the test's seconds into the steady time the pass runs at, so pacing rules
    // can be checked without waiting.
    void refresh(const std::vector<Bot>& bots, double now) { refresh_feeds(*engine, bots, at(now)); }
};

TEST_F(PriceFeeds, CoinbaseFeedFillsPriceCandlesVolatilityAndRegimeRatio)
{
    // The newest 61 closes alternate 100/120, the 239 older ones 100/110.
    coinbase.set_price("BTC-USD", 50000.5);
    // The newest 61 candles give the volatility; the 239 older ones matter only for the regime
    // ratio's 240 windows.
    coinbase.set_candles("BTC-USD", minutes_back(300, [](int k) {
                             return k < 61 ? alternating(120)(k) : alternating(110)(k);
                         }));
    // Two bots on the same product check that they share one feed rather than fetching it twice.
    refresh(bots_on({"BTC-15m", "BTC-1h"}), kNow);

    EXPECT_EQ(engine->spot_price["BTC-USD"], 50000.5);
    // 60 returns of +-ln 1.2: deviation ln 1.2 * sqrt(60/59).
    EXPECT_NEAR(engine->volatility["BTC-USD"], y * std::sqrt(60.0 / 59.0), 1e-12);
    // The volatility time is the pass's own time, not the candles' minute.
    EXPECT_EQ(engine->volatility_time["BTC-USD"], SteadyTime{kNow});
    const std::map<int64_t, Candle>& candles = engine->candles["BTC-USD"];
    ASSERT_EQ(candles.size(), 300u);
    // The newest candle keeps the open and close the fake sent: minutes_back gives 99.5 and 100 at
    // k = 0.
    EXPECT_EQ(candles.at(kMinuteNow).open, 99.5);
    EXPECT_EQ(candles.at(kMinuteNow).close, 100.0);
    // 179 of the 240 windows see only +-ln 1.1 and the rest more, so the median is
    // ln 1.1 * sqrt(60/59): ratio ln 1.2 / ln 1.1.
    EXPECT_NEAR(engine->regime_ratio["BTC-USD"], y / x, 1e-9);

    // Both bots share one feed: one ticker and one candle request.
    std::vector<RecordedRequest> seen = coinbase.log.requests();
    // First the ticker with no query, then the candles with one-minute granularity and no start,
    // which marks a regular request and not a backfill.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/products/BTC-USD/ticker");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[1].path, "/products/BTC-USD/candles");
    EXPECT_EQ(seen[1].query, "granularity=60");
    EXPECT_TRUE(kraken.log.requests().empty());
    // Plain bots get no minute history; only Dev-rules bots in minute-mark mode do.
    EXPECT_EQ(engine->minute_log_price.count("BTC-USD"), 0u);  // not a history feed
}

TEST_F(PriceFeeds, VolatilityNeedsMoreThanTwentyRowsAndReadsTheNewestSixtyOne)
{
    struct Case {
        const char* name;
        std::vector<CoinbaseCandle> candles;
        double expected;  // 0: no volatility
    } cases[] = {
        {"20 rows are not enough", minutes_back(20, alternating(110)), 0.0},
        // 20 returns of +-ln 1.1: deviation ln 1.1 * sqrt(20/19)
        {"21 rows", minutes_back(21, alternating(110)), x * std::sqrt(20.0 / 19.0)},
        // Flat closes beyond the newest 61 would lower the deviation if they were read.
        {"61 of 100 rows", minutes_back(100, [](int k) { return k < 61 ? alternating(110)(k) : 100.0; }),
         x * std::sqrt(60.0 / 59.0)},
    };
    // Each case starts from a fresh engine, so a volatility from an earlier case cannot make a
    // too-short reply look accepted.
    for (const Case& c : cases) {
        fresh_run();
        coinbase.set_price("ETH-USD", 3000);
        coinbase.set_candles("ETH-USD", c.candles);
        refresh(bots_on({"ETH-15m"}), kNow);
        EXPECT_NEAR(engine->volatility["ETH-USD"], c.expected, 1e-12) << c.name;
        // With no volatility the time stays a default SteadyTime rather than the pass time.
        EXPECT_EQ(engine->volatility_time["ETH-USD"], c.expected > 0 ? SteadyTime{kNow} : SteadyTime{}) << c.name;
        // Coinbase candles are stored only together with a volatility: the 20-row reply leaves the
        // map empty.
        EXPECT_EQ(engine->candles["ETH-USD"].size(), c.expected > 0 ? c.candles.size() : 0u) << c.name;
    }
}

TEST_F(PriceFeeds, CandlesAreAskedOncePerMinuteWhileUpdatesSucceed)
{
    coinbase.set_price("SOL-USD", 150);
    coinbase.set_candles("SOL-USD", minutes_back(30, alternating(110)));
    std::vector<Bot> bots = bots_on({"SOL-15m"});
    // The ticker is asked on every pass, but candles only once more than 60 s have passed since
    // the last successful update.
    struct Pass {
        double offset;
        size_t candle_requests;
    } passes[] = {
        {0, 1}, {3, 0}, {30, 0},
        {60, 0},    // exactly 60 s after the last update: not yet
        {60.5, 1},  // more than 60 s
        {63, 0}, {120.5, 0}, {121, 1},
    };
    // The candle clock runs from the last update: asked at 0, then at 60.5 (more than 60 s), then
    // at 121, since 121 - 60.5 = 60.5 while 120.5 - 60.5 = 60 is not yet enough.
    for (const Pass& p : passes) {
        coinbase.log.clear_requests();
        refresh(bots, kNow + p.offset);
        EXPECT_EQ(coinbase.log.count("/products/SOL-USD/candles"), p.candle_requests) << "offset " << p.offset;
        EXPECT_EQ(coinbase.log.count("/products/SOL-USD/ticker"), 1u) << "offset " << p.offset;
    }
}

TEST_F(PriceFeeds, UnusableCandleReplyKeepsTheFeedAndIsAskedAgainNextPass)
{
    // The first pass in each case reads these 30 rows, so the earlier values are a known
    // volatility and candles that alternate 100/110.
    const std::vector<CoinbaseCandle> good = minutes_back(30, alternating(110));
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool candles_replaced;
    } cases[] = {
        {"20 rows", 200, coinbase_rows(minutes_back(20, alternating(120))).dump(), false},
        {"an object", 200, R"({"message":"Invalid product_id"})", false},
        {"server error", 500, R"({"message":"Internal server error"})", false},
        {"too many requests", 429, R"({"message":"Public rate limit exceeded"})", false},
        // Usable, but a variance of 0 leaves the volatility as it was.
        {"flat closes", 200, coinbase_rows(minutes_back(30, [](int) { return 100.0; })).dump(), true},
    };
    for (const Case& c : cases) {
        fresh_run();
        coinbase.set_price("XRP-USD", 0.6);
        coinbase.set_candles("XRP-USD", good);
        std::vector<Bot> bots = bots_on({"XRP-15m"});
        refresh(bots, kNow);
        // The first pass must yield a volatility, or the later check that it is kept would prove
        // nothing.
        const double vol = engine->volatility["XRP-USD"];
        ASSERT_GT(vol, 0) << c.name;

        // Queues a reply for the candle path that takes the place of the fake's good candles on
        // the next request.
        coinbase.log.add_reply("/products/XRP-USD/candles", c.status, c.body);
        // kNow + 61 is more than 60 s after the first update, so this pass does ask for candles.
        refresh(bots, kNow + 61);
        EXPECT_EQ(engine->volatility["XRP-USD"], vol) << c.name;
        // The volatility time stays at the first pass in every case, including the flat one whose
        // candles were taken.
        EXPECT_EQ(engine->volatility_time["XRP-USD"], SteadyTime{kNow}) << c.name;
        // kMinuteNow - 60 is index 1 of the good data, closing at 110; only the flat reply, whose
        // candles are kept, overwrites it with 100.
        EXPECT_EQ(engine->candles["XRP-USD"].at(kMinuteNow - 60).close, c.candles_replaced ? 100.0 : 110.0)
            << c.name;

        coinbase.log.clear_requests();
        // Only 3 s after the failed or flat update the candles are asked again, so such a reply
        // does not restart the 60 s clock.
        refresh(bots, kNow + 64);
        EXPECT_EQ(coinbase.log.count("/products/XRP-USD/candles"), 1u) << c.name;
    }
}

TEST_F(PriceFeeds, FailingTickerKeepsTheLastPrice)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool host_down;
    } cases[] = {
        {"server error", 500, R"({"message":"Internal server error"})", false},
        {"unknown product", 404, R"({"message":"NotFound"})", false},
        {"no price member", 200, R"({"bid":"1.0","ask":"1.1"})", false},
        {"price zero", 200, R"({"price":"0"})", false},
        {"price not a number", 200, R"({"price":"n/a"})", false},
        {"an array", 200, "[]", false},
        // A price that is not a finite positive number would make every strike look safe.
        {"price inf", 200, R"({"price":"inf"})", false},
        {"price -Infinity", 200, R"({"price":"-Infinity"})", false},
        {"price nan", 200, R"({"price":"nan"})", false},
        {"price 1e999", 200, R"({"price":"1e999"})", false},
        {"price negative", 200, R"({"price":-3})", false},
        {"price null", 200, R"({"price":null})", false},
        {"not JSON", 200, "<html>busy</html>", false},
        {"host down", 0, "", true},
    };
    // A failed ticker must leave both the price and the volatility alone; the volatility check
    // shows that the failure does not undo work from the earlier pass.
    for (const Case& c : cases) {
        fresh_run();
        coinbase.set_price("DOGE-USD", 0.25);
        coinbase.set_candles("DOGE-USD", minutes_back(30, alternating(110)));
        std::vector<Bot> bots = bots_on({"DOGE-15m"});
        refresh(bots, kNow);
        ASSERT_EQ(engine->spot_price["DOGE-USD"], 0.25) << c.name;
        const double vol = engine->volatility["DOGE-USD"];

        // The host-down case points the feed at a port where nothing listens, so the request fails
        // at connection instead of getting a reply.
        if (c.host_down)
            coinbase_base_url = closed_port_url();
        else
            coinbase.log.add_reply("/products/DOGE-USD/ticker", c.status, c.body);
        // A bad ticker must not throw out of the pass; it only keeps the price the first pass
        // read.
        EXPECT_NO_THROW(refresh(bots, kNow + 61)) << c.name;
        EXPECT_EQ(engine->spot_price["DOGE-USD"], 0.25) << c.name;
        EXPECT_EQ(engine->volatility["DOGE-USD"], vol) << c.name;
        // Points the feed back at the fake so the next case starts with a working host.
        coinbase_base_url = coinbase.url();
    }
}

TEST_F(PriceFeeds, HostileCoinbaseCandleRowsAreSkippedAndThePassGoesOn)
{
    const std::vector<CoinbaseCandle> first = minutes_back(30, alternating(110));
    const json later = coinbase_rows(minutes_back(80, alternating(120)));
    // The later reply with row `row` changed.
    auto with = [&later](size_t row, const std::function<void(json&)>& change) {
        json rows = later;
        change(rows[row]);
        return rows.dump();
    };
    // Gives a change that replaces only a row's time, the first element of a Coinbase row.
    auto time_of = [](const json& value) { return [value](json& r) { r[0] = value; }; };
    // The later reply with two more rows at the ends of the 64-bit range: kept as candles,
    // they would make the gap test of the regime ratio subtract past the range.
    json ends = later;
    // These two extra rows share their minute with no other row, so the "rows at the int64 ends"
    // case must still store exactly the 80 good candles.
    ends.push_back({std::numeric_limits<int64_t>::min(), 1, 1, 1, 1, 1});
    ends.push_back({std::numeric_limits<int64_t>::max(), 1, 1, 1, 1, 1});
    // 80 rows of which only 20 can be read: not enough for a volatility.
    json mostly_bad = later;
    // Rows 20 to 79 become text, leaving 20 readable rows, one short of the more-than-twenty rule.
    for (size_t i = 20; i < mostly_bad.size(); i++)
        mostly_bad[i] = "oops";
    // The changed row is row 5, within the newest 61, or row 70, beyond them; either way only that
    // row is dropped, and 80 - 1 = 79 candles remain.
    struct Case {
        const char* name;
        std::string body;
        size_t candles;  // 0: the reply changes nothing
    } cases[] = {
        {"row of four elements", with(5, [](json& r) { r.erase(5); r.erase(4); }), 79},
        {"row that is a text", with(5, [](json& r) { r = "oops"; }), 79},
        {"row that is null", with(5, [](json& r) { r = nullptr; }), 79},
        {"close as a text", with(5, [](json& r) { r[4] = "100.5"; }), 79},
        {"open is null", with(5, [](json& r) { r[3] = nullptr; }), 79},
        {"time as a text", with(5, time_of("1699999680")), 79},
        {"time a fraction", with(5, time_of(1699999680.5)), 79},
        {"time 1e300", with(5, time_of(1e300)), 79},
        {"time -1e300", with(5, time_of(-1e300)), 79},
        {"time at the int64 top", with(5, time_of(std::numeric_limits<int64_t>::max())), 79},
        {"time at the int64 bottom", with(5, time_of(std::numeric_limits<int64_t>::min())), 79},
        {"time past int64", with(5, time_of(std::numeric_limits<uint64_t>::max())), 79},
        {"time 0", with(5, time_of(0)), 79},
        {"time in the year 2300", with(5, time_of(10413792000)), 79},
        {"late row that is a text", with(70, [](json& r) { r = "oops"; }), 79},
        {"late close as a text", with(70, [](json& r) { r[4] = "100.5"; }), 79},
        {"rows at the int64 ends", ends.dump(), 80},
        {"only 20 readable rows", mostly_bad.dump(), 0},
        {"candles not JSON", "<html>busy</html>", 0},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE names the case on every failed expectation below, so no streamed name is
        // needed on each line.
        SCOPED_TRACE(c.name);
        fresh_run();
        coinbase.set_price("BTC-USD", 50000);
        coinbase.set_price("ETH-USD", 3000);
        coinbase.set_candles("BTC-USD", first);
        coinbase.set_candles("ETH-USD", first);
        std::vector<Bot> bots = bots_on({"BTC-15m", "ETH-15m"});
        refresh(bots, kNow);
        // The volatility from the 100/110 closes, which a reply that is read must raise and a
        // rejected one must keep.
        const double vol = engine->volatility["BTC-USD"];

        // The hostile reply takes the place of BTC-USD's second candle request only; ETH-USD still
        // gets its normal candles.
        coinbase.log.add_reply("/products/BTC-USD/candles", 200, c.body);
        coinbase.log.clear_requests();
        // kNow + 61 is more than 60 s after the first update, so BTC-USD's candles are asked
        // again.
        ASSERT_NO_THROW(refresh(bots, kNow + 61));
        // The pass went on to ETH-USD, next in order.
        EXPECT_EQ(coinbase.log.count("/products/ETH-USD/ticker"), 1u);
        const std::map<int64_t, Candle>& candles = engine->candles["BTC-USD"];
        // A reply that is rejected as a whole keeps the volatility, its time and the 30 candles of
        // the first pass.
        if (c.candles == 0) {
            EXPECT_EQ(engine->volatility["BTC-USD"], vol);
            EXPECT_EQ(engine->volatility_time["BTC-USD"], SteadyTime{kNow});
            EXPECT_EQ(candles.size(), first.size());
        } else {
            // A reply that can be read updates the volatility time to this pass even though some
            // rows were skipped.
            EXPECT_EQ(engine->volatility_time["BTC-USD"], SteadyTime{kNow + 61});
            EXPECT_GT(engine->volatility["BTC-USD"], vol);  // closes alternate 100/120 now, not 100/110
            EXPECT_EQ(candles.size(), c.candles);
            // Every stored minute lies within the 80 newest minutes, from kMinuteNow - 79 * 60 to
            // kMinuteNow, so none of the hostile times was kept.
            for (const auto& [t, candle] : candles)
                EXPECT_TRUE(t >= kMinuteNow - 79 * 60 && t <= kMinuteNow) << t;
        }
    }
}

TEST_F(PriceFeeds, BackfillSkipsTheRowsItCannotRead)
{
    coinbase.set_price("BTC-USD", 100);
    coinbase.set_candles("BTC-USD", minutes_back(30, alternating(110)));
    // Every backfill window answers the same rows: two good ones among hostile ones.
    const int64_t good = kMinuteNow - 80000;
    json rows = json::array({
        {good, 1, 1, 1, 100.0, 1},
        {std::numeric_limits<int64_t>::max(), 1, 1, 1, 100.0, 1},
        {std::numeric_limits<int64_t>::min(), 1, 1, 1, 100.0, 1},
        {1e300, 1, 1, 1, 100.0, 1},
        {good + 30.5, 1, 1, 1, 100.0, 1},
        {good + 60, 1, 1, 1, "100.0", 1},
        {good + 120, 1, 1, 1},
        "oops",
        {good + 180, 1, 1, 1, 101.0, 1},
    });
    // The reply matches any request that has a start parameter, which only backfill requests
    // carry.
    coinbase.log.add_reply([](const RecordedRequest& r) { return r.has("start"); }, 200, rows.dump());
    std::vector<Bot> bots = engine->bots;
    // The settings that turn on the minute history, so this pass runs the backfill.
    dev_rules_with_vp(bots, "BTC-15m");
    ASSERT_NO_THROW(refresh(bots, kNow));
    const std::map<int64_t, double>& logs = engine->minute_log_price["BTC-USD"];
    // The two good backfill minutes and the 30 of the regular candle reply.
    EXPECT_EQ(logs.size(), 32u);
    EXPECT_DOUBLE_EQ(logs.at(good), std::log(100.0));
    EXPECT_DOUBLE_EQ(logs.at(good + 180), std::log(101.0));
    // The oldest minute is the good backfill row and the newest is the current minute from the
    // regular candles.
    EXPECT_EQ(logs.begin()->first, good);
    EXPECT_EQ(logs.rbegin()->first, kMinuteNow);
}

TEST_F(PriceFeeds, KrakenFeedReadsTextsAndAsksTheTickerAtMostEverySixSeconds)
{
    kraken.set_price("EURUSD", 1.08345);
    kraken.set_ohlc("EURUSD", kraken_closes({1.0, 1.1, 1.0}));
    coinbase.set_price("BTC-USD", 50000);
    coinbase.set_candles("BTC-USD", minutes_back(30, alternating(110)));
    std::vector<Bot> bots = bots_on({"EURUSD-15m", "BTC-15m"});

    // The Kraken ticker is asked at offsets 0, 6, 12 and 61; 4 s and 11.9 s after the last request
    // are too soon, while exactly 6 s is enough. OHLC follows the candle rule of more than 60 s.
    struct Pass {
        double offset;
        size_t kraken_tickers;
        size_t ohlc;
    } passes[] = {
        {0, 1, 1}, {4, 0, 0}, {6, 1, 0}, {11.9, 0, 0}, {12, 1, 0}, {61, 1, 1},
    };
    for (const Pass& p : passes) {
        kraken.log.clear_requests();
        coinbase.log.clear_requests();
        refresh(bots, kNow + p.offset);
        EXPECT_EQ(kraken.log.count("/0/public/Ticker"), p.kraken_tickers) << "offset " << p.offset;
        EXPECT_EQ(kraken.log.count("/0/public/OHLC"), p.ohlc) << "offset " << p.offset;
        // The Coinbase ticker is asked on every pass however the Kraken ticker is paced, so the
        // two feeds do not share a clock.
        EXPECT_EQ(coinbase.log.count("/products/BTC-USD/ticker"), 1u) << "offset " << p.offset;
        // On the first pass the ticker goes first with the pair alone, then OHLC with interval=1
        // for one-minute rows.
        if (p.offset == 0) {
            std::vector<RecordedRequest> seen = kraken.log.requests();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].query, "pair=EURUSD");
            EXPECT_EQ(seen[1].query, "pair=EURUSD&interval=1");
        }
    }

    // The spot price comes from the last pass's ticker, the one at kNow + 61.
    EXPECT_EQ(engine->spot_price[kEur], 1.08345);
    // Closes newest first 1.0, 1.1, 1.0: returns -ln 1.1 and +ln 1.1, variance 2 (ln 1.1)^2.
    EXPECT_NEAR(engine->volatility[kEur], x * std::sqrt(2.0), 1e-12);
    // The OHLC reply last read at kNow + 61 also updated the volatility time.
    EXPECT_EQ(engine->volatility_time[kEur], SteadyTime{kNow + 61});
    ASSERT_EQ(engine->candles[kEur].size(), 3u);
    // kraken_closes puts the middle close 1.1 at kMinuteNow - 60.
    EXPECT_EQ(engine->candles[kEur].at(kMinuteNow - 60).close, 1.1);
    // With only three candles the regime ratio comes out exactly 1.0.
    EXPECT_EQ(engine->regime_ratio[kEur], 1.0);
}

TEST_F(PriceFeeds, KrakenVolatilityNeedsTwoReturnsAndReadsTheNewestSixtyOneCloses)
{
    // 39 flat closes, then 61 alternating 1.1 and 1.0 ending on 1.0: only the newest 61
    // count, 60 returns of +-ln 1.1.
    std::vector<double> hundred(39, 1.0);
    // i = 0 gives 1.0 and i = 60 gives 1.0 too, so the newest close is 1.0 and every step is ln
    // 1.1 in size.
    for (int i = 0; i < 61; i++)
        hundred.push_back(i % 2 ? 1.1 : 1.0);
    // Kraken needs two returns, so no closes or two closes give no volatility, while three closes
    // give one from two returns.
    struct Case {
        std::vector<double> closes;
        double expected;
    } cases[] = {
        {{}, 0.0},
        {{1.0, 1.1}, 0.0},
        {{1.0, 1.1, 1.0}, x * std::sqrt(2.0)},
        {hundred, x * std::sqrt(60.0 / 59.0)},
    };
    for (const Case& c : cases) {
        fresh_run();
        kraken.set_price("GBPUSD", 1.27);
        kraken.set_ohlc("GBPUSD", kraken_closes(c.closes));
        refresh(bots_on({"GBPUSD-15m"}), kNow);
        EXPECT_NEAR(engine->volatility["KRAKEN:GBPUSD:ZGBPZUSD"], c.expected, 1e-12) << c.closes.size() << " closes";
        // Unlike Coinbase, Kraken candles are stored even when there are too few for a volatility:
        // two closes leave two candles and a volatility of 0.
        EXPECT_EQ(engine->candles["KRAKEN:GBPUSD:ZGBPZUSD"].size(), c.closes.size());
    }
}

TEST_F(PriceFeeds, KrakenFeedCatchesItsOwnErrors)
{
    // Four good rows, one minute apart, ending at kMinuteNow - 60; the list is left open with a
    // trailing comma so each case adds its last row and closing bracket.
    const std::string ok_rows = R"([[1699999740,"1.0","1.0","1.0","1.0","1.0","1",1],)"
                                R"([1699999800,"1.1","1.1","1.1","1.1","1.1","1",1],)"
                                R"([1699999860,"1.0","1.0","1.0","1.0","1.0","1",1],)"
                                R"([1699999920,"1.1","1.1","1.1","1.1","1.1","1",1],)";
    // Wraps rows in a reply with an empty error list and a last member, the envelope the feed
    // expects from OHLC.
    auto ohlc = [](const std::string& rows) {
        return R"({"error":[],"result":{"ZEURZUSD":)" + rows + R"(,"last":1}})";
    };
    // A ticker reply that always carries an "a" member; each case adds its own "c" member, or
    // omits it.
    auto ticker = [](const std::string& c) {
        return R"({"error":[],"result":{"ZEURZUSD":{"a":["1.2","1","1.000"],)" + c + R"(}}})";
    };
    // Four closes read before a bad row, newest first 1.1, 1.0, 1.1, 1.0: returns +x, -x, +x;
    // variance (3x^2 - x^2/3) / 2 = 4x^2/3.
    const double four_closes = x * 2 / std::sqrt(3.0);
    // The volatility from the first pass's three closes, which a rejected reply leaves in place.
    const double first_vol = x * std::sqrt(2.0);
    // A row with this time, then a good row closing at 1.0.
    auto time_row = [](const std::string& time) {
        // The row with the given time comes before a good row at kMinuteNow, so a skipped time
        // still leaves that good row to make a fifth close.
        return "[" + time + R"(,"1.0","1","1","1.0","1","1",1],[1699999980,"1.0","1","1","1.0","1","1",1]])";
    };

    struct Case {
        const char* name;
        std::string path;
        std::string body;  // empty: HTTP 500
        double spot;       // expected afterwards
        double vol;
        size_t candles;
    } cases[] = {
        {"ticker error envelope", "/0/public/Ticker", R"({"error":["EQuery:Unknown asset pair"]})", 1.05, first_vol, 3},
        {"ticker result without the key", "/0/public/Ticker", R"({"error":[],"result":{"EURUSD":{}}})", 1.05,
         first_vol, 3},
        {"last price not a number", "/0/public/Ticker", ticker(R"("c":["abc","1"])"), 1.05, first_vol, 3},
        {"last price not a text", "/0/public/Ticker", ticker(R"("c":[1.2,"1"])"), 1.05, first_vol, 3},
        {"last price zero", "/0/public/Ticker", ticker(R"("c":["0.00000","1"])"), 1.05, first_vol, 3},
        {"no last price", "/0/public/Ticker", ticker(R"("b":["1.2","1","1.000"])"), 1.05, first_vol, 3},
        {"ticker server error", "/0/public/Ticker", "", 1.05, first_vol, 3},
        {"good last price", "/0/public/Ticker", ticker(R"("c":["1.2","1"])"), 1.2, first_vol, 3},
        {"OHLC error envelope", "/0/public/OHLC", R"({"error":["EGeneral:Internal error"]})", 1.05, first_vol, 3},
        {"OHLC close not a number", "/0/public/OHLC", ohlc(ok_rows + R"([1699999980,"1.0","1","1","x","1","1",1]])"),
         1.05, four_closes, 4},
        {"OHLC time as a text", "/0/public/OHLC", ohlc(ok_rows + R"(["1699999980","1.0","1","1","1.0","1","1",1]])"),
         1.05, four_closes, 4},
        {"OHLC short row", "/0/public/OHLC", ohlc(ok_rows + R"([1699999980,"1.0"]])"), 1.05, four_closes, 4},
        {"OHLC rows not an array", "/0/public/OHLC", ohlc(R"({"a":1})"), 1.05, first_vol, 0},
        {"OHLC server error", "/0/public/OHLC", "", 1.05, first_vol, 3},
        {"ticker not JSON", "/0/public/Ticker", "<html>maintenance</html>", 1.05, first_vol, 3},
        {"OHLC not JSON", "/0/public/OHLC", "<html>maintenance</html>", 1.05, first_vol, 3},
        {"last price inf", "/0/public/Ticker", ticker(R"("c":["inf","1"])"), 1.05, first_vol, 3},
        {"last price nan", "/0/public/Ticker", ticker(R"("c":["nan","1"])"), 1.05, first_vol, 3},
        {"last price 1e999", "/0/public/Ticker", ticker(R"("c":["1e999","1"])"), 1.05, first_vol, 3},
        // A time that is no whole, plausible Unix time skips its row only: the good row
        // after it gives a fifth close, 1.0, newest first 1.0, 1.1, 1.0, 1.1, 1.0: returns
        // -x, +x, -x, +x, variance 4x^2/3 as for the four closes.
        {"OHLC time at the int64 top", "/0/public/OHLC", ohlc(ok_rows + time_row("9223372036854775807")), 1.05,
         four_closes, 5},
        {"OHLC time at the int64 bottom", "/0/public/OHLC", ohlc(ok_rows + time_row("-9223372036854775808")), 1.05,
         four_closes, 5},
        {"OHLC time past int64", "/0/public/OHLC", ohlc(ok_rows + time_row("18446744073709551615")), 1.05,
         four_closes, 5},
        {"OHLC time 1e300", "/0/public/OHLC", ohlc(ok_rows + time_row("1e300")), 1.05, four_closes, 5},
        {"OHLC time a fraction", "/0/public/OHLC", ohlc(ok_rows + time_row("1699999960.5")), 1.05, four_closes, 5},
        {"OHLC time 0", "/0/public/OHLC", ohlc(ok_rows + time_row("0")), 1.05, four_closes, 5},
    };
    for (const Case& c : cases) {
        fresh_run();
        kraken.set_price("EURUSD", 1.05);
        kraken.set_ohlc("EURUSD", kraken_closes({1.0, 1.1, 1.0}));
        coinbase.set_price("NEAR-USD", 5);
        coinbase.set_candles("NEAR-USD", minutes_back(30, alternating(110)));
        std::vector<Bot> bots = bots_on({"EURUSD-15m", "NEAR-15m"});
        refresh(bots, kNow);

        // An empty body stands for a server error: the reply goes out with status 500 instead of
        // 200.
        kraken.log.add_reply(c.path, c.body.empty() ? 500 : 200, c.body);
        coinbase.log.clear_requests();
        // No Kraken failure may throw out of the pass; it only leaves the earlier values as each
        // case lists.
        EXPECT_NO_THROW(refresh(bots, kNow + 61)) << c.name;
        EXPECT_EQ(engine->spot_price[kEur], c.spot) << c.name;
        EXPECT_NEAR(engine->volatility[kEur], c.vol, 1e-12) << c.name;
        // When the OHLC rows are not an array, the earlier candles are dropped while the
        // volatility from the first pass stays.
        EXPECT_EQ(engine->candles[kEur].size(), c.candles) << c.name;
        // The pass went on to the feed after Kraken's ("NEAR-USD").
        EXPECT_EQ(coinbase.log.count("/products/NEAR-USD/ticker"), 1u) << c.name;
        // The ticker's clock started before the request, whatever came back.
        kraken.log.clear_requests();
        // kNow + 64 is only 3 s after the ticker request at kNow + 61, so even after a failed
        // reply no ticker is asked.
        refresh(bots, kNow + 64);
        EXPECT_EQ(kraken.log.count("/0/public/Ticker"), 0u) << c.name;
    }
}

TEST_F(PriceFeeds, HistoryFeedsFollowTheBotsOnDevRulesInMinuteMarkMode)
{
    using Set = std::set<std::string>;
    // Each case sets up the bots, and the two sets list which Coinbase products had their ticker
    // and their backfill requested.
    struct Case {
        const char* name;
        std::function<void(std::vector<Bot>&)> setup;
        Set tickers;    // Coinbase products whose ticker was asked
        Set backfilled; // Coinbase products whose 25-hour history was asked
    } cases[] = {
        {"ETH on Dev rules with vp", [](std::vector<Bot>& b) { dev_rules_with_vp(b, "ETH-15m"); },
         {"BTC-USD", "ETH-USD"}, {"BTC-USD", "ETH-USD"}},
        {"BTC itself", [](std::vector<Bot>& b) { dev_rules_with_vp(b, "BTC-1h"); }, {"BTC-USD"}, {"BTC-USD"}},
        {"that bot off",
         [](std::vector<Bot>& b) {
             dev_rules_with_vp(b, "ETH-15m");
             // b[1] is ETH-15m, as asserted before each setup runs; turning it off after the setup
             // checks that a bot switched off pulls in no feed.
             b[1].on = false;
         },
         {}, {}},
        {"that bot off, BTC on plain rules",
         [](std::vector<Bot>& b) {
             dev_rules_with_vp(b, "ETH-15m");
             b[1].on = false;
             // The BTC-USD ticker but no backfill shows that a bot on plain rules gets only its
             // regular feed.
             b[0].on = true;
         },
         {"BTC-USD"}, {}},
        {"Dev rules not chosen",
         [](std::vector<Bot>& b) {
             dev_rules_with_vp(b, "ETH-15m");
             // Clearing use_preset alone is enough to stop the history, though the bot keeps its
             // regular feed.
             b[1].use_preset = false;
         },
         {"ETH-USD"}, {}},
        {"not in the pack",
         [](std::vector<Bot>& b) {
             dev_rules_with_vp(b, "ETH-15m");
             b[1].in_pack = false;
         },
         {"ETH-USD"}, {}},
        {"preset vp 0, own vp set",
         [](std::vector<Bot>& b) {
             dev_rules_with_vp(b, "ETH-15m");
             // Only the preset vp counts; a vp in the bot's own rules does not turn on the
             // history.
             b[1].preset_rules.vp = 0;
             b[1].rules.vp = 0.5;
         },
         {"ETH-USD"}, {}},
        {"a Kraken bot", [](std::vector<Bot>& b) { dev_rules_with_vp(b, "EURUSD-15m"); }, {}, {}},
    };
    for (const Case& c : cases) {
        fresh_run();
        // Both products get the same price and candles so that any request is answered whichever
        // set the case expects.
        for (const char* p : {"BTC-USD", "ETH-USD"}) {
            coinbase.set_price(p, 100);
            coinbase.set_candles(p, minutes_back(30, alternating(110)));
        }
        kraken.set_price("EURUSD", 1.05);
        std::vector<Bot> bots = engine->bots;
        ASSERT_EQ(bots[1].name, "ETH-15m");
        c.setup(bots);
        refresh(bots, kNow);

        Set tickers, backfilled;
        for (const RecordedRequest& r : coinbase.log.requests()) {
            // Skips the 10 characters of "/products/" and keeps the text up to the next slash, the
            // product id.
            std::string product = r.path.substr(10, r.path.find('/', 10) - 10);  // "/products/<id>/..."
            if (r.path.find("/ticker") != std::string::npos)
                tickers.insert(product);
            // Only backfill requests carry a start parameter.
            if (r.has("start"))
                backfilled.insert(product);
        }
        EXPECT_EQ(tickers, c.tickers) << c.name;
        EXPECT_EQ(backfilled, c.backfilled) << c.name;
        // Each backfilled product must have its history marked loaded and minute log prices
        // stored.
        for (const std::string& p : c.backfilled) {
            EXPECT_TRUE(engine->history_loaded[p]) << c.name;
            EXPECT_FALSE(engine->minute_log_price[p].empty()) << c.name;
        }
    }
}

TEST_F(PriceFeeds, BackfillAsksTwentyFiveHoursOnceAndFeedsTheMinuteHistory)
{
    // Minutes from 25 hours back (T0 = 1699999980 - 90000) to the current one.
    const int64_t t0 = kMinuteNow - 90000;
    // Closes alternate between 100 and 100.5 with the minute's parity, so every minute's log price
    // can be checked exactly.
    auto close_at = [](int64_t t) { return 100.0 + (t / 60 % 2) * 0.5; };
    std::vector<CoinbaseCandle> tape;
    for (int64_t t = t0; t <= kMinuteNow; t += 60)
        tape.push_back({t, close_at(t), close_at(t)});
    coinbase.set_price("BTC-USD", 100);
    coinbase.set_candles("BTC-USD", tape);
    // The third window fails.
    coinbase.log.add_reply([](const RecordedRequest& r) { return r.param("start") == "2023-11-14T07:13:00Z"; }, 503,
                       R"({"message":"Service unavailable"})");
    std::vector<Bot> bots = engine->bots;
    dev_rules_with_vp(bots, "BTC-15m");
    refresh(bots, kNow);

    std::vector<std::string> ranges;
    for (const RecordedRequest& r : coinbase.log.requests())
        if (r.has("start"))
            ranges.push_back(r.query);
    // Five windows of 5 hours (300 minutes) each, back to back, with each end the next start and
    // the last ending on the current minute.
    const std::vector<std::string> expected = {
        "granularity=60&start=2023-11-13T21:13:00Z&end=2023-11-14T02:13:00Z",
        "granularity=60&start=2023-11-14T02:13:00Z&end=2023-11-14T07:13:00Z",
        "granularity=60&start=2023-11-14T07:13:00Z&end=2023-11-14T12:13:00Z",
        "granularity=60&start=2023-11-14T12:13:00Z&end=2023-11-14T17:13:00Z",
        "granularity=60&start=2023-11-14T17:13:00Z&end=2023-11-14T22:13:00Z",
    };
    EXPECT_EQ(ranges, expected);

    // 1501 minutes less the 300 of the failed window; the current minute came with the
    // regular candles.
    std::map<int64_t, double>& logs = engine->minute_log_price["BTC-USD"];
    // The failed third window covers t0 + 36000 up to but not including t0 + 54000, so its 300
    // minutes are missing while t0 + 54000 comes from the fourth window.
    EXPECT_EQ(logs.size(), 1201u);
    EXPECT_EQ(logs.count(t0 + 36000), 0u);
    EXPECT_EQ(logs.count(t0 + 53940), 0u);
    ASSERT_EQ(logs.count(t0 + 54000), 1u);
    EXPECT_DOUBLE_EQ(logs[t0 + 54000], std::log(close_at(t0 + 54000)));
    EXPECT_DOUBLE_EQ(logs[kMinuteNow], std::log(close_at(kMinuteNow)));
    // The minute volatility runs up to the current minute, and a positive history ratio shows the
    // history was used despite the gap.
    EXPECT_EQ(engine->minute_volatility["BTC-USD"].rbegin()->first, kMinuteNow);
    EXPECT_GT(engine->history_ratio["BTC-USD"], 0);

    // A minute later: no backfill (not even of the failed window), one new minute.
    tape.push_back({kMinuteNow + 60, 101, 101});
    coinbase.set_candles("BTC-USD", tape);
    coinbase.log.clear_requests();
    // kNow + 61 is more than 60 s later, so the regular candles are asked again, but
    // history_loaded stops another backfill.
    refresh(bots, kNow + 61);
    for (const RecordedRequest& r : coinbase.log.requests())
        EXPECT_FALSE(r.has("start")) << r.query;
    // One new minute, kMinuteNow + 60, joins the 1201; the failed window stays missing.
    EXPECT_EQ(logs.size(), 1202u);
    EXPECT_DOUBLE_EQ(logs[kMinuteNow + 60], std::log(101.0));
    EXPECT_EQ(engine->minute_volatility["BTC-USD"].rbegin()->first, kMinuteNow + 60);
}

TEST_F(PriceFeeds, FeedOfBotsTurnedOffKeepsItsValues)
{
    coinbase.set_price("HYPE-USD", 20);
    coinbase.set_candles("HYPE-USD", minutes_back(30, alternating(110)));
    // The first pass stores the price 20 and a volatility.
    refresh(bots_on({"HYPE-15m"}), kNow);
    const double vol = engine->volatility["HYPE-USD"];

    coinbase.set_price("HYPE-USD", 25);
    coinbase.log.clear_requests();
    // With no bot on, the pass makes no request and the stored price and volatility stay as they
    // were, even though the fake now quotes 25.
    refresh(bots_on({}), kNow + 120);
    EXPECT_TRUE(coinbase.log.requests().empty());
    EXPECT_EQ(engine->spot_price["HYPE-USD"], 20);
    EXPECT_EQ(engine->volatility["HYPE-USD"], vol);

    // A different bot on the same product brings the feed back: the new price is read and candles
    // are asked, since more than 60 s have passed.
    refresh(bots_on({"HYPE-1h"}), kNow + 180);
    EXPECT_EQ(engine->spot_price["HYPE-USD"], 25);
    EXPECT_EQ(engine->volatility_time["HYPE-USD"], SteadyTime{kNow + 180});
}
