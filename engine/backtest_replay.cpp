// The 7-day test's replay: one pass over a bot's rows, window by window and minute by minute,
// from a $100 test balance. Fills count a minute late at one cent worse, with Kalshi fees.
#include "engine/backtest.h"

#include "common/kalshi_fee.h"
#include "engine/entry_test.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>

const char* const backtest_no_bets_text =
    "Your rules wouldn't have made any bets in the last 7 days. Try a wider price range or a lower safety margin.";

std::string backtest_day_label(double window_time)
{
    time_t t = (time_t)window_time;  // rows carry plausible times only (the years 2000 to 2200)
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    if (strftime(text, sizeof text, "%a %m-%d", &local) == 0)
        return {};
    return text;
}

static bool in_range(const BacktestRow& row, const Rules& rules)
{
    return rules.lo - 1e-9 <= row.price && row.price <= rules.hi + 1e-9;
}

// The minute's best row among rows[begin, end): in range beats out of range, then the higher
// safety; the first eligible row wins ties. Null when no row is eligible.
static const BacktestRow* best_row(const std::vector<BacktestRow>& rows, size_t begin, size_t end,
                                   const Rules& rules, bool near_only)
{
    const BacktestRow* best = nullptr;
    bool best_in = false;
    for (size_t i = begin; i < end; i++) {
        const BacktestRow& row = rows[i];
        if (near_only && !row.near)
            continue;
        bool row_in = in_range(row, rules);
        if (!best || (row_in && !best_in) || (row_in == best_in && row.safety > best->safety)) {
            best = &row;
            best_in = row_in;
        }
    }
    return best;
}

BacktestResult replay_backtest(std::vector<BacktestRow> rows, const Rules& rules, bool hourly,
                               const TradingHours& hours)
{
    // Stable: rows that share a window and a minute keep their file order, so the outcome of a
    // tie never depends on the sort.
    std::stable_sort(rows.begin(), rows.end(), [](const BacktestRow& a, const BacktestRow& b) {
        if (a.window_time != b.window_time)
            return a.window_time < b.window_time;
        return a.minute_time < b.minute_time;
    });

    BacktestResult res;
    double ceiling = rules.pay_hi > 0 && rules.pay_hi > rules.hi ? rules.pay_hi : rules.hi;
    double balance = 100.0;
    double day_stop = -std::fabs(rules.daily_loss);
    bool near_only = hourly && rules.near3;
    std::map<std::string, double> day_pnl;
    std::vector<std::string> labels;

    size_t w = 0;
    while (w < rows.size()) {
        size_t w_end = w;
        while (w_end < rows.size() && rows[w_end].window_time == rows[w].window_time)
            w_end++;

        std::string label = backtest_day_label(rows[w].window_time);
        auto day = day_pnl.find(label);
        if (day == day_pnl.end()) {
            day = day_pnl.emplace(label, 0.0).first;
            labels.push_back(label);
        }
        int32_t window_bets = 0;
        bool side_set = false, window_side = false;

        size_t m = w;
        while (m < w_end) {
            size_t m_end = m;
            while (m_end < w_end && rows[m_end].minute_time == rows[m].minute_time)
                m_end++;
            const BacktestRow* best = best_row(rows, m, m_end, rules, near_only);
            m = m_end;
            if (!best)
                continue;
            const BacktestRow& row = *best;

            // The rules, in order; any miss passes the minute.
            if (!(rules.t0 <= row.minutes_left && row.minutes_left <= rules.t1))
                continue;
            if (!in_range(row, rules))
                continue;
            if (!(row.safety >= rules.zmin))
                continue;
            if (window_bets >= rules.max_per_window)
                continue;
            if (side_set && row.side != window_side)
                continue;
            if (rules.mom && !(row.momentum > 0))
                continue;
            if (!(day->second > day_stop))
                continue;
            if (!in_trading_hours(hours, row.minute_time))
                continue;

            // The bet uses up its place in the window even when it cannot be placed.
            window_bets++;
            if (!side_set) {
                side_set = true;
                window_side = row.side;
            }

            double fill = row.next_price > 0 ? std::min(row.next_price + 0.01, 0.99) : 9;
            if (fill > ceiling + 1e-9) {
                res.skipped++;
                continue;
            }
            double amount = stake_of(rules, balance);
            // The same tolerance as the live sizing: $1.88 at 94c buys 2 contracts.
            double whole = std::floor(amount / fill + 1e-9);
            // More contracts than an order can carry cannot be placed either.
            if (!(whole >= 1) || whole > (double)std::numeric_limits<int32_t>::max()) {
                res.skipped++;
                continue;
            }
            int32_t count = (int32_t)whole;
            double fee = kalshi_fee(count, fill);
            double result = (row.won ? count : 0) - count * fill - fee;

            balance += result;
            res.bets++;
            if (row.won)
                res.wins++;
            else
                res.losses++;
            res.pnl += result;
            res.staked += count * fill + fee;
            day->second += result;
        }
        w = w_end;
    }

    for (size_t i = 0; i < labels.size(); i++) {
        double pnl = day_pnl[labels[i]];
        res.days.push_back(DayPnl{labels[i], pnl});
        if (i == 0 || pnl > res.best_day)
            res.best_day = pnl;
        if (i == 0 || pnl < res.worst_day)
            res.worst_day = pnl;
    }
    return res;
}
