// The request clock: the exchange refuses stamps far from its own time, so every signed
// request is stamped with local time plus the offset read from the exchange's Date header.
#include "exchange/live_client.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_get.h"

#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <memory>

namespace kalshi::live {

double clock_offset = 0;
double last_clock_sync = 0;
std::mutex clock_mutex;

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
    double now = now_seconds();
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        if (!force && now - last_clock_sync < 45.0)
            return;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return;
    std::string url = kalshi_host_url + "/trade-api/v2/exchange/status";
    std::string body, date;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write_to_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, capture_date_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &date);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 8L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, exchange_user_agent);
    CURLcode rc = curl_easy_perform(h);
    curl.reset();
    if (rc != CURLE_OK || date.size() < 20)
        return;
    int64_t exchange_seconds = http_date_seconds(date);
    if (exchange_seconds <= 0)
        return;
    std::lock_guard<std::mutex> lock(clock_mutex);
    clock_offset = (double)exchange_seconds - now_seconds();
    last_clock_sync = now_seconds();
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
