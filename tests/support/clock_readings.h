// Readings of the program's two clocks for tests, which drive them by hand.
#pragma once
#include "common/clock.h"

#include <ostream>

// The wall clock reading `wall` and the steady clock the same number of seconds: a run whose
// wall clock is never stepped, so the tests' times serve both.
inline Moment at(double wall)
{
    return {wall, SteadyTime{wall}};
}

// GoogleTest prints a steady time as its seconds.
inline void PrintTo(SteadyTime t, std::ostream* os)
{
    *os << t.seconds << " s on the steady clock";
}
