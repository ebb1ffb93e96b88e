#include "common/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

double now_seconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1e9;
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

double parse_iso_utc(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double sec = 0;
    int n = sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &sec);
    if (n < 5)
        return 0;
    struct tm ut{};
    ut.tm_year = y - 1900;
    ut.tm_mon = mo - 1;
    ut.tm_mday = d;
    ut.tm_hour = h;
    ut.tm_min = mi;
    ut.tm_sec = n >= 6 ? (int)sec : 0;
    return (double)timegm(&ut);
}

std::string minutes_text(int32_t m)
{
    m = ((m % 1440) + 1440) % 1440;
    int hour = (m / 60) % 12;
    if (hour == 0)
        hour = 12;
    char buf[16];
    snprintf(buf, sizeof buf, "%d:%02d %s", hour, m % 60, m / 60 < 12 ? "AM" : "PM");
    return buf;
}
