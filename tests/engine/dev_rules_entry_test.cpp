#include "engine/dev_rules_entry.h"

#include "engine/market_discovery.h"
#include "tests/engine/tick_fixture.h"
#include "tests/support/temp_dir.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

// A preset that differs from the defaults in every field it may carry.
static Rules odd_preset(bool r)
{
    Rules p;
    p.lo = 0.5, p.hi = 0.6, p.t0 = 3, p.t1 = 9, p.zmin = 2.2, p.pay_hi = 0.9, p.near3 = true, p.mom = true;
    p.zsize = true, p.max_per_window = 3;
    p.stake = 50, p.stake_pct = true, p.pct = 20, p.daily_loss = 99, p.stop_loss_on = false, p.stop_loss_px = 0.1;
    p.r = r, p.zt = 3, p.rs = 45, p.s0 = 2, p.s1 = 5, p.vp = 1.2, p.xc = 540, p.sb = 8, p.sf = 2, p.bl = true;
    return p;
}

TEST(ApplyPreset, RestingBidPresetBringsItsDevFieldsAndKeepsTheUsersMoney)
{
    Rules own = starter_rules(false);
    own.stake = 7;
    Rules view = own;
    apply_preset(view, odd_preset(true));
    EXPECT_EQ(view.lo, 0.5);
    EXPECT_EQ(view.hi, 0.6);
    EXPECT_EQ(view.t0, 3);
    EXPECT_EQ(view.t1, 9);
    EXPECT_EQ(view.zmin, 2.2);
    EXPECT_EQ(view.pay_hi, 0.9);
    EXPECT_TRUE(view.near3 && view.mom && view.zsize);
    EXPECT_EQ(view.max_per_window, 3);
    EXPECT_TRUE(view.r);
    EXPECT_EQ(view.zt, 3);
    EXPECT_EQ(view.rs, 45);
    EXPECT_EQ(view.s0, 2);
    EXPECT_EQ(view.s1, 5);
    EXPECT_EQ(view.vp, 1.2);
    EXPECT_EQ(view.xc, 540);
    EXPECT_EQ(view.sb, 8);
    EXPECT_EQ(view.sf, 2);
    EXPECT_TRUE(view.bl);
    // The stake and the stops stay the user's.
    EXPECT_EQ(view.stake, 7);
    EXPECT_FALSE(view.stake_pct);
    EXPECT_EQ(view.pct, own.pct);
    EXPECT_EQ(view.daily_loss, own.daily_loss);
    EXPECT_EQ(view.stop_loss_on, own.stop_loss_on);
    EXPECT_EQ(view.stop_loss_px, own.stop_loss_px);
}

TEST(ApplyPreset, PresetWithoutRestingBidsClearsTheBidFields)
{
    Rules view = starter_rules(true);
    apply_preset(view, odd_preset(false));
    EXPECT_EQ(view.lo, 0.5);
    EXPECT_FALSE(view.r);
    EXPECT_EQ(view.zt, 0);
    EXPECT_EQ(view.rs, 60);
    EXPECT_EQ(view.s0, -1);
    EXPECT_EQ(view.s1, -1);
    EXPECT_EQ(view.sb, 0);
    EXPECT_EQ(view.sf, 0);
    EXPECT_FALSE(view.bl);
    // vp and xc stay the view's own.
    EXPECT_EQ(view.vp, 0);
    EXPECT_EQ(view.xc, -1);
}

// data/one_buy.txt is looked for once per run, at the first apply_preset. Each case runs in a
// fresh copy of this program (a death test in the "threadsafe" style re-runs the binary), so
// the run starts without an answer; it exits 0 when both views carry the expected limit.
static void one_buy_run(bool file_at_first_call, bool file_at_second_call, int expected)
{
    bool as_expected = false;
    {
        // Gone before the exit, which runs no destructor of this frame.
        TempDir dir;
        std::filesystem::create_directories("data");
        auto set_file = [](bool present) {
            if (present)
                std::ofstream("data/one_buy.txt") << "";
            else
                std::filesystem::remove("data/one_buy.txt");
        };
        Rules preset;
        preset.max_per_window = 3;
        set_file(file_at_first_call);
        Rules first;
        apply_preset(first, preset);
        set_file(file_at_second_call);
        Rules second = starter_rules(true);
        apply_preset(second, preset);
        as_expected = first.max_per_window == expected && second.max_per_window == expected;
    }
    std::exit(as_expected ? 0 : 1);
}

TEST(ApplyPreset, OneBuyFileAtTheFirstCallLimitsEveryViewOfTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(one_buy_run(true, true, 1), ::testing::ExitedWithCode(0), "") << "file present";
    EXPECT_EXIT(one_buy_run(true, false, 1), ::testing::ExitedWithCode(0), "") << "file deleted later";
    EXPECT_EXIT(one_buy_run(false, true, 3), ::testing::ExitedWithCode(0), "") << "file created later";
    EXPECT_EXIT(one_buy_run(false, false, 3), ::testing::ExitedWithCode(0), "") << "no file";
}

TEST(ZsizeFactor, StepsAtTwoAndAHalfAndThree)
{
    const struct {
        double safety, factor;
    } cases[] = {{0, 1}, {2.49, 1}, {2.5, 1.5}, {2.7, 1.5}, {2.99, 1.5}, {3, 2}, {3.2, 2}, {40, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(zsize_factor(c.safety), c.factor) << c.safety;
}

TEST(BidFromLast, RaisesTowardTheLastTradeToACentUnderTheAsk)
{
    const struct {
        double bid, last, ask, out;
    } cases[] = {
        {0.90, 0.93, 0.95, 0.93},
        {0.90, 0.97, 0.95, 0.94},  // one cent under the ask
        {0.90, 0.85, 0.95, 0.90},  // never lowered
        {-1.0, 0.93, 0.95, 0.93},  // no bid on the book
        {0.90, 0.9234, 0.95, 0.923},  // to a tenth of a cent
        {0.90, 0.9235, 0.95, 0.924},  // halves up
        {0.90, 0, 0.95, 0.90},     // no last trade
        {0.90, 0.93, 0.01, 0.90},  // no ask worth the name
    };
    for (const auto& c : cases)
        EXPECT_NEAR(bid_from_last(c.bid, c.last, c.ask), c.out, 1e-12) << c.bid << " " << c.last << " " << c.ask;
}

// kT0 (1800000000) is a Friday, 08:00:00 UTC.
TEST(IsSkippedRound, WeekdaysAtTheUtcMinuteOnly)
{
    const double day = 86400, tue_9 = kT0 - 3 * day + 3600;
    const struct {
        const char* what;
        double close;
        int32_t xc;
        bool skipped;
    } cases[] = {
        {"Tuesday 09:00", tue_9, 540, true},
        {"Tuesday 09:00:59", tue_9 + 59, 540, true},
        {"Tuesday 08:59:59.6 rounds to 09:00", tue_9 - 0.4, 540, true},
        {"Tuesday 08:59:59.4", tue_9 - 0.6, 540, false},
        {"Tuesday 09:01", tue_9 + 60, 540, false},
        {"another minute", tue_9, 539, false},
        {"Friday 09:00", kT0 + 3600, 540, true},
        {"Saturday 09:00", kT0 + day + 3600, 540, false},
        {"Sunday 09:00", kT0 + 2 * day + 3600, 540, false},
        {"Monday 09:00", kT0 + 3 * day + 3600, 540, true},
        {"Monday 00:00", kT0 + 3 * day - 8 * 3600, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_skipped_round(c.close, c.xc), c.skipped) << c.what;
}

TEST(MinuteMark, NearestInMinuteMarkModeElseRoundedUp)
{
    const struct {
        double minutes;
        bool mark_mode;
        int32_t mark;
    } cases[] = {
        {4.9, false, 5}, {4.74, false, 5}, {5.0, false, 5}, {5.0000000001, false, 5}, {5.01, false, 6},
        {4.93, true, 5}, {4.85, true, 5},  {4.5, true, 5},  {4.49, true, 4},          {5.4, true, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(minute_mark(c.minutes, c.mark_mode), c.mark) << c.minutes << (c.mark_mode ? " vp" : "");
}

namespace {

// ETH-15m following a Dev preset with resting bids (bids at 80-99c with 0-10 minutes left,
// safety 1.5, resting 45 s), on its own $2 stake, judged at kT0 (a Friday, 08:00 UTC) on a
// YES market with 88c bid and 92c ask, 4.9 minutes before its close: the mark is minute 5,
// 6 s ago. The coin stands `safety` feed volatilities (0.001) per root whole minute above the
// strike (below it for "no").
struct DevEntry {
    Engine e;
    TickPass pass;
    Bot bot;
    MarketChoice choice;
    double minutes = 4.9;
    double safety = 4.0;

    DevEntry()
    {
        pass.now = at(kT0);
        pass.today = "2027-01-15";
        pass.paper_cash = 100;
        pass.real_cash = -1;
        bot = *engine_bot(e, "ETH-15m");
        bot.on = true;
        bot.use_preset = true;
        bot.in_pack = true;
        Rules& p = bot.preset_rules;
        p.r = true;
        p.lo = 0.80, p.hi = 0.99, p.t0 = 0, p.t1 = 10, p.zmin = 1.5, p.rs = 45;
        e.volatility["ETH-USD"] = 0.001;
        choice.found = true;
        choice.ticker = "KXETH15M-27JAN150305-05";
        choice.side = "yes";
        choice.strike = 3000;
        choice.z = 9;
        choice.ask = 0.92;
        choice.bid = 0.88;
        choice.last = -1;
    }

    double close_ts() const { return pass.now.wall + minutes * 60; }

    BotStatus run()
    {
        BotStatus t;
        double root = std::sqrt(std::max(std::round(minutes), 1.0));
        double up = choice.side == "yes" ? 1 : -1;
        t.spot = choice.strike * std::exp(up * safety * root * 0.001);
        dev_rules_entry(e, pass, bot, rules_view(bot), t, choice, close_ts(), minutes);
        return t;
    }

    RestingBid resting_bid(const std::string& ticker)
    {
        RestingBid b;
        b.bot = bot.name;
        b.ticker = ticker;
        return b;
    }
};

struct DevCase {
    const char* what;
    std::function<void(DevEntry&)> setup;
    std::string text;
    int32_t count = 0;     // contracts bid for; 0: nothing queued
    double price = 0.88;
    bool live = false;
};

void check(const DevCase& c)
{
    DevEntry x;
    c.setup(x);
    BotStatus t = x.run();
    EXPECT_EQ(t.status_text, c.text) << c.what;
    if (c.count == 0) {
        EXPECT_TRUE(x.pass.bids.empty()) << c.what;
        return;
    }
    ASSERT_EQ(x.pass.bids.size(), 1u) << c.what;
    EXPECT_EQ(x.pass.bids[0].count, c.count) << c.what;
    EXPECT_NEAR(x.pass.bids[0].price, c.price, 1e-12) << c.what;
    EXPECT_EQ(x.pass.bids[0].live, c.live) << c.what;
}

}  // namespace

TEST(DevRulesEntry, FirstReasonNotToBidInOrder)
{
    // Each case also holds the reason that comes next, to show the order.
    const DevCase cases[] = {
        {"outside trading hours",
         [](DevEntry& x) {
             x.pass.in_hours = false;
             x.pass.hours = TradingHours{true, 540, 1020, false};
             x.bot.preset_rules.s0 = 8, x.bot.preset_rules.s1 = 13;
         },
         "outside your trading hours (9:00 AM - 5:00 PM) - no new bets"},
        {"quiet hours",
         [](DevEntry& x) {
             x.bot.preset_rules.s0 = 8, x.bot.preset_rules.s1 = 13;
             x.bot.preset_rules.vp = 1.0;  // no ratio known: counts as 1, moving fast
         },
         "Dev rules: resting for now (quiet hours)"},
        {"market moving fast",
         [](DevEntry& x) {
             x.bot.preset_rules.vp = 1.0;
             x.bot.preset_rules.xc = 484;  // the close, 08:04:54 on a Friday
         },
         "Dev rules: resting for now (market moving fast)"},
        {"skipped round",
         [](DevEntry& x) {
             x.bot.preset_rules.xc = 484;
             x.e.resting_bids.push_back(x.resting_bid("KXETH15M-OTHER"));
         },
         "Dev rules: resting for now (skipped round)"},
        {"a bid of the bot rests, on any market",
         [](DevEntry& x) {
             x.e.resting_bids.push_back(x.resting_bid("KXETH15M-OTHER"));
             x.bot.entries[x.choice.ticker] = 1;
         },
         "Dev rules: bid waiting for a seller"},
        {"another bot's bid does not count",
         [](DevEntry& x) {
             RestingBid b = x.resting_bid(x.choice.ticker);
             b.bot = "BTC-15m";
             x.e.resting_bids.push_back(b);
         },
         "Dev rules: placing a bid", 2},
        {"the window has its bets", [](DevEntry& x) { x.bot.entries[x.choice.ticker] = 1; },
         "Dev rules: done with this market"},
        {"mark outside t0-t1", [](DevEntry& x) { x.bot.preset_rules.t1 = 4; }, "Dev rules: watching"},
        {"mark at t1 is inside", [](DevEntry& x) { x.bot.preset_rules.t1 = 5; }, "Dev rules: placing a bid", 2},
        {"mark already acted on", [](DevEntry& x) { x.e.dev_acted_minute["ETH-15m|" + x.choice.ticker] = 5; },
         "Dev rules: watching"},
        {"an older mark acted on", [](DevEntry& x) { x.e.dev_acted_minute["ETH-15m|" + x.choice.ticker] = 6; },
         "Dev rules: placing a bid", 2},
        {"favourite flipped since the first bet",
         [](DevEntry& x) {
             x.bot.preset_rules.max_per_window = 2;
             x.bot.entries[x.choice.ticker] = 1;
             x.e.first_side["ETH-15m|" + x.choice.ticker] = "no";
         },
         "Dev rules: watching"},
        {"second bet on the first side",
         [](DevEntry& x) {
             x.bot.preset_rules.max_per_window = 2;
             x.bot.entries[x.choice.ticker] = 1;
             x.e.first_side["ETH-15m|" + x.choice.ticker] = "yes";
         },
         "Dev rules: placing a bid", 2},
        {"no bid on the book", [](DevEntry& x) { x.choice.bid = -1; }, "Dev rules: watching"},
        {"bid under lo", [](DevEntry& x) { x.choice.bid = 0.79; }, "Dev rules: watching"},
        // 2 / 0.80 = 2.5
        {"bid at lo", [](DevEntry& x) { x.choice.bid = 0.80; }, "Dev rules: placing a bid", 2, 0.80},
        {"bid at hi", [](DevEntry& x) { x.bot.preset_rules.hi = 0.88; }, "Dev rules: watching"},
        {"bid at the ask", [](DevEntry& x) { x.choice.bid = 0.92; }, "Dev rules: watching"},
        {"safety under zmin", [](DevEntry& x) { x.safety = 1.49; }, "Dev rules: watching"},
        {"safety over zmin", [](DevEntry& x) { x.safety = 1.51; }, "Dev rules: placing a bid", 2},
        {"zt: 97c needs the safety",
         [](DevEntry& x) {
             x.bot.preset_rules.zt = 3;
             x.safety = 2.5;
             x.choice.bid = 0.97, x.choice.ask = 0.99;
         },
         "Dev rules: watching"},
        // 2 / 0.96 = 2.08
        {"zt: 96c goes ahead",
         [](DevEntry& x) {
             x.bot.preset_rules.zt = 3;
             x.safety = 2.5;
             x.choice.bid = 0.96, x.choice.ask = 0.99;
         },
         "Dev rules: placing a bid", 2, 0.96},
        {"zt met",
         [](DevEntry& x) {
             x.bot.preset_rules.zt = 3;
             x.safety = 3.01;
             x.choice.bid = 0.97, x.choice.ask = 0.99;
         },
         "Dev rules: placing a bid", 2, 0.97},
        // Safety 4 over 5 minutes: a = 4 x sqrt(5) x 0.001 = 0.008944. Regime ratio 1:
        // s = 0.002236, a / sqrt(s^2 + 6.4e-7) = 3.77. Ratio 0.5 doubles s: 0.008944 /
        // sqrt(2e-5 + 6.4e-7) = 1.97, under sf 2.5.
        {"floored safety under sf",
         [](DevEntry& x) {
             x.bot.preset_rules.sb = 1, x.bot.preset_rules.sf = 2.5;
             x.e.regime_ratio["ETH-USD"] = 0.5;
         },
         "Dev rules: watching"},
        {"floored safety over sf",
         [](DevEntry& x) {
             x.bot.preset_rules.sb = 1, x.bot.preset_rules.sf = 2.5;
             x.e.regime_ratio["ETH-USD"] = 1;
         },
         "Dev rules: placing a bid", 2},
        {"floored safety off without sb",
         [](DevEntry& x) {
             x.bot.preset_rules.sf = 2.5;
             x.e.regime_ratio["ETH-USD"] = 0.5;
         },
         "Dev rules: placing a bid", 2},
        {"minute-mark mode reads the history ratio, not the regime ratio",
         [](DevEntry& x) {
             x.bot.preset_rules.vp = 5;
             x.minutes = 4.93;
             x.bot.preset_rules.sb = 1, x.bot.preset_rules.sf = 2.5;
             x.e.regime_ratio["ETH-USD"] = 0.5;
             x.e.history_ratio["ETH-USD"] = 1;
         },
         "Dev rules: placing a bid", 2},
        {"paper cash short", [](DevEntry& x) { x.pass.paper_cash = 0.87; }, "not enough paper cash for one contract"},
        {"real cash unknown", [](DevEntry& x) { x.bot.live = true; }, "not enough real cash for one contract"},
        {"real money",
         [](DevEntry& x) {
             x.bot.live = true;
             x.pass.real_cash = 50;
         },
         "Dev rules: placing a bid", 2, 0.88, true},
    };
    for (const DevCase& c : cases)
        check(c);
}

TEST(DevRulesEntry, MinuteMarksWithAndWithoutVp)
{
    // Without vp the bot acts up to 15 s after the minutes left pass a whole minute; with vp
    // (here 5: the ratio of 1 is no obstacle) within 6 s either side of the nearest minute.
    const struct {
        double vp, minutes;
        bool bids;
    } cases[] = {
        {0, 4.9, true},     // 6 s after minute 5
        {0, 4.75, true},    // 15 s
        {0, 4.74, false},   // 15.6 s
        {0, 5.0, true},     // on the mark
        {0, 5.01, false},   // 59.4 s after minute 6
        {5, 4.93, true},    // 4.2 s before minute 5
        {5, 5.1, true},     // 6 s after it
        {5, 4.85, false},   // 9 s
        {5, 4.5, false},    // 30 s from minute 5
        {5, 5.4, false},
    };
    for (const auto& c : cases) {
        DevCase dc{"", [&](DevEntry& x) {
                       x.bot.preset_rules.vp = c.vp;
                       x.minutes = c.minutes;
                   },
                   c.bids ? "Dev rules: placing a bid" : "Dev rules: watching", c.bids ? 2 : 0};
        std::string what = std::to_string(c.minutes) + (c.vp > 0 ? " with vp" : "");
        dc.what = what.c_str();
        check(dc);
    }
}

TEST(DevRulesEntry, ActsOncePerMinuteMark)
{
    // A mark that gave a bid is used up; the next mark may bid again (the queued bid rests
    // only once it is placed).
    DevEntry x;
    EXPECT_EQ(x.run().status_text, "Dev rules: placing a bid");
    EXPECT_EQ(x.e.dev_acted_minute.at("ETH-15m|" + x.choice.ticker), 5);
    x.minutes = 4.8;
    EXPECT_EQ(x.run().status_text, "Dev rules: watching");
    x.minutes = 3.95;
    EXPECT_EQ(x.run().status_text, "Dev rules: placing a bid");
    EXPECT_EQ(x.pass.bids.size(), 2u);

    // Without vp a mark whose prices said no stays open for a later look within it.
    DevEntry y;
    y.choice.bid = 0.79;
    EXPECT_EQ(y.run().status_text, "Dev rules: watching");
    EXPECT_EQ(y.e.dev_acted_minute.count("ETH-15m|" + y.choice.ticker), 0u);
    y.choice.bid = 0.88;
    y.minutes = 4.85;
    EXPECT_EQ(y.run().status_text, "Dev rules: placing a bid");

    // With vp the mark is used up as soon as the bot could act on it, before the prices.
    DevEntry z;
    z.bot.preset_rules.vp = 5;
    z.minutes = 4.93;
    z.choice.bid = 0.79;
    EXPECT_EQ(z.run().status_text, "Dev rules: watching");
    EXPECT_EQ(z.e.dev_acted_minute.at("ETH-15m|" + z.choice.ticker), 5);
    z.choice.bid = 0.88;
    z.minutes = 4.95;
    EXPECT_EQ(z.run().status_text, "Dev rules: watching");
    z.minutes = 3.95;
    EXPECT_EQ(z.run().status_text, "Dev rules: placing a bid");

    // ... but not while it may not act: a resting bid keeps the mark open.
    DevEntry w;
    w.bot.preset_rules.vp = 5;
    w.minutes = 4.93;
    w.e.resting_bids.push_back(w.resting_bid("KXETH15M-OTHER"));
    EXPECT_EQ(w.run().status_text, "Dev rules: bid waiting for a seller");
    EXPECT_EQ(w.e.dev_acted_minute.count("ETH-15m|" + w.choice.ticker), 0u);

    // A bid that sizing stops uses the mark up all the same.
    DevEntry v;
    v.bot.live = true;
    EXPECT_EQ(v.run().status_text, "not enough real cash for one contract");
    EXPECT_EQ(v.e.dev_acted_minute.at("ETH-15m|" + v.choice.ticker), 5);
}

TEST(DevRulesEntry, QuietHoursByUtcHourWithoutWrappingPastMidnight)
{
    const double hour = 3600;  // kT0 is 08:00:00 UTC
    const struct {
        int32_t s0, s1;
        double now;
        bool quiet;
    } cases[] = {
        {8, 13, kT0 - 1, false},        // 07:59:59
        {8, 13, kT0, true},             // 08:00:00
        {8, 13, kT0 + 5 * hour - 1, true},  // 12:59:59
        {8, 13, kT0 + 5 * hour, false},     // 13:00:00
        {22, 4, kT0 + 15 * hour, false},    // 23:00: the range does not wrap
        {22, 4, kT0 - 6 * hour, false},     // 02:00
        {-1, 24, kT0, false},               // none
    };
    for (const auto& c : cases) {
        DevCase dc{"", [&](DevEntry& x) {
                       x.bot.preset_rules.s0 = c.s0, x.bot.preset_rules.s1 = c.s1;
                       x.pass.now = at(c.now);
                   },
                   c.quiet ? "Dev rules: resting for now (quiet hours)" : "Dev rules: placing a bid", c.quiet ? 0 : 2};
        std::string what = std::to_string(c.s0) + "-" + std::to_string(c.s1) + " at " + std::to_string(c.now);
        dc.what = what.c_str();
        check(dc);
    }
}

TEST(DevRulesEntry, MarketMovingFastInMinuteMarkModeOnly)
{
    // ETH-15m's own history ratio, BTC's, and the regime ratio that only counts without vp.
    const struct {
        const char* what;
        double vp, own, btc, regime;
        bool rests;
    } cases[] = {
        {"BTC moving fast", 1.2, 1.0, 1.3, 0, true},
        {"own feed moving fast", 1.2, 1.3, 0, 0, true},
        {"own ratio exactly vp", 1.2, 1.2, 0, 0, true},
        {"both calm", 1.2, 1.1, 1.1, 0, false},
        {"no ratio known counts as 1", 1.0, 0, 0, 0, true},
        {"no ratio known under a vp above 1", 1.2, 0, 0, 0, false},
        {"without vp ratios don't rest the bot", 0, 1.5, 1.5, 9, false},
    };
    for (const auto& c : cases) {
        DevCase dc{c.what, [&](DevEntry& x) {
                       x.bot.preset_rules.vp = c.vp;
                       x.minutes = c.vp > 0 ? 4.93 : 4.9;
                       if (c.own > 0)
                           x.e.history_ratio["ETH-USD"] = c.own;
                       if (c.btc > 0)
                           x.e.history_ratio["BTC-USD"] = c.btc;
                       if (c.regime > 0)
                           x.e.regime_ratio["ETH-USD"] = c.regime;
                   },
                   c.rests ? "Dev rules: resting for now (market moving fast)" : "Dev rules: placing a bid",
                   c.rests ? 0 : 2};
        check(dc);
    }
}

TEST(DevRulesEntry, SkippedRoundOnWeekdaysOnly)
{
    // The market closes at 08:04:54 UTC on Friday kT0; minute 484 of the day.
    check({"Friday", [](DevEntry& x) { x.bot.preset_rules.xc = 484; }, "Dev rules: resting for now (skipped round)"});
    check({"another minute", [](DevEntry& x) { x.bot.preset_rules.xc = 485; }, "Dev rules: placing a bid", 2});
    check({"Saturday",
           [](DevEntry& x) {
               x.bot.preset_rules.xc = 484;
               x.pass.now = at(x.pass.now.wall + 86400);
           },
           "Dev rules: placing a bid", 2});
}

TEST(DevRulesEntry, SizeFromTheStakeOrCashTimesTheSafetyFactor)
{
    const DevCase cases[] = {
        // 2 / 0.88 = 2.27
        {"own stake", [](DevEntry&) {}, "Dev rules: placing a bid", 2},
        // 5% of 100 = 5; 5 / 0.88 = 5.68
        {"percent of cash",
         [](DevEntry& x) {
             x.bot.rules.stake_pct = true;
             x.bot.rules.pct = 5;
         },
         "Dev rules: placing a bid", 5},
        // zsize: 2 x 1.5 = 3; 3 / 0.88 = 3.41
        {"zsize at safety 2.7",
         [](DevEntry& x) {
             x.bot.preset_rules.zsize = true;
             x.safety = 2.7;
         },
         "Dev rules: placing a bid", 3},
        // 2 x 2 = 4; 4 / 0.88 = 4.55
        {"zsize at safety 3.2",
         [](DevEntry& x) {
             x.bot.preset_rules.zsize = true;
             x.safety = 3.2;
         },
         "Dev rules: placing a bid", 4},
        {"zsize at safety 2.4", [](DevEntry& x) { x.bot.preset_rules.zsize = true; x.safety = 2.4; },
         "Dev rules: placing a bid", 2},
        {"zsize without the preset's flag", [](DevEntry& x) { x.bot.rules.zsize = true; x.safety = 3.2; },
         "Dev rules: placing a bid", 2},
        // zsize never spends more than the cash: min(3, 4) / 0.88 = 3.41
        {"cash caps the budget",
         [](DevEntry& x) {
             x.bot.preset_rules.zsize = true;
             x.safety = 3.2;
             x.pass.paper_cash = 3;
         },
         "Dev rules: placing a bid", 3},
        // 1.88 / 0.94 = 1.9999999999999998 in doubles
        {"a hair under a whole count",
         [](DevEntry& x) {
             x.bot.rules.stake = 1.88;
             x.choice.bid = 0.94, x.choice.ask = 0.96;
         },
         "Dev rules: placing a bid", 2, 0.94},
    };
    for (const DevCase& c : cases)
        check(c);
}

TEST(DevRulesEntry, BidFromTheLastTradeOfTheSide)
{
    const DevCase cases[] = {
        {"off without bl", [](DevEntry& x) { x.choice.last = 0.91; }, "Dev rules: placing a bid", 2, 0.88},
        {"raised to the last trade",
         [](DevEntry& x) {
             x.bot.preset_rules.bl = true;
             x.choice.last = 0.91;
         },
         "Dev rules: placing a bid", 2, 0.91},
        {"one cent under the ask",
         [](DevEntry& x) {
             x.bot.preset_rules.bl = true;
             x.choice.last = 0.95;
         },
         "Dev rules: placing a bid", 2, 0.91},
        {"a bid from the last trade where the book had none",
         [](DevEntry& x) {
             x.bot.preset_rules.bl = true;
             x.choice.bid = -1;
             x.choice.last = 0.90;
         },
         "Dev rules: placing a bid", 2, 0.90},
        // The last trade is a YES price: 1 - 0.10 = 0.90 on the NO side.
        {"NO side",
         [](DevEntry& x) {
             x.bot.preset_rules.bl = true;
             x.choice.side = "no";
             x.choice.last = 0.10;
         },
         "Dev rules: placing a bid", 2, 0.90},
    };
    for (const DevCase& c : cases)
        check(c);
}

TEST(DevRulesEntry, SafetyOverWholeMinutesFromTheFeedSignedBySide)
{
    DevEntry x;
    x.choice.side = "no";
    x.safety = 2.5;
    EXPECT_NEAR(x.run().z, -2.5, 1e-9);

    // m = 5.4 rounds to 5 minutes for the safety.
    DevEntry y;
    y.minutes = 5.4;
    y.safety = 3;
    EXPECT_NEAR(y.run().z, 3, 1e-9);

    // Without a volatility, or under half a minute left, the market choice's safety stands.
    DevEntry v;
    v.e.volatility.clear();
    v.choice.z = -2.25;
    EXPECT_DOUBLE_EQ(v.run().z, 2.25);
    DevEntry w;
    w.minutes = 0.4;
    w.choice.side = "no";
    w.choice.z = -2.25;
    EXPECT_DOUBLE_EQ(w.run().z, -2.25);
}

TEST(DevRulesEntry, QueuedBidAndTheDailyStop)
{
    DevEntry x;
    x.bot.live = true;
    x.pass.real_cash = 50;
    BotStatus t = x.run();
    EXPECT_FALSE(t.daily_stop_hit);
    ASSERT_EQ(x.pass.bids.size(), 1u);
    const QueuedBid& q = x.pass.bids[0];
    EXPECT_EQ(q.bot, "ETH-15m");
    EXPECT_EQ(q.ticker, x.choice.ticker);
    EXPECT_EQ(q.side, "yes");
    EXPECT_DOUBLE_EQ(q.price, 0.88);
    EXPECT_DOUBLE_EQ(q.close_ts, kT0 + 294);
    EXPECT_EQ(q.count, 2);
    EXPECT_TRUE(q.live);
    EXPECT_FALSE(q.hourly);
    EXPECT_DOUBLE_EQ(q.rest_s, 45);

    // Today's real trades of the bot reach its own daily stop of 10: the bid goes on paper.
    DevEntry y;
    y.bot.live = true;
    y.pass.real_cash = 50;
    Trade loss;
    loss.bot = "ETH-15m", loss.live = true, loss.day = y.pass.today, loss.pnl = -10;
    y.e.trades.push_back(loss);
    t = y.run();
    EXPECT_TRUE(t.daily_stop_hit);
    ASSERT_EQ(y.pass.bids.size(), 1u);
    EXPECT_FALSE(y.pass.bids[0].live);
}

// The pass's evaluation picks the view and the entry test.

namespace {

struct PackCase {
    const char* what;
    bool use_preset, in_pack, r;
    double preset_t1;
    std::string text;
    size_t buys, bids;
};

void PrintTo(const PackCase& c, std::ostream* os)
{
    *os << c.what;
}

struct FollowsThePack : TickFixture, ::testing::WithParamInterface<PackCase> {};

}  // namespace

// BTC-15m on its starter rules (t0 2, t1 8, 85-95c) and a preset of 80-99c with 0 to t1
// minutes left, on a YES market 4.9 minutes before its close at 88c bid, 90c ask.
TEST_P(FollowsThePack, OnlyWhileTheUserLetsItAndThePackHoldsTheBot)
{
    const PackCase& c = GetParam();
    const std::string ticker = "KXBTC15M-27JAN150805-05";
    kalshi.set_market(fake_market(ticker, "KXBTC15M", kT0 + 294, 99000, 0.88, 0.90));
    Bot& b = bot_on("BTC-15m");
    b.use_preset = c.use_preset;
    b.in_pack = c.in_pack;
    b.preset_rules.r = c.r;
    b.preset_rules.lo = 0.80, b.preset_rules.hi = 0.99, b.preset_rules.t0 = 0, b.preset_rules.t1 = c.preset_t1;
    TickPass p = pass_at(kT0);
    evaluate_bots(e, p);
    EXPECT_EQ(status_of(p, "BTC-15m").status_text, c.text);
    EXPECT_EQ(p.buys.size(), c.buys);
    EXPECT_EQ(p.bids.size(), c.bids);
    // The status keeps the bot's own rules.
    EXPECT_DOUBLE_EQ(status_of(p, "BTC-15m").rules.lo, 0.85);
}

INSTANTIATE_TEST_SUITE_P(
    Evaluation, FollowsThePack,
    ::testing::Values(PackCase{"OwnRules", false, true, true, 10, "BUY 2 YES @ 90c (paper)", 1, 0},
                      PackCase{"NotInThePack", true, false, true, 10, "BUY 2 YES @ 90c (paper)", 1, 0},
                      PackCase{"RestingBids", true, true, true, 10, "Dev rules: placing a bid", 0, 1},
                      PackCase{"PresetWithoutRestingBids", true, true, false, 10, "Dev rules: buying now", 1, 0},
                      // The preset's window (0-4 min) stops it where the own rules (2-8) would buy.
                      PackCase{"PresetGatesApply", true, true, false, 4, "Dev rules: watching", 0, 0},
                      PackCase{"OwnRulesIgnoreThePresetsGates", false, true, false, 4, "BUY 2 YES @ 90c (paper)", 1,
                               0}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.what); });
