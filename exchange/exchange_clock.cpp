// The request clock: the exchange refuses stamps far from its own time, so every signed
// request is stamped with local time plus the offset read from the exchange's Date header.
#include "exchange/live_client.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_request.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kalshi::live {

double clock_offset = 0;
Moment last_clock_sync;
std::mutex clock_mutex;

// How far the wall clock may drift from the steady clock between two reads (NTP slews it by
// far less) before the offset is taken for stale.
static const double clock_step_tolerance_seconds = 1.0;

bool clock_sync_due(const Moment& last, const Moment& now)
{
    double ran = now.steady - last.steady;
    if (!(ran < 45.0))  // never synced too
        return true;
    // The offset is tied to the wall clock: once the wall clock is stepped (NTP, a resumed
    // laptop, the user), every stamp, and every send saved on the exchange's clock, is off by
    // the step until it is read again.
    return std::fabs((now.wall - last.wall) - ran) > clock_step_tolerance_seconds;
}

// Seconds since 1970 of an HTTP date such as "Tue, 14 Nov 2023 22:13:20 GMT"; 0 when unreadable,
// impossible or outside the years 2000 to 2200 (a far-off date would push every request's
// millisecond stamp past its range).
int64_t http_date_seconds(const std::string& text)
{
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {};
    // Field widths keep every integer inside int.
    if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d", &day, month, &year, &hour, &minute, &second) != 6)
        return 0;
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* at = std::strstr(months, month);
    if (!at || month[0] == '\0')
        return 0;
    return utc_calendar_seconds(year, (int)((at - months) / 3) + 1, day, hour, minute, second);
}

void sync_clock(bool force)
{
    // At shutdown the clock is left as it is: a probe must not hold the close up.
    if (!exchange_reads_allowed.load())
        return;
    Moment now = moment_now();
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        if (!force && !clock_sync_due(last_clock_sync, now))
            return;
    }
    std::string date;
    HttpCall call;
    call.url = kalshi_host_url + "/trade-api/v2/exchange/status";
    call.timeout_seconds = 8;
    call.user_agent = exchange_user_agent;
    call.header_function = capture_date_header;
    call.header_target = &date;
    call.max_bytes = exchange_reply_limit;
    call.keep_going = &exchange_reads_allowed;
    HttpReply reply = http_request(call);  // the body is not read
    if (!reply.error.empty() || date.size() < 20)
        return;
    // A date outside the times the program stamps would put its stamps, and the sends it saves
    // by them, where the state file no longer takes them: the clock stays as it was.
    int64_t exchange_seconds = http_date_seconds(date);
    if (!plausible_stamp_time((double)exchange_seconds))
        return;
    Moment synced = moment_now();
    std::lock_guard<std::mutex> lock(clock_mutex);
    clock_offset = (double)exchange_seconds - synced.wall;
    last_clock_sync = synced;
}

double exchange_clock_now()
{
    sync_clock(false);
    // The wall clock is read only now, after the read of the exchange's time: one read before it
    // would miss a step that the new offset already holds.
    std::lock_guard<std::mutex> lock(clock_mutex);
    return now_seconds() + clock_offset;
}

double exchange_clock_offset()
{
    sync_clock(false);
    std::lock_guard<std::mutex> lock(clock_mutex);
    return clock_offset;
}

size_t capture_date_header(char* data, size_t size, size_t count, void* target)
{
    size_t n = size * count;
    if (n < 5)
        return n;
    static const char name[] = "date";
    for (int i = 0; i < 4; i++)
        if ((data[i] | 0x20) != name[i])
            return n;
    if (data[4] != ':')
        return n;
    std::string value(data + 5, n - 5);
    size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    *static_cast<std::string*>(target) = value;
    return n;
}

}  // namespace kalshi::live
