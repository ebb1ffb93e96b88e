#include "common/clock.h"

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
