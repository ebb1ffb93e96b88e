/*
 * Checks Engine::make_snapshot, the copy of engine state handed to the UI. The snapshot keeps only
 * the newest 300 trades, newest first, and builds each bot's status from the live Bot fields
 * rather than from the status the bot last published. Cash, key status, sharing, the log and an
 * in-hours flag taken from the local clock are copied over.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

TEST(Snapshot, NewestThreeHundredTradesNewestFirst)
{
    Engine e;
    // Trades are pushed oldest first, so index 499 is the newest. The snapshot's first entry is
    // T499 and its 300th is T200 (499 − 299).
    for (int i = 0; i < 500; i++) {
        Trade t;
        t.ticker = "T" + std::to_string(i);
        e.trades.push_back(t);
    }
    UiSnapshot s = e.make_snapshot();
    ASSERT_EQ(s.trades.size(), 300u);
    EXPECT_EQ(s.trades.front().ticker, "T499");
    EXPECT_EQ(s.trades.back().ticker, "T200");
}

TEST(Snapshot, BotFieldsComeFromTheBotOverThePublishedStatus)
{
    Engine e;
    Bot& b = e.bots[2];
    b.status.status_text = "buying";
    b.status.on = true;
    b.status.use_preset = false;
    b.status.market_ticker = "KXSOL15M-X";
    b.status.real_wins = 4;
    b.status.name = "stale";
    b.use_preset = true;
    b.in_pack = true;
    b.rules.stake = 9;

    UiSnapshot s = e.make_snapshot();
    ASSERT_EQ(s.bots.size(), 17u);
    const BotStatus& st = s.bots[2];
    EXPECT_EQ(st.name, "SOL-15m");
    EXPECT_FALSE(st.on);
    EXPECT_EQ(st.status_text, "off");  // an off bot shows "off" whatever was published
    EXPECT_TRUE(st.use_preset);
    EXPECT_TRUE(st.in_pack);
    EXPECT_EQ(st.rules.stake, 9.0);
    EXPECT_EQ(st.market_ticker, "KXSOL15M-X");
    EXPECT_EQ(st.real_wins, 4u);

    // Only turning the Bot itself on lets the published status_text through; the published on flag
    // counts for nothing.
    b.on = true;
    s = e.make_snapshot();
    EXPECT_EQ(s.bots[2].status_text, "buying");
}

TEST(Snapshot, EngineFields)
{
    Engine e;
    e.paper_cash = 12.5;
    e.real_cash = 40;
    e.key_status = "Key loaded";
    e.share_results = true;
    e.hours = {true, 0, 0, false};  // all day: in hours
    e.log.push_front("line");
    UiSnapshot s = e.make_snapshot();
    EXPECT_EQ(s.paper_cash, 12.5);
    EXPECT_EQ(s.real_cash, 40.0);
    EXPECT_EQ(s.key_status, "Key loaded");
    EXPECT_FALSE(s.has_client);
    EXPECT_TRUE(s.share_results);
    EXPECT_TRUE(s.in_hours);
    EXPECT_EQ(s.log.size(), 1u);

    // The last field limits trading to weekdays, so the expected value comes from today's local
    // weekday (0 and 6 are the weekend) and is not a fixed constant.
    e.hours = {true, 0, 0, true};
    s = e.make_snapshot();
    time_t t = time(nullptr);
    struct tm lt{};
    localtime_r(&t, &lt);
    EXPECT_EQ(s.in_hours, lt.tm_wday != 0 && lt.tm_wday != 6);
}
