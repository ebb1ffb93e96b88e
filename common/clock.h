// The program's one clock and its time texts.
#pragma once
#include <cstdint>
#include <string>

double now_seconds();                 // wall clock, seconds since 1970 UTC, sub-second

// Waits timed on the wall clock. It may be set back while the program runs (NTP stepping a clock
// that ran fast, a laptop resumed with a wrong one, the user): every stamp made before the step
// then lies ahead of now, and a wait would last its own length plus the whole step. Each wait of
// the trading engine holds its stamps through these at each look, so none lasts longer than its
// own length counted from the first look after the step. A clock set forward or left alone
// changes nothing.
//
// A wait's start ahead of now was made before the clock went back: the wait starts again at now.
void hold_wait_start(double& start, double now);
// A wait's end further ahead than the wait's length is brought back to now + length.
void hold_wait_end(double& end, double now, double length);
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
