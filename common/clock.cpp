/*
 * Reads the wall and steady clocks as double seconds and converts between Unix seconds and UTC or
 * local calendar texts. parse_iso_utc reads the text fields and hands them to
 * utc_calendar_seconds. That function range-checks each field and keeps the result only inside the
 * plausible window. Any rejection along this path yields 0 rather than an error.
 */
#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

double now_seconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1e9;
}

SteadyTime steady_now()
{
    using namespace std::chrono;
    return {duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e9};
}

Moment moment_now()
{
    return {now_seconds(), steady_now()};
}

SteadyTime steady_end_of_saved_wait(double wall_end, const Moment& now, double length)
{
    double left = wall_end - now.wall;
    if (!(left > 0))  // NaN too: nothing left
        left = 0;
    // Example: a saved wait whose wall end is 30 s away, with length 10, ends at steady now plus
    // 10; one whose wall end has already passed ends at steady now.
    return now.steady + std::min(left, std::max(length, 0.0));
}

std::string today_date()
{
    time_t t = time(nullptr);
    struct tm lt{};
    localtime_r(&t, &lt);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &lt);
    return buf;
}

int32_t utc_hour(double t)
{
    time_t s = (time_t)t;
    struct tm ut{};
    gmtime_r(&s, &ut);
    return ut.tm_hour;
}

std::string iso_utc_text(int64_t t)
{
    time_t s = (time_t)t;
    struct tm ut{};
    gmtime_r(&s, &ut);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &ut);
    return buf;
}

bool plausible_unix_time(double t)
{
    return t >= (double)plausible_time_first && t < (double)plausible_time_end;
}

bool plausible_stamp_time(double t)
{
    return t >= (double)stamp_time_first && t <= (double)stamp_time_last;
}

static bool leap_year(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t utc_calendar_seconds(int year, int month, int day, int hour, int minute, int second)
{
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Bounded before converting: out-of-range fields would otherwise be carried into the
    // next month or year, and huge ones overflow the conversion's int arithmetic.
    if (year < 2000 || year > 2200 || month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return 0;
    // February gets 29 days in leap years: 2000 counts because it divides by 400, while 2100 does
    // not.
    int last_day = month_days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    if (day < 1 || day > last_day)
        return 0;
    struct tm ut{};
    ut.tm_year = year - 1900;
    ut.tm_mon = month - 1;
    ut.tm_mday = day;
    ut.tm_hour = hour;
    ut.tm_min = minute;
    ut.tm_sec = second;
    int64_t t = (int64_t)timegm(&ut);
    // A timegm failure of -1 lies outside the plausible range, so it also gives 0.
    return plausible_unix_time((double)t) ? t : 0;
}

double parse_iso_utc(const std::string& text)
{
    // Field widths keep every integer inside int; the seconds are bounded before truncation.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double sec = 0;
    int n = sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf", &y, &mo, &d, &h, &mi, &sec);
    if (n < 5)
        return 0;
    if (n < 6)
        sec = 0;
    if (!(sec >= 0 && sec < 61))  // also NaN
        return 0;
    // Fractional seconds are truncated, so 59.9 counts as second 59.
    return (double)utc_calendar_seconds(y, mo, d, h, mi, (int)sec);
}

std::string minutes_text(int32_t m)
{
    // Wraps any minute count into 0..1439, negatives included: -60 becomes 1380, shown as 11:00
    // PM.
    m = ((m % 1440) + 1440) % 1440;
    int hour = (m / 60) % 12;
    // Hour 0 and hour 12 both show as 12: minute 30 gives 12:30 AM, and minute 750 gives 12:30 PM.
    if (hour == 0)
        hour = 12;
    char buf[16];
    snprintf(buf, sizeof buf, "%d:%02d %s", hour, m % 60, m / 60 < 12 ? "AM" : "PM");
    return buf;
}
