#include "engine/entry_test.h"

#include "engine/market_discovery.h"
#include "tests/engine/tick_fixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// One bot about to be judged: BTC-15m with its starter rules (t0 2, t1 8, price 85-95c,
// safety 1.5, stake $2, one bet per window) on a YES market at 90c, safety 2, 5 minutes left.
struct Entry {
    Engine e;
    TickPass pass;
    Bot bot;
    MarketChoice choice;
    double close_ts = kT0 + 300;
    double minutes = 5.0;

    Entry()
    {
        pass.now = at(kT0);
        pass.today = "2027-01-15";
        pass.paper_cash = 100;
        pass.real_cash = -1;
        bot = *engine_bot(e, "BTC-15m");
        bot.on = true;
        choice.found = true;
        choice.ticker = "KXBTC15M-27JAN150805-05";
        choice.side = "yes";
        choice.z = 2.0;
        choice.ask = 0.90;
    }

    void add_trade(const std::string& bot_name, double pnl, bool live, const std::string& day)
    {
        Trade t;
        t.bot = bot_name;
        t.result = "LOSS";
        t.pnl = pnl;
        t.live = live;
        t.day = day;
        e.trades.push_back(t);
    }

    BotStatus run()
    {
        BotStatus t;
        t.spot = 100000;
        user_rules_entry(e, pass, bot, bot.rules, t, choice, close_ts, minutes);
        return t;
    }
};

struct Case {
    const char* what;
    std::function<void(Entry&)> setup;
    std::string text;
    int32_t count;  // queued contracts; 0: nothing queued
    bool live = false;
    double limit = 0.90;
};

}  // namespace

TEST(UserRulesEntry, FirstReasonThatStopsTheBetOrTheBuy)
{
    const Case cases[] = {
        {"outside trading hours comes first",
         [](Entry& x) {
             x.pass.in_hours = false;
             x.pass.hours = TradingHours{true, 540, 1020, false};
             x.minutes = 9;
         },
         "outside your trading hours (9:00 AM - 5:00 PM) - no new bets", 0},
        {"too early, shown rounded", [](Entry& x) { x.minutes = 8.01; x.choice.ask = 0.99; },
         "waiting: buys with 2-8 min left (8.0 now)", 0},
        {"exactly t1 passes", [](Entry& x) { x.minutes = 8.0; }, "BUY 2 YES @ 90c (paper)", 2},
        {"too late", [](Entry& x) { x.minutes = 1.99; }, "waiting: buys with 2-8 min left (2.0 now)", 0},
        {"ask above hi", [](Entry& x) { x.choice.ask = 0.96; x.choice.z = 0.1; },
         "waiting: YES costs 96c, buys at 85-95c", 0},
        {"NO ask below lo", [](Entry& x) { x.choice.side = "no"; x.choice.ask = 0.84; },
         "waiting: NO costs 84c, buys at 85-95c", 0},
        // 2 / (0.95 + 0.01) = 2.08
        {"ask exactly hi passes", [](Entry& x) { x.choice.ask = 0.95; }, "BUY 2 YES @ 95c (paper)", 2, false, 0.95},
        {"safety under zmin, both shown with one decimal", [](Entry& x) { x.choice.z = -1.46; x.choice.side = "no"; },
         "waiting: safety 1.5, needs 1.5", 0},
        {"window already has its bets",
         [](Entry& x) {
             x.bot.entries[x.choice.ticker] = 1;
             x.minutes = 1;  // the bets rule comes after the minutes rule
         },
         "waiting: buys with 2-8 min left (1.0 now)", 0},
        {"one bet per window", [](Entry& x) { x.bot.entries[x.choice.ticker] = 1; }, "already bought this window", 0},
        {"60 s between bets of a window",
         [](Entry& x) {
             x.bot.rules.max_per_window = 2;
             x.bot.entries[x.choice.ticker] = 1;
             x.e.last_buy_time["BTC-15m|" + x.choice.ticker] = SteadyTime{kT0 - 30};
         },
         "bought 1 this window - waits 60s between bets", 0},
        {"favourite flipped since the first bet",
         [](Entry& x) {
             x.bot.rules.max_per_window = 2;
             x.bot.entries[x.choice.ticker] = 1;
             x.e.last_buy_time["BTC-15m|" + x.choice.ticker] = SteadyTime{kT0 - 90};
             x.e.first_side["BTC-15m|" + x.choice.ticker] = "no";
         },
         "skipped: the favourite flipped since the first bet", 0},
        {"second bet on the same side",
         [](Entry& x) {
             x.bot.rules.max_per_window = 2;
             x.bot.entries[x.choice.ticker] = 1;
             x.e.last_buy_time["BTC-15m|" + x.choice.ticker] = SteadyTime{kT0 - 90};
             x.e.first_side["BTC-15m|" + x.choice.ticker] = "yes";
         },
         "BUY 2 YES @ 90c (paper)", 2},
        {"first bet ignores another bot's and another window's records",
         [](Entry& x) {
             x.e.first_side["ETH-15m|" + x.choice.ticker] = "no";
             x.e.last_buy_time["BTC-15m|KXBTC15M-27JAN150750-50"] = SteadyTime{kT0 - 1};
             x.bot.entries["KXBTC15M-27JAN150750-50"] = 1;
         },
         "BUY 2 YES @ 90c (paper)", 2},
        {"momentum without a price ten minutes ago", [](Entry& x) { x.bot.rules.mom = true; },
         "waiting: price isn't moving your way (last 10 min)", 0},
        {"momentum with the price risen for YES",
         [](Entry& x) {
             x.bot.rules.mom = true;
             x.e.candles["BTC-USD"][(int64_t)kT0 - 600] = Candle{99000, 99500};
         },
         "BUY 2 YES @ 90c (paper)", 2},
        {"momentum with the price risen against NO",
         [](Entry& x) {
             x.bot.rules.mom = true;
             x.choice.side = "no";
             x.e.candles["BTC-USD"][(int64_t)kT0 - 600] = Candle{99000, 99500};
         },
         "waiting: price isn't moving your way (last 10 min)", 0},
        // 1.88 / (0.93 + 0.01) = 1.9999999999999998 in doubles: still two contracts.
        {"stake that buys exactly two", [](Entry& x) { x.bot.rules.stake = 1.88; x.choice.ask = 0.93; },
         "BUY 2 YES @ 93c (paper)", 2, false, 0.93},
        // 5% of $100 = $5; 5 / 0.91 = 5.49
        {"stake by percent",
         [](Entry& x) {
             x.bot.rules.stake_pct = true;
             x.bot.rules.pct = 5;
         },
         "BUY 5 YES @ 90c (paper)", 5},
        {"cash caps the stake", [](Entry& x) { x.pass.paper_cash = 1.50; }, "BUY 1 YES @ 90c (paper)", 1},
        {"no paper cash", [](Entry& x) { x.pass.paper_cash = 0; }, "not enough paper cash for one contract", 0},
        {"paper cash below zero", [](Entry& x) { x.pass.paper_cash = -3; }, "not enough paper cash for one contract",
         0},
        {"percent of no cash",
         [](Entry& x) {
             x.bot.rules.stake_pct = true;
             x.pass.paper_cash = 0;
         },
         "not enough paper cash for one contract", 0},
        {"real money with unknown cash", [](Entry& x) { x.bot.live = true; }, "not enough real cash for one contract",
         0},
        // Limit 0.95 from pay_hi: 2 / 0.95 = 2.1
        {"real money pays up to pay_hi",
         [](Entry& x) {
             x.bot.live = true;
             x.pass.real_cash = 50;
             x.bot.rules.pay_hi = 0.95;
         },
         "BUY 2 YES @ 90c (real money)", 2, true, 0.95},
        {"pay_hi under the ask never lowers the limit",
         [](Entry& x) {
             x.bot.live = true;
             x.pass.real_cash = 50;
             x.bot.rules.pay_hi = 0.50;
         },
         "BUY 2 YES @ 90c (real money)", 2, true, 0.90},
        {"pay_hi above 0.99 stops at 0.99",
         [](Entry& x) {
             x.bot.live = true;
             x.pass.real_cash = 50;
             x.bot.rules.stake = 5;
             x.bot.rules.pay_hi = 1.5;
         },
         "BUY 5 YES @ 90c (real money)", 5, true, 0.99},
        {"real cash caps the stake",
         [](Entry& x) {
             x.bot.live = true;
             x.pass.real_cash = 1.00;
         },
         "BUY 1 YES @ 90c (real money)", 1, true},
        // -0.01 - 8.04 - 1.95 sums to -9.999999999999998 in doubles: a $10 loss all the same.
        {"daily stop reached moves the bet to paper",
         [](Entry& x) {
             x.bot.live = true;
             x.pass.real_cash = 50;
             for (double pnl : {-0.01, -8.04, -1.95})
                 x.add_trade("BTC-15m", pnl, true, "2027-01-15");
         },
         "BUY 2 YES @ 90c (paper)", 2},
        {"yesterday's, paper and other bots' losses do not count",
         [](Entry& x) {
             x.bot.live = true;
             x.pass.real_cash = 50;
             x.add_trade("BTC-15m", -10, true, "2027-01-14");
             x.add_trade("BTC-15m", -10, false, "2027-01-15");
             x.add_trade("ETH-15m", -10, true, "2027-01-15");
             x.add_trade("BTC-15m", -9.99, true, "2027-01-15");
         },
         "BUY 2 YES @ 90c (real money)", 2, true},
        // A bot following Dev rules (a preset without resting bids; here the view is its own
        // rules) shows the maker's rules at work, not their numbers.
        {"Dev rules: a waiting text",
         [](Entry& x) {
             x.bot.in_pack = true;
             x.minutes = 9;
         },
         "Dev rules: watching", 0},
        {"Dev rules: the buy", [](Entry& x) { x.bot.in_pack = true; }, "Dev rules: buying now", 2},
        {"Dev rules: the window's bets keep their text",
         [](Entry& x) {
             x.bot.in_pack = true;
             x.bot.entries[x.choice.ticker] = 1;
         },
         "already bought this window", 0},
        {"Dev rules: trading hours keep their text",
         [](Entry& x) {
             x.bot.in_pack = true;
             x.pass.in_hours = false;
             x.pass.hours = TradingHours{true, 540, 1020, false};
         },
         "outside your trading hours (9:00 AM - 5:00 PM) - no new bets", 0},
        {"Dev rules: cash keeps its text",
         [](Entry& x) {
             x.bot.in_pack = true;
             x.pass.paper_cash = 0;
         },
         "not enough paper cash for one contract", 0},
        {"in the pack but on its own rules", [](Entry& x) {
             x.bot.in_pack = true;
             x.bot.use_preset = false;
             x.minutes = 9;
         },
         "waiting: buys with 2-8 min left (9.0 now)", 0},
    };
    for (const Case& c : cases) {
        Entry x;
        c.setup(x);
        BotStatus t = x.run();
        EXPECT_EQ(t.status_text, c.text) << c.what;
        if (c.count == 0) {
            EXPECT_TRUE(x.pass.buys.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(x.pass.buys.size(), 1u) << c.what;
        const QueuedBuy& q = x.pass.buys[0];
        EXPECT_EQ(q.count, c.count) << c.what;
        EXPECT_EQ(q.live, c.live) << c.what;
        EXPECT_DOUBLE_EQ(q.limit, c.limit) << c.what;
        EXPECT_EQ(q.bot, "BTC-15m");
        EXPECT_EQ(q.ticker, x.choice.ticker);
        EXPECT_EQ(q.side, x.choice.side);
        EXPECT_DOUBLE_EQ(q.ask, x.choice.ask);
        EXPECT_DOUBLE_EQ(q.close_ts, x.close_ts);
        EXPECT_FALSE(q.hourly);
    }
}

TEST(UserRulesEntry, DailyStopFlagsTheStatus)
{
    Entry x;
    x.bot.live = true;
    x.pass.real_cash = 50;
    x.add_trade("BTC-15m", -10, true, "2027-01-15");
    BotStatus t = x.run();
    EXPECT_TRUE(t.daily_stop_hit);
    ASSERT_EQ(x.pass.buys.size(), 1u);
    EXPECT_FALSE(x.pass.buys[0].live);

    Entry next_day;
    next_day.pass.today = "2027-01-16";
    next_day.bot.live = true;
    next_day.pass.real_cash = 50;
    next_day.add_trade("BTC-15m", -10, true, "2027-01-15");
    t = next_day.run();
    EXPECT_FALSE(t.daily_stop_hit);
    ASSERT_EQ(next_day.pass.buys.size(), 1u);
    EXPECT_TRUE(next_day.pass.buys[0].live);
}

TEST(UserRulesEntry, HourlyBetsCountPerHourNotPerStrike)
{
    Entry x;
    x.bot = *engine_bot(x.e, "BTC-1h");
    x.bot.on = true;
    x.choice.ticker = "KXBTCD-27JAN1509-T99250";
    x.minutes = 10;
    x.bot.entries["KXBTCD-27JAN1509"] = 1;  // a bet on another strike of the hour
    EXPECT_EQ(x.run().status_text, "already bought this window");
}

TEST(ContractsFor, FloorsWithToleranceForNoise)
{
    struct Case {
        double available, divisor;
        int32_t count;
    } cases[] = {
        {1.88, 0.94, 2},  // 1.9999999999999998
        {2.0, 0.91, 2},
        {0.90, 0.91, 0},
        {0, 0.5, 0},
        {-1, 0.5, 0},
        {1e12, 0.5, INT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contracts_for(c.available, c.divisor), c.count) << c.available << " / " << c.divisor;
}
