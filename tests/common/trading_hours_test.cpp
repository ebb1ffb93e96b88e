#include "common/trading_hours.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

// Local time is fixed to UTC+1 without daylight saving, so the moments below are exact.
class TradingHoursTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "XYZ-1", 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
    // A local wall-clock moment in the zone above.
    static double local_time(int y, int mo, int d, int h, int mi)
    {
        struct tm lt{};
        lt.tm_year = y - 1900;
        lt.tm_mon = mo - 1;
        lt.tm_mday = d;
        lt.tm_hour = h;
        lt.tm_min = mi;
        lt.tm_isdst = 0;
        return (double)mktime(&lt);
    }
};

TEST_F(TradingHoursTest, OvernightWeekdaysOnly)
{
    TradingHours h{true, 1320, 360, true};  // 10 PM to 6 AM, Mon-Fri
    // 2025-06-06 is a Friday.
    struct Case {
        const char* what;
        double t;
        bool inside;
    };
    const Case cases[] = {
        {"Saturday 02:00 belongs to Friday night", local_time(2025, 6, 7, 2, 0), true},
        {"Monday 02:00 belongs to Sunday night", local_time(2025, 6, 9, 2, 0), false},
        {"Friday 23:00", local_time(2025, 6, 6, 23, 0), true},
        {"Saturday 23:00", local_time(2025, 6, 7, 23, 0), false},
        {"Tuesday 12:00", local_time(2025, 6, 10, 12, 0), false},
        {"Tuesday 05:59", local_time(2025, 6, 10, 5, 59), true},
        {"Tuesday 06:00 is the end", local_time(2025, 6, 10, 6, 0), false},
        {"Tuesday 22:00 is the start", local_time(2025, 6, 10, 22, 0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(in_trading_hours(h, c.t), c.inside) << c.what;
}

TEST_F(TradingHoursTest, DaytimeAndWholeDay)
{
    TradingHours day{true, 540, 1020, false};
    EXPECT_FALSE(in_trading_hours(day, local_time(2025, 6, 10, 8, 59)));
    EXPECT_TRUE(in_trading_hours(day, local_time(2025, 6, 10, 9, 0)));
    EXPECT_TRUE(in_trading_hours(day, local_time(2025, 6, 10, 16, 59)));
    EXPECT_FALSE(in_trading_hours(day, local_time(2025, 6, 10, 17, 0)));

    TradingHours all{true, 600, 600, true};
    EXPECT_TRUE(in_trading_hours(all, local_time(2025, 6, 10, 3, 0)));   // Tuesday
    EXPECT_FALSE(in_trading_hours(all, local_time(2025, 6, 8, 12, 0)));  // Sunday
}

TEST_F(TradingHoursTest, OffMeansAnyTime)
{
    TradingHours off{false, 1320, 360, true};
    for (double t : {local_time(2025, 6, 7, 12, 0), local_time(2025, 6, 10, 12, 0), 0.0})
        EXPECT_TRUE(in_trading_hours(off, t));
}

TEST(TradingHoursText, Texts)
{
    EXPECT_EQ(trading_hours_text({false, 540, 1020, true}), "any time");
    EXPECT_EQ(trading_hours_text({true, 540, 1020, false}), "9:00 AM - 5:00 PM");
    EXPECT_EQ(trading_hours_text({true, 540, 1020, true}), "9:00 AM - 5:00 PM, Mon-Fri");
    EXPECT_EQ(trading_hours_text({true, 300, 300, true}), "all day, Mon-Fri");
    EXPECT_EQ(trading_hours_text({true, 300, 300, false}), "all day");
}
