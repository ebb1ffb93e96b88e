#include "common/clock.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

TEST(Clock, MinutesText)
{
    struct Case {
        int m;
        const char* text;
    };
    const Case cases[] = {{0, "12:00 AM"},   {540, "9:00 AM"},   {720, "12:00 PM"},  {1020, "5:00 PM"},
                          {1439, "11:59 PM"}, {-1, "11:59 PM"},  {1440, "12:00 AM"}, {61, "1:01 AM"},
                          {779, "12:59 PM"}};
    for (const Case& c : cases)
        EXPECT_EQ(minutes_text(c.m), c.text) << c.m;
}

TEST(Clock, ParseIsoUtc)
{
    // date -u -d 2025-01-02T03:04:05Z +%s -> 1735787045
    EXPECT_DOUBLE_EQ(parse_iso_utc("2025-01-02T03:04:05Z"), 1735787045.0);
    EXPECT_DOUBLE_EQ(parse_iso_utc("2025-01-02T03:04:05.873Z"), 1735787045.0);
    EXPECT_DOUBLE_EQ(parse_iso_utc("2025-01-02T03:04:05+02:00"), 1735787045.0);  // offsets ignored
    EXPECT_DOUBLE_EQ(parse_iso_utc("2025-01-02T03:04"), 1735787040.0);
    EXPECT_DOUBLE_EQ(parse_iso_utc("2025-01-02"), 0.0);
    EXPECT_DOUBLE_EQ(parse_iso_utc(""), 0.0);
    EXPECT_DOUBLE_EQ(parse_iso_utc("not a time"), 0.0);
}

TEST(Clock, ParseIsoUtcRefusesImpossibleAndImplausibleTimes)
{
    // Expected values from `date -u -d <text> +%s`.
    struct Case {
        const char* text;
        double want;
    };
    const Case cases[] = {
        {"2024-02-29T00:00:00Z", 1709164800},         // a leap day
        {"2025-01-02T03:04:60Z", 1735787100},         // a leap second counts as 03:05:00
        {"2000-01-01T00:00:00Z", 946684800},          // the first plausible second
        {"2200-12-31T23:59:59Z", 7289654399},         // the last one
        {"1999-12-31T23:59:59Z", 0},
        {"2201-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00Z", 0},
        {"99999-01-02T03:04:05Z", 0},                 // a year of five digits
        {"2147483647-01-02T03:04:05Z", 0},
        {"-2025-01-02T03:04:05Z", 0},
        {"2025-13-02T03:04:05Z", 0},
        {"2025-00-02T03:04:05Z", 0},
        {"2025-02-29T03:04:05Z", 0},                  // 2025 is no leap year
        {"2025-04-31T03:04:05Z", 0},
        {"2025-01-00T03:04:05Z", 0},
        {"2025-01-02T24:00:00Z", 0},
        {"2025-01-02T23:60:00Z", 0},
        {"2025-01-02T-1:04:05Z", 0},
        {"2025-01-02T03:04:61Z", 0},
        {"2025-01-02T03:04:-1Z", 0},
        {"2025-01-02T03:04:1e30Z", 0},
        {"2025-01-02T03:04:infZ", 0},
        {"2025-01-02T03:04:nanZ", 0},
        {"2025-001-02T03:04:05Z", 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(parse_iso_utc(c.text), c.want) << c.text;
}

TEST(Clock, PlausibleTimesAndCalendarSeconds)
{
    EXPECT_FALSE(plausible_unix_time(946684799.9));
    EXPECT_TRUE(plausible_unix_time(946684800));
    EXPECT_TRUE(plausible_unix_time(7289654399.9));
    EXPECT_FALSE(plausible_unix_time(7289654400));
    EXPECT_FALSE(plausible_unix_time(NAN));
    EXPECT_FALSE(plausible_unix_time(-9.2e18));
    EXPECT_FALSE(plausible_unix_time(9.2e18));
    // The program's own stamps: 2020-01-01T00:00:00Z (1577836800) to 2100-01-01T00:00:00Z
    // (4102444800), from `date -u -d <date> +%s`.
    EXPECT_FALSE(plausible_stamp_time(1577836799.9));
    EXPECT_TRUE(plausible_stamp_time(1577836800));
    EXPECT_TRUE(plausible_stamp_time(4102444800));
    EXPECT_FALSE(plausible_stamp_time(4102444800.1));
    EXPECT_FALSE(plausible_stamp_time(NAN));
    // 1700000000 is Tue, 14 Nov 2023 22:13:20 UTC.
    EXPECT_EQ(utc_calendar_seconds(2023, 11, 14, 22, 13, 20), 1700000000);
    EXPECT_EQ(utc_calendar_seconds(2023, 11, 31, 22, 13, 20), 0);
    EXPECT_EQ(utc_calendar_seconds(2200, 12, 31, 23, 59, 60), 0);  // the leap second leaves the range
    EXPECT_EQ(utc_calendar_seconds(2147483647, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(utc_calendar_seconds(2023, -2147483647 - 1, 1, 0, 0, 0), 0);
}

TEST(Clock, ParseIsoUtcIgnoresLocalZone)
{
    setenv("TZ", "XYZ-5", 1);  // five hours east of UTC
    tzset();
    EXPECT_DOUBLE_EQ(parse_iso_utc("2025-01-02T03:04:05Z"), 1735787045.0);
    unsetenv("TZ");
    tzset();
}

TEST(Clock, UtcHourAndIsoText)
{
    EXPECT_EQ(utc_hour(59.9), 0);
    EXPECT_EQ(utc_hour(3600), 1);
    EXPECT_EQ(utc_hour(1735787045), 3);
    EXPECT_EQ(iso_utc_text(1735787045), "2025-01-02T03:04:05Z");
    EXPECT_DOUBLE_EQ(parse_iso_utc(iso_utc_text(1700000000)), 1700000000.0);
}

TEST(Clock, NowAndToday)
{
    double a = now_seconds();
    EXPECT_NEAR(a, (double)time(nullptr), 2.0);
    setenv("TZ", "XYZ+14", 1);  // far west: the local date differs from the UTC one for most of the day
    tzset();
    time_t t = time(nullptr);
    struct tm lt{};
    localtime_r(&t, &lt);
    char want[16];
    strftime(want, sizeof want, "%Y-%m-%d", &lt);
    EXPECT_EQ(today_date(), want);
    unsetenv("TZ");
    tzset();
}

// The gap between x and the next double up: one rounding of a sum near x is within it.
static double spacing_at(double x)
{
    return std::nextafter(x, INFINITY) - x;
}

TEST(Clock, SteadyTimeRunsForwardAndItsDefaultLiesBeforeEveryReading)
{
    SteadyTime a = steady_now();
    SteadyTime b = steady_now();
    EXPECT_GE(b - a, 0.0);
    SteadyTime never;
    EXPECT_LT(never, a);
    EXPECT_GE(a - never, 1e300) << "a wait that began at the default is over";
    EXPECT_FALSE(a < never) << "a deadline at the default has passed";
    // Whole seconds on a whole-second time come back exactly, even where the sum crosses a power
    // of two (1024 s).
    const SteadyTime t{1023};
    EXPECT_EQ((t + 5) - t, 5.0);
    EXPECT_EQ(t - (t - 2), 2.0);
    // On a real reading with a fraction the sum may be rounded once, by up to its spacing.
    EXPECT_NEAR((a + 5) - a, 5.0, spacing_at(a.seconds + 5));
    EXPECT_NEAR(a - (a - 2), 2.0, spacing_at(a.seconds));
}

TEST(Clock, SavedWaitEndsNoLaterThanItsLengthNorSoonerThanTheWallClockLeavesIt)
{
    const Moment now{1800000000.0, SteadyTime{500.0}};
    struct Case {
        const char* name;
        double wall_end;  // relative to now.wall
        double length;
        double want;      // steady end relative to now.steady
    };
    const Case cases[] = {
        {"half of it left", 30, 60, 30},
        {"all of it left", 60, 60, 60},
        {"over by the wall clock", -5, 60, 0},
        {"ends now", 0, 60, 0},
        {"further ahead than its length (a clock set back since)", 3600, 60, 60},
        {"no length", 10, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(steady_end_of_saved_wait(now.wall + c.wall_end, now, c.length) - now.steady, c.want) << c.name;
    EXPECT_EQ(steady_end_of_saved_wait(std::nan(""), now, 60) - now.steady, 0.0);
}
