// When bots may place new bets, in minutes of the local day.
#pragma once
#include <cstdint>
#include <string>

struct TradingHours {
    bool on = false;             // off means any time
    int32_t start = 540;         // first minute of the local day (0..1439)
    int32_t end = 1020;          // minute at which new bets stop; == start: whole day, < start: overnight
    bool weekdays_only = false;  // Monday to Friday only

    bool operator==(const TradingHours& o) const
    {
        return on == o.on && start == o.start && end == o.end && weekdays_only == o.weekdays_only;
    }
    bool operator!=(const TradingHours& o) const { return !(*this == o); }
};

bool in_trading_hours(const TradingHours& hours, double t);
std::string trading_hours_text(const TradingHours& hours);
