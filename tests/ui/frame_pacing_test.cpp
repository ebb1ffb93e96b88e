#include "ui/frame_pacing.h"

#include <gtest/gtest.h>

TEST(FrameInterval, DisplayRateWhileShownAndFourFramesASecondOtherwise)
{
    const struct {
        int refresh_rate;
        bool shown;
        double interval;
    } cases[] = {
        {60, true, 1.0 / 60},
        {144, true, 1.0 / 144},
        {0, true, 1.0 / 60},   // Xvfb and some virtual displays report no rate
        {60, false, 0.25},     // minimised or hidden
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(frame_interval(c.refresh_rate, c.shown), c.interval) << c.refresh_rate << " " << c.shown;
}
