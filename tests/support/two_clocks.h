// A run's two clocks as a test drives them: time passes on both, and a step of the wall clock
// (NTP, a resumed laptop, the user) moves the wall clock alone.
#pragma once
#include "common/clock.h"

#include <ostream>

// The wall clock reading `wall` and the steady clock the same number of seconds: a run whose
// wall clock is never stepped, so a test's times serve both.
inline Moment at(double wall)
{
    return {wall, SteadyTime{wall}};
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
