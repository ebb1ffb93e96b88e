/*
 * Tests the pure helpers behind the Rules page without drawing anything: bot labels,
 * cents-to-price rounding, the pay-up slider's starting value and the result texts.
 */
#include "ui/rules_tab.h"

#include <gtest/gtest.h>

TEST(RulesPage, BotLabelsSayTheKind)
{
    BotStatus b;
    b.name = "BTC-15m";
    EXPECT_EQ(rules_bot_label(b), "BTC-15m 15-minute");
    b.name = "BTC-1h";
    b.hourly = true;
    EXPECT_EQ(rules_bot_label(b), "BTC-1h hourly");
}

TEST(RulesPage, PriceSlidersStoreWholeCents)
{
    const struct {
        float cents;
        // These cases show price_from_cents rounding to whole cents: 84.5 goes up to 0.85, 84.49
        // goes down to 0.84 and 97.2 gives 0.97.
        double price;
    } cases[] = {{85, 0.85}, {84.5f, 0.85}, {84.49f, 0.84}, {50, 0.50}, {99, 0.99}, {97.2f, 0.97}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(price_from_cents(c.cents), c.price) << c.cents;
}

TEST(RulesPage, PayUpSliderStandsAtHiUnlessSetAbove)
{
    const struct {
        double hi, pay_hi;
        float cents;
    } cases[] = {
        {0.95, 0, 95},     // not set
        {0.95, 0.98, 98},
        {0.95, 0.90, 95},  // below hi: the page raises it to hi
        {0.88, 0.88, 88},
    };
    // A pay_hi of 0 counts as not set, and a pay_hi below hi is raised to hi, so the slider never
    // starts under hi.
    for (const auto& c : cases) {
        Rules r;
        r.hi = c.hi;
        r.pay_hi = c.pay_hi;
        EXPECT_FLOAT_EQ(pay_up_cents(r), c.cents) << c.hi << " " << c.pay_hi;
    }
}

TEST(RulesPage, ResultTexts)
{
    // With no bets the rate is 0% rather than a division by zero; 2 of 3 rounds to 67%.
    EXPECT_EQ(won_lost_text(3, 1, 4), "3-1 (75%)");
    EXPECT_EQ(won_lost_text(0, 0, 0), "0-0 (0%)");
    EXPECT_EQ(won_lost_text(2, 1, 3), "2-1 (67%)");

    // The return is net over stake as a signed percent with one decimal; a zero or negative stake
    // gives +0.0%.
    EXPECT_EQ(return_per_dollar_text(0, 0), "+0.0%");
    EXPECT_EQ(return_per_dollar_text(0.28, 3.72), "+7.5%");    // 28 / 3.72 = 7.53
    EXPECT_EQ(return_per_dollar_text(-20.9, 68.9), "-30.3%");  // -2090 / 68.9 = -30.33
    EXPECT_EQ(return_per_dollar_text(5, -1), "+0.0%");

    // Every day entry, the last one included, ends in three spaces, and a zero day prints as
    // +$0.00.
    EXPECT_EQ(days_text({{"Mon 12-14", -22.86}, {"Tue 12-15", 1.96}, {"Wed 12-16", 0}}),
              "Mon 12-14 -$22.86   Tue 12-15 +$1.96   Wed 12-16 +$0.00   ");
    EXPECT_EQ(days_text({}), "");

    // No missed bets gives an empty string; one takes the singular.
    EXPECT_EQ(missed_bets_text(0), "");
    EXPECT_EQ(missed_bets_text(1), "1 bet missed because the price moved past your pay-up limit before the order landed.");
    EXPECT_EQ(missed_bets_text(3), "3 bets missed because the price moved past your pay-up limit before the order landed.");
}
