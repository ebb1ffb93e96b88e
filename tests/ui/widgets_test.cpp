/*
 * Table-driven tests for the shared widget helpers: relative-time text, signed money text, coin
 * colours and initials, dollar parsing, stepper rounding and tile-state colours. Each EXPECT
 * streams its input, so a failing row names itself.
 */
#include "ui/widgets.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

TEST(TimeAgo, PicksTheUnitByAge)
{
    // Under 90 s the age prints in seconds, under 5400 s in minutes, then in hours with one
    // decimal; negative, NaN and very old ages such as 200,000,000 s print "never", while
    // 100,000,000 s is still shown in hours.
    const struct {
        double seconds;
        const char* want;
    } cases[] = {
        {0, "0s ago"},
        {89.9, "90s ago"},          // still the seconds form, rounded by the format
        {90, "2m ago"},             // 1.5 minutes rounds to 2
        {5399, "90m ago"},
        {5400, "1.5h ago"},
        {100000000, "27777.8h ago"},
        {-1, "never"},
        {200000000, "never"},
        {std::nan(""), "never"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_ago(c.seconds), c.want) << c.seconds;
}

TEST(MoneyText, SignFollowsTheUnroundedAmount)
{
    // The sign comes from the amount before rounding, so -0.004 prints -$0.00; plus only adds "+"
    // to amounts that are not negative.
    const struct {
        double amount;
        bool plus;
        const char* want;
    } cases[] = {
        {0, true, "+$0.00"},    {0, false, "$0.00"},       {-0.004, false, "-$0.00"},
        {2.5, false, "$2.50"},  {2.5, true, "+$2.50"},     {-12.345, true, "-$12.35"},
        {1234.5, false, "$1234.50"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(money_text(c.amount, c.plus), c.want) << c.amount << " plus=" << c.plus;
}

TEST(CoinColor, TableThenHash)
{
    // Coins that start with a table key take its fixed colour. Other coins hash their bytes with
    // multiplier 131, mask the result with 0x3F3F3F and OR in 0x404040, so each channel lies in
    // 0x40..0x7F; the empty string gives 0x404040 alone.
    const struct {
        const char* coin;
        uint32_t want;
    } cases[] = {
        {"BTC", 0xF7931A},
        {"BTCX", 0xF7931A},      // starts with a key
        {"EURUSD", 0x3773F5},
        {"GBPUSD", 0xC2456A},
        {"HYPE", 0x2BB8A5},
        // "abc": h = (97*131 + 98)*131 + 99 = 1677554 = 0x1998F2; & 0x3F3F3F = 0x191832; | 0x404040
        {"abc", 0x595872},
        {"", 0x404040},
    };
    for (const auto& c : cases)
        EXPECT_EQ(coin_color(c.coin), c.want) << c.coin;
}

TEST(CoinInitials, FirstLetterOrFirstThree)
{
    EXPECT_EQ(coin_initials("DOGE"), "D");
    EXPECT_EQ(coin_initials("BTC"), "B");
    EXPECT_EQ(coin_initials("EURUSD"), "EUR");
    EXPECT_EQ(coin_initials("HYPER"), "HYP");
    EXPECT_EQ(coin_initials(""), "");
}

TEST(ParseDollars, ReadsWhatAUserTypes)
{
    const struct {
        const char* text;
        bool ok;
        double want;
    } cases[] = {
        {"12", true, 12},       {"$12", true, 12},   {"  $7.5", true, 7.5}, {"-3", true, -3},
        {"$-0.25", true, -0.25}, {"12abc", true, 12}, {"", false, 0},       {"$", false, 0},
        {"abc", false, 0},      {"inf", false, 0},   {"nan", false, 0},     {"1e999", false, 0},
    };
    for (const auto& c : cases) {
        // -99 is a sentinel: a failed parse must leave the output untouched. A leading '$' and
        // spaces are accepted and trailing text is ignored, but an input without digits, an
        // infinity, a NaN or an overflow is rejected.
        double v = -99;
        EXPECT_EQ(parse_dollars(c.text, v), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(v, c.want) << c.text;
        else
            EXPECT_EQ(v, -99) << c.text;
    }
}

TEST(StepperValue, RoundsHalvesAwayAndClamps)
{
    const struct {
        double typed;
        double want;
    } cases[] = {
        {7.5, 8}, {7.49, 7}, {0, 1}, {-4, 1}, {1, 1}, {10000, 10000}, {20000, 10000}, {2.5, 3},
    };
    // Halves round away from zero (2.5 to 3, 7.5 to 8), then the value is clamped to 1..10000, so
    // 0 and -4 both become 1.
    for (const auto& c : cases)
        EXPECT_EQ(stepper_value(c.typed, 1, 10000), c.want) << c.typed;
}

TEST(TileState, ColourOfEachState)
{
    // Buy zone and wait reuse palette colours; off and in-bet have fixed components.
    EXPECT_FLOAT_EQ(tile_state_color(TileState::buy_zone).g, Palette::green.g);
    EXPECT_FLOAT_EQ(tile_state_color(TileState::wait).r, Palette::amber.r);
    Rgba off = tile_state_color(TileState::off);
    EXPECT_FLOAT_EQ(off.r, 0.42f);
    Rgba bet = tile_state_color(TileState::in_bet);
    EXPECT_FLOAT_EQ(bet.r, 0.98f);
    EXPECT_FLOAT_EQ(bet.g, 0.8f);
}
