/*
 * Decides whether a bot on the user's rules buys its chosen market now. user_rules_entry runs its
 * gates in a fixed order and writes the first failing reason as the status text. When every gate
 * passes, bet_goes_live picks real or paper money, stake_of and contracts_for size the bet, and a
 * QueuedBuy is appended to pass.buys. The lock is held only briefly, to read last_buy_time,
 * first_side and the trades; the candles are read without it, as worker data.
 */
#include "engine/entry_test.h"

#include "common/clock.h"
#include "engine/bets.h"
#include "engine/price_feeds.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

bool side_flipped(Engine& engine, const std::string& bot, const std::string& window, const std::string& side)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    // The key has the same "bot|window" form as first_side's keys. A window with no recorded first
    // side counts as not flipped.
    auto it = engine.first_side.find(bot + "|" + window);
    return it != engine.first_side.end() && it->second != side;
}

int32_t contracts_for(double available, double divisor)
{
    // The small nudge keeps float noise from losing a contract. For example, 0.3 / 0.1 gives
    // 2.9999999999999996, which would floor to 2; with the nudge it floors to 3.
    double n = std::floor(available / divisor + 1e-9);
    // Written as !(n > 0) so that NaN, zero and negative quotients all give 0.
    if (!(n > 0))
        return 0;
    // Clamps before the cast, since a cast of a double beyond int32 range is undefined.
    return n >= (double)INT32_MAX ? INT32_MAX : (int32_t)n;
}

bool daily_stop_reached(double today_real_pnl, double daily_loss)
{
    // Sums of cent amounts land a hair off; a loss of exactly the limit has reached it.
    return -today_real_pnl >= daily_loss - 1e-9;
}

bool bet_goes_live(Engine& engine, const TickPass& pass, const Bot& bot, const Rules& view, BotStatus& t)
{
    if (!bot.live)
        return false;
    // Only this bot's real-money trades closed on pass.today count; paper results never trip the
    // stop.
    double sum = 0;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (const Trade& tr : engine.trades)
            if (tr.live && tr.bot == bot.name && tr.day == pass.today)
                sum += tr.pnl;
    }
    if (!daily_stop_reached(sum, view.daily_loss))
        return true;
    t.daily_stop_hit = true;
    return false;
}

double stake_of(const Rules& view, double cash)
{
    return view.stake_pct ? cash * view.pct / 100 : view.stake;
}

void user_rules_entry(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus& t,
                      const MarketChoice& choice, double close_ts, double minutes_left)
{
    const double now = pass.now.wall;
    const double m = minutes_left;
    const double ask = choice.ask;
    const bool yes = choice.side == "yes";
    std::string key = window_key(choice.ticker, bot.hourly);
    std::string bet_key = bot.name + "|" + key;
    auto entry = bot.entries.find(key);
    int64_t n = entry == bot.entries.end() ? 0 : (int64_t)entry->second;
    SteadyTime t_last;  // none: the bets of a window restored at the start
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.last_buy_time.find(bet_key);
        if (it != engine.last_buy_time.end())
            t_last = it->second;
    }

    char text[160];
    // A lambda, so the candles are only looked at when mom is on and every earlier gate has
    // passed.
    auto moving_wrong_way = [&] {
        auto it = engine.candles.find(bot.price_source);
        static const std::map<int64_t, Candle> none;
        return not_moving_my_way(it == engine.candles.end() ? none : it->second, now, t.spot, choice.side);
    };
    // The order decides which reason is shown: the first gate that fails wins, and later gates are
    // not tested.
    if (!pass.in_hours) {
        snprintf(text, sizeof text, "outside your trading hours (%s) - no new bets",
                 trading_hours_text(pass.hours).c_str());
    } else if (m < view.t0 || m > view.t1) {
        snprintf(text, sizeof text, "waiting: buys with %.0f-%.0f min left (%.1f now)", view.t0, view.t1, m);
    } else if (ask < view.lo || ask > view.hi) {
        snprintf(text, sizeof text, "waiting: %s costs %.0fc, buys at %.0f-%.0fc", yes ? "YES" : "NO", ask * 100,
                 view.lo * 100, view.hi * 100);
    } else if (view.zmin > std::fabs(choice.z)) {
        snprintf(text, sizeof text, "waiting: safety %.1f, needs %.1f", std::fabs(choice.z), view.zmin);
    } else if (n >= view.max_per_window) {
        snprintf(text, sizeof text, "already bought this window");
    } else if (n >= 1 && pass.now.steady - t_last < 60) {
        snprintf(text, sizeof text, "bought %d this window - waits 60s between bets", (int)n);
    } else if (n >= 1 && side_flipped(engine, bot.name, key, choice.side)) {
        snprintf(text, sizeof text, "skipped: the favourite flipped since the first bet");
    } else if (view.mom && moving_wrong_way()) {
        snprintf(text, sizeof text, "waiting: price isn't moving your way (last 10 min)");
    } else {
        bool live = bet_goes_live(engine, pass, bot, view, t);
        double cash = live ? pass.real_cash : pass.paper_cash;
        double budget = stake_of(view, cash);
        // A negative cash gives 0, and so no contract. For example, with stake_pct and pct 5 on
        // 100 cash, the budget is 5 and 5 is available.
        double available = std::min(std::max(cash, 0.0), budget);
        // pay_hi lifts a real order's limit above the ask (up to 0.99), never below it.
        double limit = live ? std::max(std::min(view.pay_hi, 0.99), ask) : ask;
        // The divisor is at least ask + 1 cent. For example, a paper bet at ask 0.90 with 5
        // available gives 5 / 0.91 = 5.49, so 5 contracts. A real bet with pay_hi 0.95 gives 5 /
        // 0.95 = 5.26, also 5.
        int32_t count = contracts_for(available, std::max(ask + 0.01, limit));
        if (count < 1) {
            snprintf(text, sizeof text, "not enough %s cash for one contract", live ? "real" : "paper");
        } else {
            QueuedBuy q;
            q.bot = bot.name;
            q.ticker = choice.ticker;
            q.side = choice.side;
            q.ask = ask;
            q.close_ts = close_ts;
            q.count = count;
            q.live = live;
            q.hourly = bot.hourly;
            q.limit = limit;
            pass.buys.push_back(std::move(q));
            snprintf(text, sizeof text, "BUY %d %s @ %.0fc (%s)", count, yes ? "YES" : "NO", ask * 100,
                     live ? "real money" : "paper");
        }
    }
    std::string status = text;
    // A bot on Dev rules shows the maker's rules at work, not their inner numbers.
    if (dev_rules_active(bot)) {
        if (pass.in_hours && status.rfind("waiting:", 0) == 0)
            status = "Dev rules: watching";
        if (status.rfind("BUY", 0) == 0)
            status = "Dev rules: buying now";
    }
    t.status_text = status;
}
