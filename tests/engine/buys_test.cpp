#include "engine/buys.h"

#include "tests/engine/tick_fixture.h"

#include <gtest/gtest.h>

static QueuedBuy paper_buy(const std::string& bot, const std::string& ticker, const std::string& side, double ask,
                           int32_t count, bool hourly = false)
{
    QueuedBuy q;
    q.bot = bot;
    q.ticker = ticker;
    q.side = side;
    q.ask = ask;
    q.close_ts = kT0 + 300;
    q.count = count;
    q.hourly = hourly;
    q.limit = ask;
    return q;
}

TEST(PaperBuy, FillsOneCentOverTheAskAndPaysTheFee)
{
    struct Case {
        double ask;
        int32_t count;
        double price;
        double fee;  // kalshi_fee(count, price)
        const char* log;
    } cases[] = {
        // 2 x 0.07 x 0.94 x 0.06 = 0.79 cents, rounded up to 1
        {0.93, 2, 0.94, 0.01, "BTC-15m: paper buy 2 YES @ 94c on KXBTC15M-T"},
        // never above 99 cents
        {0.985, 1, 0.99, 0.01, "BTC-15m: paper buy 1 YES @ 99c on KXBTC15M-T"},
        // 10 x 0.07 x 0.85 x 0.15 = 8.925 cents, rounded up to 9
        {0.84, 10, 0.85, 0.09, "BTC-15m: paper buy 10 YES @ 85c on KXBTC15M-T"},
    };
    for (const Case& c : cases) {
        Engine e;
        execute_buys(e, kT0, nullptr, {paper_buy("BTC-15m", "KXBTC15M-T", "yes", c.ask, c.count)});
        ASSERT_EQ(e.positions.size(), 1u);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.bot, "BTC-15m");
        EXPECT_EQ(p.ticker, "KXBTC15M-T");
        EXPECT_EQ(p.side, "yes");
        EXPECT_EQ(p.count, c.count);
        EXPECT_NEAR(p.price, c.price, 1e-12) << c.ask;
        EXPECT_NEAR(p.fee, c.fee, 1e-12) << c.ask;
        EXPECT_DOUBLE_EQ(p.close_ts, kT0 + 300);
        EXPECT_DOUBLE_EQ(p.opened, kT0);
        EXPECT_FALSE(p.live);
        EXPECT_TRUE(p.order_id.empty());
        EXPECT_NEAR(e.paper_cash, 100 - c.count * c.price - c.fee, 1e-9) << c.ask;
        ASSERT_FALSE(e.log.empty());
        EXPECT_EQ(e.log.front().substr(9), c.log);
        EXPECT_TRUE(e.dirty);
    }
}

TEST(PaperBuy, RecordsTheWindowAndKeepsItsFirstSide)
{
    Engine e;
    execute_buys(e, kT0, nullptr, {paper_buy("BTC-1h", "KXBTCD-27JAN1509-T99250", "yes", 0.90, 2, true)});
    execute_buys(e, kT0 + 70, nullptr, {paper_buy("BTC-1h", "KXBTCD-27JAN1509-T99500", "no", 0.91, 1, true)});
    const Bot& b = *engine_bot(e, "BTC-1h");
    // Both strikes belong to one hourly window.
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries.at("KXBTCD-27JAN1509"), 2u);
    EXPECT_EQ(e.first_side.at("BTC-1h|KXBTCD-27JAN1509"), "yes");
    EXPECT_DOUBLE_EQ(e.last_buy_time.at("BTC-1h|KXBTCD-27JAN1509"), kT0 + 70);
    EXPECT_EQ(e.positions.size(), 2u);
    EXPECT_EQ(e.log.front().substr(9), "BTC-1h: paper buy 1 NO @ 92c on KXBTCD-27JAN1509-T99500");
}

TEST(PaperBuy, RealBuyWithoutAClientLeavesNoTrace)
{
    Engine e;
    QueuedBuy q = paper_buy("BTC-15m", "KXBTC15M-T", "yes", 0.90, 2);
    q.live = true;
    execute_buys(e, kT0, nullptr, {q});
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(e.log.empty());
    EXPECT_TRUE(engine_bot(e, "BTC-15m")->entries.empty());
    EXPECT_TRUE(e.first_side.empty());
    EXPECT_DOUBLE_EQ(e.paper_cash, 100);
    EXPECT_FALSE(e.dirty);
}
