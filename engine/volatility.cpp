/*
 * Rolling volatility here is the sample deviation of per-minute log returns over a 60-minute
 * window; the regime ratio divides a current volatility by the upper median of many such windows,
 * taken from candles or from a per-minute history kept and trimmed in place. The candle lookups
 * and momentum test feed the safety score.
 */
#include "engine/volatility.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Sample standard deviation (count - 1 in the divisor); the caller ensures count >= 2.
static double sample_deviation(const std::vector<double>& xs, double& variance)
{
    double mean = 0;
    for (double x : xs)
        mean += x;
    mean /= (double)xs.size();
    double sum = 0;
    for (double x : xs)
        sum += (x - mean) * (x - mean);
    variance = sum / (double)(xs.size() - 1);
    return std::sqrt(variance);
}

// The value at position count / 2 in ascending order: the upper middle for an even count.
static double upper_median(std::vector<double> values)
{
    auto mid = values.begin() + (std::ptrdiff_t)(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

double candle_regime_ratio(const std::map<int64_t, Candle>& candles, double v)
{
    // A NaN v also fails !(v > 0) and gives 1.
    if (candles.size() < 80 || !(v > 0))
        return 1;
    std::vector<int64_t> times;
    std::vector<double> closes;
    times.reserve(candles.size());
    closes.reserve(candles.size());
    for (const auto& [t, c] : candles) {
        times.push_back(t);
        closes.push_back(c.close);
    }

    std::vector<double> values;
    std::vector<double> returns;
    // The window ending at i spans times[i-60]..times[i]; a single step other than 60 s discards
    // it.
    for (size_t i = 60; i < times.size(); i++) {
        bool gap = false;
        for (size_t j = i - 59; j <= i && !gap; j++)
            gap = times[j] - times[j - 1] != 60;
        if (gap)
            continue;
        returns.clear();
        for (size_t j = i - 59; j <= i; j++)
            if (closes[j - 1] > 0 && closes[j] > 0)
                returns.push_back(std::log(closes[j] / closes[j - 1]));
        // Returns with a non-positive close are dropped; 40 of the 60 must remain.
        if (returns.size() < 40)
            continue;
        double variance = 0;
        double deviation = sample_deviation(returns, variance);
        if (variance > 0)
            values.push_back(deviation);
    }
    // Windows start at index 60, so 80 of them need at least 140 candles.
    if (values.size() < 80)
        return 1;
    double m = upper_median(std::move(values));
    // Example: v 0.002 over a median of 0.001 gives 2.
    return m > 0 ? v / m : 1;
}

void update_vol_history(std::map<int64_t, double>& log_prices, std::map<int64_t, double>& minute_vol,
                        double& ratio)
{
    std::vector<int64_t> times;
    std::vector<double> logs;
    times.reserve(log_prices.size());
    logs.reserve(log_prices.size());
    for (const auto& [t, l] : log_prices) {
        times.push_back(t);
        logs.push_back(l);
    }

    std::vector<double> diffs;
    for (size_t i = 0; i < times.size(); i++) {
        // Minutes already measured keep their value and are not recomputed.
        if (minute_vol.count(times[i]))
            continue;
        diffs.clear();
        // A missing minute skips only the pair around it, not the whole window.
        for (size_t j = std::max<size_t>(1, i >= 59 ? i - 59 : 0); j <= i; j++)
            if (times[j] - times[j - 1] == 60)
                diffs.push_back(logs[j] - logs[j - 1]);
        // Up to 60 diffs; the first measurable minute is index 40 of a gap-free map.
        if (diffs.size() < 40)
            continue;
        double variance = 0;
        minute_vol[times[i]] = sample_deviation(diffs, variance);
    }

    // Maps are time-ordered, so the oldest entries go first.
    while (minute_vol.size() > 1440)
        minute_vol.erase(minute_vol.begin());
    while (log_prices.size() > 1600)
        log_prices.erase(log_prices.begin());

    // Stays 1 under 120 volatilities or with a zero median.
    ratio = 1;
    if (minute_vol.size() >= 120) {
        std::vector<double> values;
        values.reserve(minute_vol.size());
        for (const auto& [t, v] : minute_vol)
            values.push_back(v);
        double m = upper_median(std::move(values));
        if (m > 0)
            ratio = minute_vol.rbegin()->second / m;
    }
}

double candle_price_at(const std::map<int64_t, Candle>& candles, int64_t t, bool want_open)
{
    // Tries t, t-60, t-120 and t-180.
    for (int64_t i = 0; i < 4; i++) {
        auto it = candles.find(t - 60 * i);
        if (it != candles.end())
            return i == 0 && want_open ? it->second.open : it->second.close;
    }
    return 0;
}

bool not_moving_my_way(const std::map<int64_t, Candle>& candles, double now, double spot,
                       const std::string& side)
{
    // Example: now 1000 floors to 960, so the reference minute starts at 360.
    int64_t t = (int64_t)std::floor(now / 60) * 60 - 600;
    double p = candle_price_at(candles, t, false);
    if (p <= 0)
        return true;
    double change = spot / p - 1;
    // No change counts as not moving for either side.
    return side == "yes" ? change <= 0 : change >= 0;
}

double floored_safety(double a, double v, int32_t minutes, double ratio)
{
    double r = ratio > 0 ? ratio : 1;
    double m = minutes > 0 ? minutes : 1;
    // min(r, 1) leaves s alone for a ratio above 1; a ratio of 0.5 doubles it.
    double s = std::sqrt(m) * v / std::min(r, 1.0);
    // 6.4e-7 is 0.0008 squared; with v 0, an a of 0.004 gives 5.
    return a / std::sqrt(s * s + 6.4e-7);
}
