// Volatility measures of the price feeds and the small numeric tests built on them.
// Pure functions of their arguments; any thread may call them.
#pragma once
#include "engine/engine.h"

#include <cstdint>
#include <map>
#include <string>

// Current volatility v divided by the median rolling 60-minute volatility inside the
// candle map; 1 when not measurable (fewer than 80 candles or 80 gap-free windows, v <= 0).
double candle_regime_ratio(const std::map<int64_t, Candle>& candles, double v);

// Adds the rolling 60-minute volatility of every minute of log_prices that has none yet,
// trims the maps to 1440 volatilities and 1600 log prices (oldest first) and writes the
// newest volatility over the median of all stored ones into ratio (1 below 120 entries).
void update_vol_history(std::map<int64_t, double>& log_prices, std::map<int64_t, double>& minute_vol,
                        double& ratio);

// Price of the minute starting at t: its open (want_open) or close, else the close of one of
// the three minutes before; 0 when none of the four has a candle.
double candle_price_at(const std::map<int64_t, Candle>& candles, int64_t t, bool want_open);

// The momentum test: true when the price has not moved the side's way ("yes" up, else down)
// since the minute ten minutes before the current one, or when that price is unknown.
bool not_moving_my_way(const std::map<int64_t, Candle>& candles, double now, double spot,
                       const std::string& side);

// Safety of a log distance a >= 0 over `minutes` of volatility v, with the expected movement
// raised when ratio < 1 and a variance floor that keeps the divisor at least 0.0008.
double floored_safety(double a, double v, int32_t minutes, double ratio);
