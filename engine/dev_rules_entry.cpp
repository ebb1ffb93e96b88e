// [SECTION] The Dev-rules view
// [SECTION] Small rules
// [SECTION] Entry test
#include "engine/dev_rules_entry.h"

#include "common/clock.h"
#include "engine/bets.h"
#include "engine/entry_test.h"
#include "engine/volatility.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>

// =====================================================================================
// [SECTION] The Dev-rules view
// =====================================================================================

// Whether data/one_buy.txt existed at the first apply_preset of the run; never asked again.
static bool one_buy_limit()
{
    // The lambda runs once, and C++ makes that first run thread-safe. Because of symlink_status, a
    // link counts even when it is broken, and with the error_code form a failed look yields false
    // instead of throwing.
    static const bool limit = [] {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status("data/one_buy.txt", ec));
    }();
    return limit;
}

// Copies the preset's entry fields onto the view. When the one-buy file was present, the limit is
// one bet per window whatever the preset says.
void apply_preset(Rules& view, const Rules& preset)
{
    bool one_buy = one_buy_limit();
    view.lo = preset.lo;
    view.hi = preset.hi;
    view.t0 = preset.t0;
    view.t1 = preset.t1;
    view.zmin = preset.zmin;
    view.pay_hi = preset.pay_hi;
    view.near3 = preset.near3;
    view.mom = preset.mom;
    view.zsize = preset.zsize;
    view.max_per_window = one_buy ? 1 : preset.max_per_window;
    if (preset.r) {
        view.r = true;
        view.zt = preset.zt;
        view.rs = preset.rs;
        view.s0 = preset.s0;
        view.s1 = preset.s1;
        view.sb = preset.sb;
        view.sf = preset.sf;
        view.bl = preset.bl;
        view.vp = preset.vp;
        view.xc = preset.xc;
    } else {
        // vp and xc keep the view's own values.
        view.r = false;
        // When the preset has r off, the r-group goes back to fixed values, and s0 = -1 turns
        // quiet hours off.
        view.zt = 0;
        view.rs = 60;
        view.s0 = -1;
        view.s1 = -1;
        view.sb = 0;
        view.sf = 0;
        view.bl = false;
    }
}

Rules rules_view(const Bot& bot)
{
    Rules view = bot.rules;
    if (dev_rules_active(bot))
        apply_preset(view, bot.preset_rules);
    return view;
}

// =====================================================================================
// [SECTION] Small rules
// =====================================================================================

int32_t minute_mark(double minutes_left, bool minute_mark_mode)
{
    // 1e-9: a whole number of minutes that floating point put a hair above stays that minute.
    return (int32_t)(minute_mark_mode ? std::round(minutes_left) : std::ceil(minutes_left - 1e-9));
}

// Example: safety 2.7 gives 1.5, and safety 3 or more doubles the budget.
double zsize_factor(double safety)
{
    if (safety >= 3)
        return 2.0;
    if (safety >= 2.5)
        return 1.5;
    return 1.0;
}

// Example: bid 0.90, last 0.93 and ask 0.95 give 0.93, while a last of 0.97 is capped at 0.94, one
// cent under the ask. The bid never goes down.
double bid_from_last(double bid, double last, double ask)
{
    if (last <= 0 || ask <= 0.01)
        return bid;
    double cap = std::round((ask - 0.01) * 1000) / 1000;
    double l = std::round(last * 1000) / 1000;
    return std::max(bid, std::min(cap, l));
}

bool is_skipped_round(double close_ts, int32_t xc)
{
    // Close times are taken as UTC seconds, so the round skips only on weekdays, when the close
    // falls in minute xc of the day.
    int64_t s = std::llround(close_ts);
    int64_t day = s >= 0 ? s / 86400 : (s - 86399) / 86400;  // floor
    int64_t weekday = ((day + 4) % 7 + 7) % 7;               // 0 = Sunday; 1 January 1970 was a Thursday
    if (weekday == 0 || weekday == 6)
        return false;
    return (s - day * 86400) / 60 == xc;
}

// =====================================================================================
// [SECTION] Entry test
// =====================================================================================

static double map_value(const std::map<std::string, double>& m, const std::string& key, double fallback)
{
    auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

// Reads the shared state once under the lock and computes this minute's safety. It then picks one
// status in a fixed order; only the last branch queues a bid.
void dev_rules_entry(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus& t,
                     const MarketChoice& choice, double close_ts, double minutes_left)
{
    const double now = pass.now.wall;
    const double m = minutes_left;
    const bool yes = choice.side == "yes";
    const bool mark_mode = view.vp > 0;
    // Bet counts are kept per window, while the acted-on mark is kept per ticker.
    const std::string key = window_key(choice.ticker, bot.hourly);
    const std::string acted_key = bot.name + "|" + choice.ticker;
    auto entry = bot.entries.find(key);
    const int64_t n = entry == bot.entries.end() ? 0 : (int64_t)entry->second;

    const int32_t w = minute_mark(m, mark_mode);
    bool has_bid = false, acted = false;
    std::string first;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // Any resting bid of this bot counts here, on any market.
        for (const RestingBid& b : engine.resting_bids)
            has_bid = has_bid || b.bot == bot.name;
        auto it = engine.dev_acted_minute.find(acted_key);
        acted = it != engine.dev_acted_minute.end() && it->second == w;
        auto fs = engine.first_side.find(bot.name + "|" + key);
        if (fs != engine.first_side.end())
            first = fs->second;
    }
    const int32_t hour = utc_hour(now);
    // Quiet hours are UTC hours s0 <= hour < s1. An s0 below zero, or an s1 not above s0, never
    // makes the bot quiet.
    const bool quiet = view.s0 >= 0 && view.s0 <= hour && hour < view.s1;

    // Safety over the whole minutes left, from the feed itself.
    const double spot = t.spot;
    const double vol = map_value(engine.volatility, bot.price_source, 0);
    const int32_t mi = (int32_t)std::round(m);
    const double a = spot > 0 && choice.strike > 0 ? std::fabs(std::log(spot / choice.strike)) : 0;
    // Example: spot 101, strike 100, 4 minutes and vol 0.002 give 0.00995 / (2 * 0.002), about
    // 2.49. Without vol, or when the minutes round to 0, the choice's own z is used.
    const double zz = vol > 0 && mi > 0 ? a / (std::sqrt((double)mi) * vol) : std::fabs(choice.z);
    t.z = yes ? zz : -zz;

    double bid = choice.bid;
    if (view.bl && choice.last > 0)
        bid = bid_from_last(bid, yes ? choice.last : 1 - choice.last, choice.ask);

    const auto& ratios = mark_mode ? engine.history_ratio : engine.regime_ratio;
    double ratio = map_value(ratios, bot.price_source, 0);
    // A missing, zero, negative or NaN ratio falls back to 1.
    if (!(ratio > 0))
        ratio = 1;
    // With sb off, fz is 99, and the sf test is skipped anyway.
    const double fz = view.sb > 0 && a > 0 && vol > 0 && mi > 0 ? floored_safety(a, vol, mi, ratio) : 99;

    // Mark mode allows 6 seconds either side of the whole mark. Otherwise the first 15 seconds of
    // the minute count: m = 4.8 gives w = 5 and 12 seconds, which is on time, while m = 4.5 gives
    // 30 seconds.
    const bool on_time = mark_mode ? std::fabs(m - w) * 60 <= 6 : (w - m) * 60 <= 15;
    const bool in_window = view.t0 - 1e-9 <= w && w <= view.t1 + 1e-9;

    // Minute-mark mode uses the mark up as soon as the bot could act on it, whatever the
    // prices then say; `acted` keeps its earlier value for the tests below.
    if (mark_mode && pass.in_hours && !quiet && !has_bid && n < view.max_per_window && !acted && on_time &&
        in_window) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.dev_acted_minute[acted_key] = w;
    }

    auto moving_fast = [&] {
        if (!mark_mode)
            return false;
        auto btc = engine.history_ratio.find("BTC-USD");
        // This feed's ratio or the BTC-USD ratio reaching vp rests the bot.
        return ratio >= view.vp || (btc != engine.history_ratio.end() && btc->second >= view.vp);
    };
    auto bid_goes_ahead = [&] {
        // The bid must lie in [lo, hi) and under the ask, and must match the window's first side.
        // A bid of 0.97 or more also needs zz >= zt when zt is set.
        return in_window && !acted && on_time && (first.empty() || first == choice.side) && bid > 0 &&
               bid >= view.lo - 1e-9 && bid < view.hi - 1e-9 && bid < choice.ask - 1e-9 && zz >= view.zmin &&
               !(view.zt > 0 && bid >= 0.969999999 && zz < view.zt) && !(view.sb > 0 && fz < view.sf);
    };

    std::string text;
    if (!pass.in_hours) {
        text = "outside your trading hours (" + trading_hours_text(pass.hours) + ") - no new bets";
    } else if (quiet) {
        text = "Dev rules: resting for now (quiet hours)";
    } else if (moving_fast()) {
        text = "Dev rules: resting for now (market moving fast)";
    } else if (view.xc >= 0 && is_skipped_round(close_ts, view.xc)) {
        text = "Dev rules: resting for now (skipped round)";
    } else if (has_bid) {
        text = "Dev rules: bid waiting for a seller";
    } else if (n >= view.max_per_window) {
        text = "Dev rules: done with this market";
    } else if (!bid_goes_ahead()) {
        text = "Dev rules: watching";
    } else {
        {
            // From here the mark counts as acted on, whatever the sizing gives.
            std::lock_guard<std::mutex> lock(engine.mutex);
            engine.dev_acted_minute[acted_key] = w;
        }
        // Sizing uses the cash of the money the bet goes to. The budget is capped at that cash,
        // and cash below zero counts as zero.
        bool live = bet_goes_live(engine, pass, bot, view, t);
        double cash = live ? pass.real_cash : pass.paper_cash;
        double budget = stake_of(view, cash);
        if (view.zsize)
            budget *= zsize_factor(zz);
        int32_t count = contracts_for(std::min(std::max(cash, 0.0), budget), bid);
        if (count < 1) {
            text = std::string("not enough ") + (live ? "real" : "paper") + " cash for one contract";
        } else {
            QueuedBid q;
            q.bot = bot.name;
            q.ticker = choice.ticker;
            q.side = choice.side;
            q.price = bid;
            q.close_ts = close_ts;
            q.count = count;
            q.live = live;
            q.hourly = bot.hourly;
            // The bid rests for rs seconds; the Dev view resets this to 60 when the preset has r
            // off.
            q.rest_s = view.rs;
            pass.bids.push_back(std::move(q));
            text = "Dev rules: placing a bid";
        }
    }
    t.status_text = text;
}
