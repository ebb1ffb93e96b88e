// The 7-day test's replay on small hand-made data files. Every expected figure is worked out in
// the comments: fill F = next price + 1c (at most 99c), contracts C = floor(stake / F),
// fee = 0.07 × C × F × (1 − F) dollars rounded up to a cent, result = (won ? C : 0) − C × F − fee.
#include "engine/backtest.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

// A local time, so the day labels come out the same in every time zone.
double local(int day, int hour, int minute = 0)
{
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;  // December
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return (double)mktime(&t);
}

struct Row {
    double window, minute, left;
    int side;
    double price, next, safety, momentum;
    int won, near;
};

// A row line as the data file holds it.
std::string line(const Row& r)
{
    char text[200];
    snprintf(text, sizeof text, "%.0f,%.0f,%.12g,%d,%.12g,%.12g,%.12g,%.12g,%d,%d\n", r.window, r.minute, r.left, r.side, r.price,
             r.next, r.safety, r.momentum, r.won, r.near);
    return text;
}

// A data file with one section for the bot, read back the way the test reads it.
std::vector<BacktestRow> rows_of(const std::vector<Row>& rows, const std::string& bot = "BTC-15m")
{
    std::string text = "VLTT1 1765700000\nM " + bot + "\n";
    for (const Row& r : rows)
        text += line(r);
    return backtest_rows(text, bot);
}

BacktestResult replay(const std::vector<Row>& rows, const Rules& rules, bool hourly = false,
                      const TradingHours& hours = TradingHours())
{
    return replay_backtest(rows_of(rows, hourly ? "BTC-1h" : "BTC-15m"), rules, hourly, hours);
}

const double mon = local(14, 12);  // Mon 12-14, noon

// The plain row: 5 minutes left, side yes, price 90c, a minute later 91c, safety 2, rising, won.
// F = 0.92, C = floor(2 / 0.92) = 2, fee = 0.07 × 2 × 0.92 × 0.08 = 0.0103 -> 0.02,
// win = 2 − 1.84 − 0.02 = +0.14.
Row plain(double window = mon, double minute = mon + 60)
{
    return Row{window, minute, 5, 1, 0.90, 0.91, 2.0, 1.0, 1, 1};
}

}  // namespace

TEST(BacktestReplay, EachRuleOfAMinuteInItsOrder)
{
    struct Case {
        const char* what;
        void (*change)(Row&, Rules&, TradingHours&);
        int bets;
    } cases[] = {
        {"the plain row bets", [](Row&, Rules&, TradingHours&) {}, 1},
        {"1.9 minutes left is under t0 2", [](Row& r, Rules&, TradingHours&) { r.left = 1.9; }, 0},
        {"2 minutes left is t0 itself", [](Row& r, Rules&, TradingHours&) { r.left = 2; }, 1},
        {"8 minutes left is t1 itself", [](Row& r, Rules&, TradingHours&) { r.left = 8; }, 1},
        {"8.1 minutes left is over t1 8", [](Row& r, Rules&, TradingHours&) { r.left = 8.1; }, 0},
        {"84c is under lo 85c", [](Row& r, Rules&, TradingHours&) { r.price = 0.84; }, 0},
        {"a hair under 85c counts as in range", [](Row& r, Rules&, TradingHours&) { r.price = 0.8499999995; }, 1},
        {"96c is over hi 95c", [](Row& r, Rules&, TradingHours&) { r.price = 0.96; }, 0},
        {"safety 1.49 is under zmin 1.5", [](Row& r, Rules&, TradingHours&) { r.safety = 1.49; }, 0},
        {"safety 1.5 is zmin itself", [](Row& r, Rules&, TradingHours&) { r.safety = 1.5; }, 1},
        {"mom with no movement", [](Row& r, Rules& u, TradingHours&) { u.mom = true, r.momentum = 0; }, 0},
        {"mom with the coin moving our way", [](Row& r, Rules& u, TradingHours&) { u.mom = true, r.momentum = 0.1; }, 1},
        {"without mom a falling coin still bets", [](Row& r, Rules&, TradingHours&) { r.momentum = -3; }, 1},
        {"daily stop 0: a day result of 0 is not above 0", [](Row&, Rules& u, TradingHours&) { u.daily_loss = 0; }, 0},
        {"trading hours 9:00-17:00 around noon",
         [](Row&, Rules&, TradingHours& h) { h.on = true, h.start = 540, h.end = 1020; }, 1},
        {"trading hours 13:00-17:00 leave noon out",
         [](Row&, Rules&, TradingHours& h) { h.on = true, h.start = 780, h.end = 1020; }, 0},
        {"max_per_window 0 allows nothing", [](Row&, Rules& u, TradingHours&) { u.max_per_window = 0; }, 0},
    };
    for (const Case& c : cases) {
        Row row = plain();
        Rules rules = starter_rules(false);
        TradingHours hours;
        c.change(row, rules, hours);
        BacktestResult r = replay({row}, rules, false, hours);
        EXPECT_EQ(r.bets, c.bets) << c.what;
        EXPECT_EQ(r.skipped, 0) << c.what;
        if (c.bets == 1) {
            EXPECT_NEAR(r.pnl, 0.14, 1e-9) << c.what;
        }
    }
}

TEST(BacktestReplay, TheBestRowOfAMinuteIsInRangeFirstThenSafest)
{
    Rules rules = starter_rules(false);
    double m = mon + 60;
    // Rows of one minute, in file order. The winner is the 92c row: in range beats out of range
    // (97c, safety 5), higher safety beats lower (1.6), and an equal safety (93c) does not
    // replace it. F = 0.94, C = floor(2 / 0.94) = 2, fee = 0.07 × 2 × 0.94 × 0.06 = 0.0079 -> 0.01,
    // win = 2 − 1.88 − 0.01 = +0.11. (The 90c row would give +0.14, the 93c row +0.07.)
    BacktestResult r = replay(
        {
            {mon, m, 5, 1, 0.97, 0.98, 5.0, 1, 1, 1},
            {mon, m, 5, 1, 0.90, 0.91, 1.6, 1, 1, 1},
            {mon, m, 5, 1, 0.92, 0.93, 2.5, 1, 1, 1},
            {mon, m, 5, 1, 0.99, 0.99, 9.0, 1, 1, 1},
            {mon, m, 5, 1, 0.93, 0.95, 2.5, 1, 1, 1},
        },
        rules);
    EXPECT_EQ(r.bets, 1);
    EXPECT_NEAR(r.pnl, 0.11, 1e-9);

    // The best row alone is tested: an in-range row below the safety margin wins the minute
    // over a safer row out of range, and then fails, so nothing is bet.
    r = replay({{mon, m, 5, 1, 0.97, 0.98, 3.0, 1, 1, 1}, {mon, m, 5, 1, 0.90, 0.91, 1.0, 1, 1, 1}}, rules);
    EXPECT_EQ(r.bets, 0);

    // Rows arrive in any order: the replay sorts by window, then minute. The first minute of
    // the window (5 minutes left) bets +0.14; the later one finds the window used up.
    Row later = plain(mon, mon + 120);
    later.left = 4;
    later.next = 0.95;
    r = replay({later, plain(mon, mon + 60)}, rules);
    EXPECT_EQ(r.bets, 1);
    EXPECT_NEAR(r.pnl, 0.14, 1e-9);
}

TEST(BacktestReplay, NearestThreeStrikesOnlyForAnHourlyBot)
{
    Rules rules = starter_rules(true);  // t0 5, t1 20
    rules.near3 = true;
    double m = mon + 60;
    // The only in-range row is not among the three nearest strikes; the near row is at 97c.
    std::vector<Row> rows = {{mon, m, 10, 1, 0.90, 0.91, 3.0, 1, 1, 0}, {mon, m, 10, 1, 0.97, 0.98, 2.0, 1, 1, 1}};
    EXPECT_EQ(replay(rows, rules, true).bets, 0);
    // A 15-minute bot ignores near3 (t0 5 and t1 20 still let 10 minutes through).
    EXPECT_EQ(replay(rows, rules, false).bets, 1);
    rules.near3 = false;
    EXPECT_EQ(replay(rows, rules, true).bets, 1);
}

TEST(BacktestReplay, WindowsKeepToTheirBetCountAndFirstSide)
{
    Rules rules = starter_rules(false);
    rules.max_per_window = 2;
    double w2 = mon + 900;
    BacktestResult r = replay(
        {
            // Window 1. No later price: the bet is counted (side yes, 1 of 2) and skipped.
            {mon, mon + 60, 7, 1, 0.90, 0, 2, 1, 1, 1},
            // The other side is passed.
            {mon, mon + 120, 6, 0, 0.90, 0.91, 2, 1, 1, 1},
            // 95c then 96c: F = 0.97 over the ceiling hi 0.95: counted (2 of 2) and skipped.
            {mon, mon + 180, 5, 1, 0.95, 0.96, 2, 1, 1, 1},
            // The window is used up.
            {mon, mon + 240, 4, 1, 0.90, 0.91, 2, 1, 1, 1},
            // Window 2: a fresh count and side. Side no bets, +0.14; then side no again, +0.14.
            {w2, w2 + 60, 5, 0, 0.90, 0.91, 2, 1, 1, 1},
            {w2, w2 + 120, 4, 0, 0.90, 0.91, 2, 1, 1, 1},
            {w2, w2 + 180, 3, 0, 0.90, 0.91, 2, 1, 1, 1},
        },
        rules);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(r.bets, 2);
    EXPECT_EQ(r.wins, 2);
    EXPECT_NEAR(r.pnl, 0.28, 1e-9);
    EXPECT_NEAR(r.staked, 2 * 1.86, 1e-9);  // 2 × 0.92 + 0.02 per bet
}

TEST(BacktestReplay, FillsAMinuteLateAtOneCentWorseUnderThePayUpCeiling)
{
    struct Case {
        const char* what;
        double hi, pay_hi, next;
        int bets, skipped;
        double pnl;
    } cases[] = {
        // 95c a minute later: F = 0.96 over hi 0.95 with no pay-up limit.
        {"no pay-up: the ceiling is hi", 0.95, 0, 0.95, 0, 1, 0},
        // pay_hi 0.97: F = 0.96, C = 2, fee = 0.07 × 2 × 0.96 × 0.04 = 0.0054 -> 0.01;
        // a loss: −1.92 − 0.01 = −1.93.
        {"pay-up 97c lets 96c through", 0.95, 0.97, 0.95, 1, 0, -1.93},
        {"pay-up 95.99c stops 96c", 0.95, 0.9599, 0.95, 0, 1, 0},
        // A pay-up under hi does not lower the ceiling: F = 0.92 ≤ 0.95. −1.84 − 0.02 = −1.86.
        {"pay-up under hi is ignored", 0.95, 0.90, 0.91, 1, 0, -1.86},
        // 98.5c + 1c is held at 99c: C = floor(2 / 0.99) = 2, fee = 0.07 × 2 × 0.99 × 0.01 =
        // 0.0014 -> 0.01; −1.98 − 0.01 = −1.99.
        {"the fill stops at 99c", 0.95, 0.99, 0.985, 1, 0, -1.99},
        {"no later price is never filled", 0.95, 0.99, 0, 0, 1, 0},
        {"a negative later price is no price", 0.95, 0.99, -0.5, 0, 1, 0},
    };
    for (const Case& c : cases) {
        Rules rules = starter_rules(false);
        rules.hi = c.hi;
        rules.pay_hi = c.pay_hi;
        Row row = plain();
        row.next = c.next;
        row.won = 0;
        BacktestResult r = replay({row}, rules);
        EXPECT_EQ(r.bets, c.bets) << c.what;
        EXPECT_EQ(r.skipped, c.skipped) << c.what;
        EXPECT_NEAR(r.pnl, c.pnl, 1e-9) << c.what;
    }
}

TEST(BacktestReplay, SizesFromTheStakeWithTheLiveTolerance)
{
    struct Case {
        const char* what;
        double stake, price, next;
        int bets, skipped;
        double pnl;
    } cases[] = {
        // 1.88 / (0.93 + 0.01) is 1.9999999999999998 in doubles; the 1e-9 tolerance of the live
        // sizing makes it 2. fee = 0.07 × 2 × 0.94 × 0.06 = 0.0079 -> 0.01; 2 − 1.88 − 0.01 = 0.11.
        {"$1.88 at 94c is 2 contracts", 1.88, 0.93, 0.93, 1, 0, 0.11},
        // 0.91 / 0.92 < 1: counted and skipped.
        {"less than one contract", 0.91, 0.90, 0.91, 0, 1, 0},
        {"a negative stake buys nothing", -5, 0.90, 0.91, 0, 1, 0},
        // 10000 / 0.92 = 10869.56 -> 10869 contracts; fee = 0.07 × 10869 × 0.92 × 0.08 =
        // 55.997 -> 56.00; 10869 − 9999.48 − 56 = 813.52.
        {"the largest stake", 10000, 0.90, 0.91, 1, 0, 813.52},
        // More contracts than an order can carry cannot be placed.
        {"beyond any order size", 1e12, 0.90, 0.91, 0, 1, 0},
    };
    for (const Case& c : cases) {
        Rules rules = starter_rules(false);
        rules.stake = c.stake;
        Row row = plain();
        row.price = c.price;
        row.next = c.next;
        BacktestResult r = replay({row}, rules);
        EXPECT_EQ(r.bets, c.bets) << c.what;
        EXPECT_EQ(r.skipped, c.skipped) << c.what;
        EXPECT_NEAR(r.pnl, c.pnl, 1e-6) << c.what;
    }
}

TEST(BacktestReplay, PercentStakesFollowTheMovingBalanceAndTheDailyStop)
{
    Rules rules = starter_rules(false);
    rules.stake_pct = true;
    rules.pct = 25;
    rules.daily_loss = 20;
    double tue = local(15, 12), wed = local(16, 12);
    // Every fill is F = 0.90 (89c, then 89c a minute later).
    auto at = [](double window, int won) { return Row{window, window + 60, 5, 1, 0.89, 0.89, 2, 1, won, 1}; };
    BacktestResult r = replay(
        {
            // Balance 100: N = 25, C = floor(25 / 0.9) = 27, fee = 0.07 × 27 × 0.9 × 0.1 = 0.1701
            // -> 0.18; win = 27 − 24.30 − 0.18 = +2.52. Balance 102.52, Monday +2.52.
            at(mon, 1),
            // N = 25.63, C = floor(28.48) = 28, fee = 0.1764 -> 0.18; loss = −25.20 − 0.18 =
            // −25.38. Balance 77.14, Monday −22.86.
            at(mon + 900, 0),
            // Monday's −22.86 is not above −20: stopped for the day.
            at(mon + 1800, 1),
            // Tuesday starts at 0. N = 19.285, C = floor(21.43) = 21, fee = 0.1323 -> 0.14;
            // win = 21 − 18.90 − 0.14 = +1.96. (A fixed $100 balance would have bought 27.)
            at(tue, 1),
            // Wednesday has rows but no bet (8c is out of range).
            Row{wed, wed + 60, 5, 1, 0.08, 0.09, 2, 1, 1, 1},
        },
        rules);
    EXPECT_EQ(r.bets, 3);
    EXPECT_EQ(r.wins, 2);
    EXPECT_EQ(r.losses, 1);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_NEAR(r.pnl, 2.52 - 25.38 + 1.96, 1e-9);
    EXPECT_NEAR(r.staked, 24.48 + 25.38 + 19.04, 1e-9);
    ASSERT_EQ(r.days.size(), 3u);
    EXPECT_EQ(r.days[0].day, "Mon 12-14");
    EXPECT_NEAR(r.days[0].pnl, -22.86, 1e-9);
    EXPECT_EQ(r.days[1].day, "Tue 12-15");
    EXPECT_NEAR(r.days[1].pnl, 1.96, 1e-9);
    EXPECT_EQ(r.days[2].day, "Wed 12-16");
    EXPECT_EQ(r.days[2].pnl, 0);
    EXPECT_NEAR(r.best_day, 1.96, 1e-9);
    EXPECT_NEAR(r.worst_day, -22.86, 1e-9);
}

TEST(BacktestReplay, ADayWithoutBetsCanBeTheBestOrTheWorst)
{
    Rules rules = starter_rules(false);
    double tue = local(15, 12);
    Row idle{tue, tue + 60, 5, 1, 0.50, 0.51, 2, 1, 1, 1};  // out of range
    Row lost = plain();
    lost.won = 0;  // −1.86
    BacktestResult r = replay({lost, idle}, rules);
    ASSERT_EQ(r.days.size(), 2u);
    EXPECT_EQ(r.best_day, 0);
    EXPECT_NEAR(r.worst_day, -1.86, 1e-9);

    r = replay({plain(), idle}, rules);  // +0.14 on Monday
    EXPECT_NEAR(r.best_day, 0.14, 1e-9);
    EXPECT_EQ(r.worst_day, 0);

    // Only a day without bets: both are 0.
    r = replay({idle}, rules);
    ASSERT_EQ(r.days.size(), 1u);
    EXPECT_EQ(r.days[0].day, "Tue 12-15");
    EXPECT_EQ(r.best_day, 0);
    EXPECT_EQ(r.worst_day, 0);
    EXPECT_EQ(r.bets, 0);
}

TEST(BacktestReplay, AWindowCountsOnTheDayOfItsOwnTime)
{
    // A window that opened before midnight counts on that day, even for a minute after it.
    Rules rules = starter_rules(false);
    double late = local(14, 23, 50);
    Row row{late, late + 11 * 60, 5, 1, 0.90, 0.91, 2, 1, 1, 1};  // the minute is Tuesday 00:01
    BacktestResult r = replay({row}, rules);
    ASSERT_EQ(r.days.size(), 1u);
    EXPECT_EQ(r.days[0].day, "Mon 12-14");
    EXPECT_EQ(backtest_day_label(local(15, 0, 0) + 0.9), "Tue 12-15");  // truncated to the second
}
