// The keys and bookkeeping that the phases of a pass share.
#include "engine/bets.h"

#include <gtest/gtest.h>

TEST(WindowKey, HourlyDropsTheStrikeQuarterHourKeepsTheTicker)
{
    struct Case {
        const char* ticker;
        bool hourly;
        const char* key;
    } cases[] = {
        {"KXBTCD-25JAN0117-T96999.99", true, "KXBTCD-25JAN0117"},
        {"NODASH", true, "NODASH"},
        {"KXBTC15M-25JAN011715-15", false, "KXBTC15M-25JAN011715-15"},
        {"", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_key(c.ticker, c.hourly), c.key) << c.ticker;
}
