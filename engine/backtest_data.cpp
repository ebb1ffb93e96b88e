// The 7-day test's data format: a "VLTT1" header line with a number, "M <bot>" section lines,
// ignored "C" lines, and row lines of ten comma-separated fields
// (window,minute,minutes_left,side,price,next_price,safety,momentum,won,near).
//
// Every number is range-checked as it is read: a time that is not plausible, a number that
// is not finite or does not fit its field makes the row damaged, and it is skipped like any
// other unreadable row.
#include "engine/backtest.h"

#include "common/clock.h"

#include <charconv>
#include <cmath>
#include <cstring>

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal number at p, after blanks and an optional "+"; p moves past it. False when there
// is none or it does not fit the type.
template <typename T>
static bool read_number(const char*& p, const char* end, T& out)
{
    while (p < end && is_blank(*p))
        p++;
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-')
        p++;
    std::from_chars_result r = std::from_chars(p, end, out);
    if (r.ec != std::errc())
        return false;
    p = r.ptr;
    return true;
}

bool parse_backtest_row(const char* p, const char* end, BacktestRow& row)
{
    double d[4];
    int side = 0, won = 0, near = 0;
    double window_time = 0, minute_time = 0, minutes_left = 0;
    // Fields in order; each but the last is followed directly by a comma. Whatever follows the
    // tenth field is ignored.
    if (!read_number(p, end, window_time) || p >= end || *p++ != ',')
        return false;
    if (!read_number(p, end, minute_time) || p >= end || *p++ != ',')
        return false;
    if (!read_number(p, end, minutes_left) || p >= end || *p++ != ',')
        return false;
    if (!read_number(p, end, side) || p >= end || *p++ != ',')
        return false;
    for (int i = 0; i < 4; i++)
        if (!read_number(p, end, d[i]) || p >= end || *p++ != ',')
            return false;
    if (!read_number(p, end, won) || p >= end || *p++ != ',')
        return false;
    if (!read_number(p, end, near))
        return false;

    if (!plausible_unix_time(window_time) || !plausible_unix_time(minute_time) || !std::isfinite(minutes_left))
        return false;
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(d[i]))
            return false;
    row.window_time = window_time;
    row.minute_time = minute_time;
    row.minutes_left = minutes_left;
    row.side = side != 0;
    row.price = d[0];
    row.next_price = d[1];
    row.safety = d[2];
    row.momentum = d[3];
    row.won = won != 0;
    row.near = near != 0;
    return true;
}

double backtest_data_time(const std::string& text)
{
    if (text.compare(0, 5, "VLTT1") != 0)
        return 0;
    const char* p = text.data() + 5;
    const char* end = text.data() + text.size();
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
    double t = 0;
    if (!read_number(p, eol ? eol : end, t) || !std::isfinite(t))
        return 0;
    return t;
}

// The name of a section line: after "M" and blanks, up to 63 characters of non-blank text.
static std::string section_name(const char* p, const char* end)
{
    p++;
    while (p < end && is_blank(*p))
        p++;
    const char* start = p;
    while (p < end && !is_blank(*p) && p - start < 63)
        p++;
    return std::string(start, p);
}

std::vector<BacktestRow> backtest_rows(const std::string& text, const std::string& bot)
{
    std::vector<BacktestRow> rows;
    const char* p = text.data();
    const char* end = p + text.size();
    bool ours = false;
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
        const char* line_end = eol ? eol : end;
        if (p < line_end) {
            if (*p == 'M') {
                std::string name = section_name(p, line_end);
                ours = !name.empty() && name == bot;
            } else if (*p != 'C' && ours) {
                BacktestRow row;
                if (parse_backtest_row(p, line_end, row))
                    rows.push_back(row);
            }
        }
        p = eol ? eol + 1 : end;
    }
    return rows;
}
