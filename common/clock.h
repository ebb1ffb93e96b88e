// The program's two clocks (the wall clock for dates, the steady clock for waits) and its time
// texts.
#pragma once
#include <cstdint>
#include <limits>
#include <string>

double now_seconds();  // wall clock, seconds since 1970 UTC, sub-second: for dates, never waits

// A reading of the clock that only runs forward (std::chrono::steady_clock), in seconds from
// an arbitrary start. Every wait within a run is timed on it: the wall clock may be stepped
// either way while the program runs (NTP, a resumed laptop, the user), and a wait timed on it
// would end early or late by the step. The wall clock is for dates: what is saved, shown, or
// compared with an outside time. A type of its own, so the two never mix unnoticed. The default
// lies before every reading: a wait that began then is over, a deadline then has passed.
struct SteadyTime {
    double seconds = -std::numeric_limits<double>::infinity();
};
SteadyTime steady_now();
inline SteadyTime operator+(SteadyTime t, double d) { return {t.seconds + d}; }
inline SteadyTime operator-(SteadyTime t, double d) { return {t.seconds - d}; }
inline double operator-(SteadyTime a, SteadyTime b) { return a.seconds - b.seconds; }
inline bool operator<(SteadyTime a, SteadyTime b) { return a.seconds < b.seconds; }
inline bool operator<=(SteadyTime a, SteadyTime b) { return a.seconds <= b.seconds; }
inline bool operator>(SteadyTime a, SteadyTime b) { return a.seconds > b.seconds; }
inline bool operator>=(SteadyTime a, SteadyTime b) { return a.seconds >= b.seconds; }
inline bool operator==(SteadyTime a, SteadyTime b) { return a.seconds == b.seconds; }
inline bool operator!=(SteadyTime a, SteadyTime b) { return a.seconds != b.seconds; }

// One reading of both clocks, taken together: the trading pass and the services' turns read
// it once and use it for every date (wall) and every wait (steady) of theirs.
struct Moment {
    double wall = 0;
    SteadyTime steady;
};
Moment moment_now();

// Where a wait stamped on the wall clock before this run (a saved record's) ends on the steady
// clock: what the wall clock leaves of it, never less than nothing and never more than the
// wait's whole length, so a clock set wrong in between neither cuts it short nor stretches it.
SteadyTime steady_end_of_saved_wait(double wall_end, const Moment& now, double length);

std::string today_date();             // local date "%Y-%m-%d"
int32_t utc_hour(double t);           // 0..23
std::string iso_utc_text(int64_t t);  // "%Y-%m-%dT%H:%M:%SZ"
// "%Y-%m-%dT%H:%M[:%S[.fraction]]" read as UTC (anything after the seconds is ignored); 0 when
// unreadable, when a field is out of its range (month 13, day 31 of April, hour 24, minute 60,
// seconds of 61 or more) or when the time is not plausible.
double parse_iso_utc(const std::string& text);
std::string minutes_text(int32_t m);  // minute of the day as "9:00 AM"

// Plausible times from outside (exchange dates, candle times, market closes): the years 2000
// to 2200, from 2000-01-01T00:00:00Z up to, not including, 2201-01-01T00:00:00Z. Inside them
// times, their differences and their milliseconds stay far from the int64 limits.
inline constexpr int64_t plausible_time_first = 946684800;
inline constexpr int64_t plausible_time_end = 7289654400;
bool plausible_unix_time(double t);

// Times this program stamps on what it saves (an order's send, a bid's placing): from 2020
// up to 2100, 2020-01-01T00:00:00Z to 2100-01-01T00:00:00Z. The state file takes no other, so
// no stamp outside them is ever made: a record the program saved always loads again.
inline constexpr int64_t stamp_time_first = 1577836800;
inline constexpr int64_t stamp_time_last = 4102444800;
bool plausible_stamp_time(double t);

// Seconds since 1970 of a UTC calendar time (month 1..12, second 0..60, a leap second counting
// as the next minute's first); 0 when a field is out of its range or the time is not plausible.
int64_t utc_calendar_seconds(int year, int month, int day, int hour, int minute, int second);
