#include "ui/frame_pacing.h"

#include <gtest/gtest.h>

TEST(FrameInterval, DisplayRateInUseTenFramesASecondWhenQuietFourWhenHidden)
{
    const struct {
        int refresh_rate;
        bool shown;
        bool quiet;
        double interval;
    } cases[] = {
        {60, true, false, 1.0 / 60},
        {144, true, false, 1.0 / 144},
        {0, true, false, 1.0 / 60},  // Xvfb and some virtual displays report no rate
        {0, true, true, 0.1},        // no input for a second
        {144, true, true, 0.1},
        {60, false, false, 0.25},    // minimised or hidden
        {60, false, true, 0.25},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(frame_interval(c.refresh_rate, c.shown, c.quiet), c.interval)
            << c.refresh_rate << " " << c.shown << " " << c.quiet;
}
