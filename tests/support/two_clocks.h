// A run's two clocks as a test drives them: time passes on both, and a step of the wall clock
// (NTP, a resumed laptop, the user) moves the wall clock alone.
#pragma once
#include "common/clock.h"

#include <cmath>
#include <ostream>

// The wall clock reading `wall` and the steady clock the same number of seconds: a run whose
// wall clock is never stepped, so a test's times serve both.
inline Moment at(double wall)
{
    return {wall, SteadyTime{wall}};
}

// Both clocks now, the steady one taken on to its next whole second, so that seconds a test adds
// to it are exact at any uptime. A reading with a fraction is rounded where a sum crosses a power
// of two (60 s on from an uptime of 4066.1 s can come out a hair under 60 s later), and a pass
// meant to land on the end of a wait then falls short of it. The wall clock, near 1.8e9 s for
// decades yet, adds whole seconds exactly.
inline Moment moment_now_whole_steady()
{
    Moment m = moment_now();
    m.steady.seconds = std::ceil(m.steady.seconds);
    return m;
}

// GoogleTest prints a steady time as its seconds.
inline void PrintTo(SteadyTime t, std::ostream* os)
{
    *os << t.seconds << " s on the steady clock";
}

struct TwoClocks {
    Moment now{1800000000, {1000}};

    void pass(double seconds)
    {
        now.wall += seconds;
        now.steady = now.steady + seconds;
    }
    void step(double seconds) { now.wall += seconds; }
};

// The steps every wait is tried with.
struct WallStep {
    const char* name;
    double seconds;
};
inline constexpr WallStep wall_steps[] = {
    {"clock unchanged", 0},
    {"set back 120 s", -120},
    {"set on 120 s", 120},
};

// The wall clock's course in a run of trading passes 3 s of real time apart: stepped between
// the first pass and the second, and for the last course put right again between the third and
// the fourth (6 s after the step).
struct WallCourse {
    const char* name;
    double step;            // seconds added to the wall clock after the first pass
    int put_right_at_pass;  // the first pass after it was put right; 0: never
};
inline constexpr WallCourse wall_courses[] = {
    {"clock unchanged", 0, 0},
    {"set back 120 s", -120, 0},
    {"set forward 120 s", 120, 0},
    {"set back 120 s, put right 6 s later", -120, 3},
};
inline constexpr double pass_seconds = 3;

// The reading of both clocks at pass k (0: the first, at `first`).
inline Moment pass_moment(const Moment& first, const WallCourse& course, int k)
{
    bool stepped = k >= 1 && (course.put_right_at_pass == 0 || k < course.put_right_at_pass);
    return {first.wall + pass_seconds * k + (stepped ? course.step : 0), first.steady + pass_seconds * k};
}
