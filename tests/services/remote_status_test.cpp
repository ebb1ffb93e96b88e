/*
 * Tests for remote_status_body, which turns a UiSnapshot and a token into one compact JSON object
 * with sorted keys, holding a status object and the token. The status lists only the bots that are
 * on, sums real results over every bot, includes cash only when it is not negative, and keeps at
 * most fifteen trades, newest first. catalogue_snapshot supplies one off bot per catalogue row
 * with starter rules, which the later tests edit index by index.
 */
#include "services/remote_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

// One bot per series_catalogue row in catalogue order, each left off; the tests rely on rows 0 to
// 2 being BTC-15m, ETH-15m and SOL-15m.
static UiSnapshot catalogue_snapshot()
{
    UiSnapshot s;
    for (const SeriesInfo& row : series_catalogue()) {
        BotStatus b;
        // Copies only the SeriesInfo base of the status from the row and leaves the rest at its
        // defaults.
        static_cast<SeriesInfo&>(b) = row;
        b.rules = starter_rules(row.hourly);
        s.bots.push_back(b);
    }
    return s;
}

TEST(RemoteStatus, OneBotAndOneTradeAsCompactJsonWithSortedKeys)
{
    // Pinned byte for byte. The live bot shows mode LIVE and "today" 0.5 from its real day, and
    // with open_count 1 it shows IN BET. A stake of 5 prints as 5.0, and the day's total of 0.5
    // leaves out today_paper_pnl of 9.
    UiSnapshot s;
    BotStatus b;
    b.name = "BTC-15m";
    b.on = true;
    b.live = true;
    b.rules.stake = 5;
    b.market_ticker = "KXBTC15M-26JAN011200-00";
    b.minutes_left = 7.5;
    b.ask = 0.9;
    b.side = "yes";
    b.real_wins = 3;
    b.real_losses = 1;
    b.real_pnl = 2.25;
    b.today_real_pnl = 0.5;
    b.today_paper_pnl = 9;
    b.open_count = 1;
    s.bots.push_back(b);
    Trade t;
    t.bot = "BTC-15m";
    t.side = "yes";
    t.result = "WIN";
    t.count = 5;
    t.price = 0.9;
    t.pnl = 0.45;
    t.ts = 1767268800.5;
    t.live = true;
    s.trades.push_back(t);
    s.real_cash = 12.5;
    EXPECT_EQ(remote_status_body(s, "tok"),
              R"({"status":{"all":{"l":1,"pnl":2.25,"w":3},)"
              R"("bots":[{"id":"BTC-15m","l":1,"left":7.5,"mode":"LIVE","pnl":2.25,"px":0.9,"side":"yes",)"
              R"("stake":5.0,"state":"IN BET","today":0.5,"w":3}],"cash":12.5,"running":true,"today":{"pnl":0.5},)"
              R"("trades":[{"bot":"BTC-15m","count":5,"live":true,"pnl":0.45,"price":0.9,"result":"WIN",)"
              R"("side":"yes","ts":1767268800.5}]},"token":"tok"})");
}

TEST(RemoteStatus, ListsTheBotsThatAreOnAndSumsOverEveryBot)
{
    UiSnapshot s = catalogue_snapshot();
    // On: ETH-15m paper without a market, SOL-15m paper in its buy zone. Off but with real
    // results: BTC-15m.
    s.bots[1].on = true;
    s.bots[1].today_paper_pnl = -1.5;
    s.bots[1].status_text = "waiting: market opens soon";
    s.bots[2].on = true;
    s.bots[2].status_text = "BUY yes 91c";
    s.bots[2].market_ticker = "KXSOL15M-X";
    s.bots[2].minutes_left = 3;
    s.bots[2].ask = 0.91;
    s.bots[2].rules.stake_pct = true;
    s.bots[2].rules.stake = 7;
    s.bots[2].real_wins = 2;
    s.bots[2].real_pnl = 1.25;
    s.bots[2].today_real_pnl = 0.25;
    s.bots[0].real_wins = 4;
    s.bots[0].real_losses = 3;
    s.bots[0].real_pnl = -2.0;
    s.bots[0].today_real_pnl = -0.75;

    json body = json::parse(remote_status_body(s, "tok"));
    const json& st = body["status"];
    // Sums over all bots, the off BTC-15m included: -0.75 + 0.25, -2.0 + 1.25, 4 + 2, 3.
    EXPECT_EQ(st["today"]["pnl"], -0.5);
    EXPECT_EQ(st["all"]["pnl"], -0.75);
    EXPECT_EQ(st["all"]["w"], 6);
    EXPECT_EQ(st["all"]["l"], 3);
    ASSERT_EQ(st["bots"].size(), 2u);
    const json& eth = st["bots"][0];
    EXPECT_EQ(eth["id"], s.bots[1].name);
    EXPECT_EQ(eth["mode"], "PAPER");
    // A status text starting "waiting" shows as WAIT, and "BUY yes 91c" further down as BUY ZONE.
    EXPECT_EQ(eth["state"], "WAIT");
    // Without a market, left reads -1 and px reads 0.
    EXPECT_EQ(eth["left"], -1.0);
    EXPECT_EQ(eth["px"], 0.0);
    EXPECT_EQ(eth["today"], -1.5) << "a paper bot reports its paper day";
    EXPECT_EQ(eth["side"], "");
    const json& sol = st["bots"][1];
    EXPECT_EQ(sol["id"], s.bots[2].name);
    EXPECT_EQ(sol["state"], "BUY ZONE");
    EXPECT_EQ(sol["left"], 3.0);
    EXPECT_EQ(sol["px"], 0.91);
    EXPECT_EQ(sol["stake"], 7.0) << "the dollar stake, also for a bot that bets a percentage";
    EXPECT_EQ(st["running"], true);
    EXPECT_FALSE(st.contains("cash")) << "no balance read yet";
    EXPECT_TRUE(st["trades"].empty());
}

TEST(RemoteStatus, CashOnlyWhenKnown)
{
    UiSnapshot s = catalogue_snapshot();
    const struct {
        double cash;
        bool present;
    } cases[] = {{-1.0, false}, {-0.01, false}, {0.0, true}, {80.25, true}};
    for (const auto& c : cases) {
        s.real_cash = c.cash;
        json st = json::parse(remote_status_body(s, "tok"))["status"];
        ASSERT_EQ(st.contains("cash"), c.present) << c.cash;
        if (c.present) {
            EXPECT_EQ(st["cash"], c.cash);
        }
    }
}

TEST(RemoteStatus, TheFifteenNewestTradesNewestFirst)
{
    UiSnapshot s = catalogue_snapshot();
    for (int i = 20; i >= 1; i--) {  // the snapshot holds them newest first
        Trade t;
        t.bot = "BTC-15m";
        t.ts = 1000 + i;
        t.result = i % 3 == 0 ? "LOSS" : "WIN";
        s.trades.push_back(t);
    }
    // Twenty trades at ts 1020 down to 1001 are held newest first; the body keeps the first
    // fifteen, 1020 down to 1006.
    json trades = json::parse(remote_status_body(s, "tok"))["status"]["trades"];
    ASSERT_EQ(trades.size(), 15u);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(trades[i]["ts"], 1020.0 - i) << i;
}
