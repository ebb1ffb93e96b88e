#include "engine/volatility.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kMinute0 = 28333333LL * 60;  // a whole minute: 2023-11-14T22:13:00Z

int64_t minute(int64_t i) { return kMinute0 + 60 * i; }

// Closes alternating low, high, low, ... by minute, starting at minute `first`.
void add_alternating(std::map<int64_t, Candle>& m, int64_t first, int count, double low, double high)
{
    for (int64_t i = first; i < first + count; i++) {
        double c = (i - first) % 2 ? high : low;
        m[minute(i)] = Candle{c, c};
    }
}

// 60 returns of +r and -r in turn: mean 0, sample deviation r * sqrt(60 / 59).
double alternating_deviation(double high_over_low)
{
    return std::log(high_over_low) * std::sqrt(60.0 / 59.0);
}

}  // namespace

TEST(CandleRegimeRatio, NeedsEightyGapFreeWindowsAndTakesTheUpperMedian)
{
    const double sx = alternating_deviation(1.1);
    const double sy = alternating_deviation(1.2);

    std::map<int64_t, Candle> c79, c139, c140, gap, zeros, two_levels;
    add_alternating(c79, 0, 79, 100, 110);
    add_alternating(c139, 0, 139, 100, 110);
    add_alternating(c140, 0, 140, 100, 110);
    add_alternating(gap, 0, 141, 100, 110);
    gap.erase(minute(70));  // 140 candles, but only 20 windows without the missing minute
    zeros = c140;
    for (int64_t i = 0; i < 140; i += 3)
        zeros[minute(i)].close = 0;  // about 20 usable returns per window, fewer than 40
    // 40 windows at sx, then (after a gap that no window spans) 40 at sy: the median of an
    // even count is the upper middle value, sy.
    add_alternating(two_levels, 0, 100, 100, 110);
    add_alternating(two_levels, 200, 100, 100, 120);

    struct Case {
        const char* name;
        const std::map<int64_t, Candle>& candles;
        double v;
        double expected;
    } cases[] = {
        {"79 candles", c79, 2 * sx, 1.0},
        {"139 candles give 79 windows", c139, 2 * sx, 1.0},
        {"140 candles give 80 windows", c140, 2 * sx, 2.0},
        {"no current volatility", c140, 0.0, 1.0},
        {"negative volatility", c140, -sx, 1.0},
        {"a missing minute drops its windows", gap, 2 * sx, 1.0},
        {"windows with fewer than 40 returns", zeros, 2 * sx, 1.0},
        {"upper middle of an even count", two_levels, 1.5 * sy, 1.5},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(candle_regime_ratio(c.candles, c.v), c.expected, 1e-9) << c.name;
}

TEST(CandleRegimeRatio, FlatWindowsGiveNoValue)
{
    std::map<int64_t, Candle> flat;
    add_alternating(flat, 0, 200, 100, 100);
    EXPECT_EQ(candle_regime_ratio(flat, 0.001), 1.0);
}

namespace {

// Log prices alternating 0 and the amplitude by minute (odd minutes high); the amplitude is
// `high` from minute `switch_at` on.
std::map<int64_t, double> alternating_logs(int count, double low_amp, double high_amp, int switch_at)
{
    std::map<int64_t, double> logs;
    for (int i = 0; i < count; i++)
        logs[minute(i)] = i % 2 ? (i >= switch_at ? high_amp : low_amp) : 0.0;
    return logs;
}

}  // namespace

TEST(UpdateVolHistory, MissingMinuteSkipsOnlyItsPair)
{
    const double d = 0.01;
    std::map<int64_t, double> logs = alternating_logs(100, d, d, 100);
    logs.erase(minute(70));
    std::map<int64_t, double> vol;
    double ratio = -1;
    update_vol_history(logs, vol, ratio);

    // Minute 39 has only 39 differences behind it, minute 40 has 40.
    EXPECT_EQ(vol.count(minute(39)), 0u);
    EXPECT_EQ(vol.count(minute(40)), 1u);
    // Minute 71's window reaches back to minute 11 and skips the pair 69 -> 71: 59 differences
    // of +d (30, at odd minutes) and -d (29). Mean d/59, variance (59 d^2 - d^2/59) / 58
    // = d^2 * 60/59. Counting 69 -> 71 as a zero difference would give (59 - 1/60) d^2 / 59.
    ASSERT_EQ(vol.count(minute(71)), 1u);
    EXPECT_NEAR(vol[minute(71)], d * std::sqrt(60.0 / 59.0), 1e-12);
    EXPECT_EQ(ratio, 1.0);  // fewer than 120 volatilities
}

TEST(UpdateVolHistory, RatioIsNewestOverMedianOnceOneHundredTwentyAreStored)
{
    struct Case {
        const char* name;
        int minutes;
        double expected;
    } cases[] = {
        // Minutes 40..299 give 260 volatilities; 179 pure windows of d * sqrt(60/59), every
        // other one larger, so that is the median; the newest window (minutes 240..299)
        // holds only +-2d: ratio 2.
        {"260 volatilities", 300, 2.0},
        // Same shape with 110 volatilities: below 120 the ratio is 1.
        {"110 volatilities", 150, 1.0},
    };
    for (const Case& c : cases) {
        std::map<int64_t, double> logs = alternating_logs(c.minutes, 0.01, 0.02, c.minutes - 61);
        std::map<int64_t, double> vol;
        double ratio = -1;
        update_vol_history(logs, vol, ratio);
        EXPECT_EQ((int)vol.size(), c.minutes - 40) << c.name;
        EXPECT_NEAR(ratio, c.expected, 1e-9) << c.name;
    }
}

TEST(UpdateVolHistory, KeepsStoredValuesAndTrimsOldestFirst)
{
    std::map<int64_t, double> logs = alternating_logs(1700, 0.01, 0.01, 1700);
    std::map<int64_t, double> vol{{minute(1699), 123.0}};
    double ratio = -1;
    update_vol_history(logs, vol, ratio);

    EXPECT_EQ(vol[minute(1699)], 123.0);  // never recomputed
    ASSERT_EQ(logs.size(), 1600u);
    EXPECT_EQ(logs.begin()->first, minute(100));
    // Minutes 40..1699 get a value; the newest 1440 stay.
    ASSERT_EQ(vol.size(), 1440u);
    EXPECT_EQ(vol.begin()->first, minute(260));
    // The median is the plain alternating deviation; the newest is the stored 123.
    EXPECT_NEAR(ratio, 123.0 / (0.01 * std::sqrt(60.0 / 59.0)), 1e-6);
}

TEST(CandlePriceAt, LooksBackUpToThreeMinutes)
{
    const std::map<int64_t, Candle> candles{
        {minute(10), {1, 2}}, {minute(11), {3, 4}}, {minute(13), {5, 6}}};
    struct Case {
        int64_t at;
        bool want_open;
        double expected;
    } cases[] = {
        {10, true, 1},  {11, true, 3},  {11, false, 4},
        {12, true, 4},   // no candle at 12: the close of 11, not an open
        {14, false, 6}, {16, true, 6},  // three minutes back
        {17, false, 0},  // 17, 16, 15, 14 hold nothing
        {9, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(candle_price_at(candles, minute(c.at), c.want_open), c.expected)
            << "minute " << c.at << (c.want_open ? " open" : " close");
}

TEST(NotMovingMyWay, ComparesWithTheCloseTenMinutesBefore)
{
    // now lies inside minute 20; the reference minute is 10.
    const double now = (double)minute(20) + 30.5;
    const std::map<int64_t, Candle> at_ten{{minute(10), {90, 100}}};
    const std::map<int64_t, Candle> at_nine{{minute(9), {90, 100}}};
    const std::map<int64_t, Candle> none;
    struct Case {
        const std::map<int64_t, Candle>& candles;
        double spot;
        const char* side;
        bool expected;
    } cases[] = {
        {at_ten, 101, "yes", false}, {at_ten, 100, "yes", true}, {at_ten, 99, "yes", true},
        {at_ten, 99, "no", false},   {at_ten, 100, "no", true},  {at_ten, 101, "no", true},
        {at_nine, 101, "yes", false},  // falls back to the minute before
        {none, 101, "yes", true},      {none, 99, "no", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(not_moving_my_way(c.candles, now, c.spot, c.side), c.expected)
            << c.side << " spot " << c.spot << " candles " << c.candles.size();
}

TEST(FlooredSafety, RatioBelowOneWidensAndTheFloorHolds)
{
    // Numbers picked so that s^2 + 6.4e-7 is a square: 0.0006^2 + 0.0008^2 = 0.001^2 and
    // 0.0015^2 + 0.0008^2 = 0.0017^2.
    struct Case {
        double a, v;
        int32_t minutes;
        double ratio, expected;
    } cases[] = {
        {0.002, 0.0006, 1, 1.0, 2.0},
        {0.002, 0.0003, 4, 1.0, 2.0},    // sqrt(4) * 0.0003 = 0.0006
        {0.002, 0.0003, 1, 0.5, 2.0},    // ratio 0.5 doubles the movement
        {0.0034, 0.00075, 1, 0.5, 2.0},  // s = 0.0015
        {0.002, 0.0003, 4, 3.0, 2.0},    // a ratio above 1 changes nothing
        {0.002, 0.0006, 1, 0.0, 2.0},    // no ratio: 1
        {0.002, 0.0003, 4, -2.0, 2.0},
        {0.002, 0.0006, 0, 1.0, 2.0},    // no minutes: 1
        {0.002, 0.0006, -3, 1.0, 2.0},
        {0.004, 0.0, 9, 1.0, 5.0},       // no volatility: a / 0.0008
    };
    for (const Case& c : cases)
        EXPECT_NEAR(floored_safety(c.a, c.v, c.minutes, c.ratio), c.expected, 1e-9)
            << "a " << c.a << " v " << c.v << " minutes " << c.minutes << " ratio " << c.ratio;
}
