// The clock-step tests run again at uptimes just under powers of two (see tests/CMakeLists.txt),
// where seconds added to a steady reading with a fraction are rounded: the steady_start preload
// moves the steady clock there. These make sure such a run really reads the uptime it was given,
// keeps the machine's wall clock, and still waits real time on the moved clock.
#include "common/clock.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// The uptime the run was started at, in whole seconds; NaN in a run at the machine's own.
double given_start()
{
    const char* s = std::getenv("VELTRANO_TEST_STEADY_START");
    return s && *s ? std::atof(s) : NAN;
}

}  // namespace

TEST(ClockStepUptime, TheSteadyClockReadsTheUptimeTheRunWasGiven)
{
    double start = given_start();
    if (std::isnan(start))
        GTEST_SKIP() << "a run at the machine's uptime";
    SteadyTime now = steady_now();
    EXPECT_GE(now.seconds, start) << "the preload did not move the steady clock";
    EXPECT_LT(now.seconds, start + 120) << "more than the run's time limit after its start";
    EXPECT_NEAR(now_seconds(), (double)time(nullptr), 2) << "the wall clock was moved too";
}

// A wait until a deadline on the steady clock reaches the kernel as a deadline on the machine's:
// unmoved, it would end at once below the machine's uptime and hang above it.
TEST(ClockStepUptime, AWaitOnTheSteadyClockLastsItsRealLength)
{
    if (std::isnan(given_start()))
        GTEST_SKIP() << "a run at the machine's uptime";
    std::mutex m;
    std::condition_variable never_told;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(never_told.wait_for(lock, std::chrono::milliseconds(200)), std::cv_status::timeout);
}
