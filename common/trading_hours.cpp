#include "common/trading_hours.h"

#include "common/clock.h"

#include <ctime>

bool in_trading_hours(const TradingHours& hours, double t)
{
    if (!hours.on)
        return true;
    time_t s = (time_t)t;
    struct tm lt{};
    localtime_r(&s, &lt);
    int m = lt.tm_hour * 60 + lt.tm_min;
    int d = lt.tm_wday;

    if (hours.start < hours.end) {
        if (!(hours.start <= m && m < hours.end))
            return false;
    } else if (hours.start > hours.end) {
        if (m >= hours.start) {
            // the evening part keeps today's weekday
        } else if (m < hours.end) {
            d = (d + 6) % 7;  // the small hours belong to the evening before
        } else {
            return false;
        }
    }
    if (hours.weekdays_only && (d == 0 || d == 6))
        return false;
    return true;
}

std::string trading_hours_text(const TradingHours& hours)
{
    if (!hours.on)
        return "any time";
    std::string text = hours.start == hours.end ? std::string("all day")
                                                : minutes_text(hours.start) + " - " + minutes_text(hours.end);
    if (hours.weekdays_only)
        text += ", Mon-Fri";
    return text;
}
