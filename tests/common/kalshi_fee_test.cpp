#include "common/kalshi_fee.h"

#include <gtest/gtest.h>

TEST(KalshiFee, RoundsUpToWholeCents)
{
    struct Case {
        int count;
        double price;
        double fee;
    };
    // 0.07 * n * p * (1 - p) in cents, rounded up.
    const Case cases[] = {
        {1, 0.5, 0.02},    // 1.75c -> 2c
        {10, 0.9, 0.07},   // 6.3c -> 7c
        {100, 0.5, 1.75},  // exactly 175c: the tolerance keeps noise from making it 176c
        {1, 0.99, 0.01},   // 0.0693c -> 1c
        {3, 0.85, 0.03},   // 2.6775c -> 3c
        {2, 0.92, 0.02},   // 1.0304c -> 2c
        {0, 0.5, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(kalshi_fee(c.count, c.price), c.fee) << c.count << " @ " << c.price;
}
