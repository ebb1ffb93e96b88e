// The program's one clock and its time texts.
#pragma once
#include <cstdint>
#include <string>

double now_seconds();                 // wall clock, seconds since 1970 UTC, sub-second
std::string today_date();             // local date "%Y-%m-%d"
int32_t utc_hour(double t);           // 0..23
std::string iso_utc_text(int64_t t);  // "%Y-%m-%dT%H:%M:%SZ"
double parse_iso_utc(const std::string& text);  // every text read as UTC; 0 when unreadable
std::string minutes_text(int32_t m);  // minute of the day as "9:00 AM"
