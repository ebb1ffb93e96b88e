/*
 * Tests the pure layout and text helpers behind the main pages. On the Bots page these cover tile
 * order and selection repair, the tile grid, where the detail card's controls wrap and how tall
 * the card grows, and the recent-wins columns. The rest cover the header's figures, how a row of
 * stats shrinks to fit, the History texts, the timed status message, a small JSON string reader,
 * the quarter-hour labels and the data-sharing text. Each helper takes plain numbers or records
 * and returns a value, so the cases give worked figures instead of drawing frames.
 */
#include "ui/bots_tab.h"
#include "ui/header.h"
#include "ui/history_tab.h"
#include "ui/settings_tab.h"
#include "ui/status.h"

#include "common/clock.h"

#include <cstring>
#include <gtest/gtest.h>

// The tests below rely on bot i being catalogue row i and on the catalogue having 17 rows.
static std::vector<BotStatus> catalogue_bots()
{
    std::vector<BotStatus> bots;
    for (const SeriesInfo& row : series_catalogue()) {
        BotStatus b;
        // Assigning through the base reference copies only the SeriesInfo fields and leaves the
        // status fields at their defaults.
        static_cast<SeriesInfo&>(b) = row;
        bots.push_back(b);
    }
    return bots;
}

TEST(TileOrder, BotsThatAreOnComeFirstInCatalogueOrder)
{
    std::vector<BotStatus> bots = catalogue_bots();
    bots[14].on = true;  // XRP-1h
    bots[2].on = true;   // SOL-15m
    bots[9].on = true;   // EURUSD-15m
    // Bots that are on come first in catalogue order (2, 9, 14), whatever order they were switched
    // on in. The rest follow in catalogue order with those three skipped, so 3 comes straight
    // after 1. An empty list gives an empty order.
    std::vector<int> order = tile_order(bots);
    ASSERT_EQ(order.size(), 17u);
    EXPECT_EQ(order[0], 2);
    EXPECT_EQ(order[1], 9);
    EXPECT_EQ(order[2], 14);
    EXPECT_EQ(order[3], 0);
    EXPECT_EQ(order[4], 1);
    EXPECT_EQ(order[5], 3);
    EXPECT_EQ(order[16], 16);
    EXPECT_TRUE(tile_order({}).empty());
}

TEST(TileOrder, SelectionRepairPicksTheFirstListedBot)
{
    std::vector<BotStatus> bots = catalogue_bots();
    bots[5].on = true;
    std::vector<int> order = tile_order(bots);
    // With bot 5 the only one on, it heads the order. -1 and 17 fall outside 0..16, so either is
    // replaced by that first listed bot, while 3 and 16 are valid and kept. With no bots, the
    // repair gives 0.
    EXPECT_EQ(repaired_tile_selection(-1, order, bots.size()), 5);
    EXPECT_EQ(repaired_tile_selection(17, order, bots.size()), 5);
    EXPECT_EQ(repaired_tile_selection(3, order, bots.size()), 3);
    EXPECT_EQ(repaired_tile_selection(16, order, bots.size()), 16);
    EXPECT_EQ(repaired_tile_selection(-1, {}, 0), 0);
}

TEST(TileGrid, ColumnsBetweenTwoAndFive)
{
    // At 1000 the usable width is 994, and 994 / 196 gives 5 columns. The gaps, 12 px times one
    // less than the column count (48 for 5, 36 for 4, 12 for 2), come off before dividing. 294 /
    // 196 would give 1 column, so the count is clamped to 2..5.
    const struct {
        float width;
        int columns;
        float tile_width;
    } cases[] = {
        {1000, 5, (994 - 48) / 5.0f},  // 994 / 196 = 5.07
        {2000, 5, (1994 - 48) / 5.0f}, // limited to 5
        {800, 4, (794 - 36) / 4.0f},
        {500, 2, (494 - 12) / 2.0f},
        {300, 2, (294 - 12) / 2.0f},   // at least 2
    };
    for (const auto& c : cases) {
        TileGrid g = tile_grid(c.width);
        EXPECT_EQ(g.columns, c.columns) << c.width;
        EXPECT_FLOAT_EQ(g.tile_width, c.tile_width) << c.width;
    }
}

TEST(DetailCard, ControlsWrapWhereTheyDoNotFit)
{
    // Mode buttons 276, stepper 269, "Edit rules" 110, record 117, today 260 (their sizes in
    // the body font).
    const DetailWidths w{276, 269, 110, 117, 260};
    // Each break flag says whether an item starts a new row: bet for the stepper, edit for "Edit
    // rules", record for the record and today for today's figures. The gap is 24 after the mode
    // buttons and 20 between the others.
    const struct {
        const char* what;
        float avail;
        DetailBreaks want;
    } cases[] = {
        // 276 + 24 + 269 = 569 and 110 + 20 + 117 + 20 + 260 = 527: two rows as drawn wide
        {"wide card", 603, {false, true, false, false}},
        {"exactly fits", 569, {false, true, false, false}},
        // the stepper goes under the buttons, 269 + 20 + 110 = 399 still takes "Edit rules";
        // the record goes under them, 117 + 20 + 260 = 397 keeps today's figures beside it
        {"1024 px window", 401, {true, false, true, false}},
        // 399 is too wide: "Edit rules" starts its row, then the record (247), then today's figures
        {"narrower", 380, {true, true, false, true}},
        {"one item a row", 200, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        // At exactly 569 the first row still fits, so a row that equals the available width counts
        // as fitting.
        DetailBreaks b = detail_breaks(w, c.avail);
        EXPECT_EQ(b.bet, c.want.bet) << c.what;
        EXPECT_EQ(b.edit, c.want.edit) << c.what;
        EXPECT_EQ(b.record, c.want.record) << c.what;
        EXPECT_EQ(b.today, c.want.today) << c.what;
    }
}

TEST(DetailCard, HeightHoldsEveryRow)
{
    // Header 50, button 37, field 33, text 17, spacing 10, padding 16.
    DetailMetrics m{50, 37, 33, 17, 10, 16, false};
    // 16 + 50 + 10 + 4 + 10 = 90, the buttons' row 37, then 10 + 2 + 10 and the "Edit rules"
    // row 37, + 16 = 202
    EXPECT_EQ(detail_card_height({false, true, false, false}, m), 202);
    // 90 + 37, the stepper's row with "Edit rules" beside it (10 + 37), no 2 px row, the
    // figures' row (10 + 17), + 16 = 217
    EXPECT_EQ(detail_card_height({true, false, true, false}, m), 217);
    // 90 + 37, the stepper alone (10 + 33), "Edit rules" with the record (22 + 37), today's
    // figures alone (10 + 17), + 16 = 272
    EXPECT_EQ(detail_card_height({true, true, false, true}, m), 272);
    // The extra 27 px matches one more text row of 17 plus its 10 px spacing.
    m.stop_line = true;
    EXPECT_EQ(detail_card_height({false, true, false, false}, m), 202 + 27);
}

TEST(RecentWins, ColumnsMakeRoomForWideTexts)
{
    const struct {
        const char* what;
        float widths[4];
        float x[4];
        float scale;
    } cases[] = {
        {"short texts at the usual places", {55, 70, 40, 60}, {0, 72, 160, 222}, 1},
        // "GBPUSD 15m" 105 wide: 72 + 105 + 14 = 191, then 191 + 45 + 14 = 250
        {"a currency pair's name", {55, 105, 45, 65}, {0, 72, 191, 250}, 1},
        // 85 + 105 + 45 + 70 = 305 with three 14 px gaps is 347, over 330: (330 - 42) / 305
        {"a wide amount too", {85, 105, 45, 70}, {0, 85 * 288.0f / 305 + 14, 190 * 288.0f / 305 + 28, 235 * 288.0f / 305 + 42}, 288.0f / 305},
        {"never under half size", {300, 300, 300, 300}, {0, 164, 328, 492}, 0.5f},
    };
    // The usual places are 0, 72, 160 and 222. A column moves right only when the text before it
    // plus a 14 px gap passes that place. When the widths plus three 14 px gaps exceed 330, every
    // width is scaled by (330 - 42) / total, never below 0.5.
    for (const auto& c : cases) {
        WinsColumns col = recent_wins_columns(c.widths, 330);
        EXPECT_FLOAT_EQ(col.scale, c.scale) << c.what;
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(col.x[i], c.x[i], 0.01) << c.what << " column " << i;
    }
}

// Builds a trade with only the fields the recent-wins tests read.
static Trade trade(const char* result, double pnl, const char* bot)
{
    Trade t;
    t.result = result;
    t.pnl = pnl;
    t.bot = bot;
    return t;
}

TEST(RecentWins, NewestFourWinsOnly)
{
    std::vector<Trade> trades;  // newest first, as in the snapshot
    trades.push_back(trade("LOSS", -2, "A"));
    for (int i = 0; i < 10; i++)
        trades.push_back(trade("WIN", i + 1, "W"));
    // Inserting at index 3 puts the STOP row between the second and third wins. The result skips
    // it and still returns the four newest wins, pnl 1 to 4, in snapshot order.
    trades.insert(trades.begin() + 3, trade("STOP", -1, "S"));
    std::vector<const Trade*> rows = recent_wins_rows(trades);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]->pnl, 1);
    EXPECT_EQ(rows[1]->pnl, 2);
    EXPECT_EQ(rows[2]->pnl, 3);
    EXPECT_EQ(rows[3]->pnl, 4);

    EXPECT_TRUE(recent_wins_rows({trade("LOSS", -1, "A"), trade("STOP", -1, "B")}).empty());
    EXPECT_TRUE(recent_wins_rows({}).empty());
    // The hyphen becomes a space, and a currency pair keeps its six letters.
    EXPECT_EQ(bot_label("BTC-15m"), "BTC 15m");
    EXPECT_EQ(bot_label("EURUSD-15m"), "EURUSD 15m");
}

TEST(HeaderFigures, CountsLiveBotsAndAddsEveryBotsRealToday)
{
    std::vector<BotStatus> bots = catalogue_bots();
    bots[0].live = true;
    bots[0].today_real_pnl = 2.5;
    bots[3].live = true;
    bots[3].today_real_pnl = -1.0;
    bots[7].today_real_pnl = -1.5;  // a bot switched back to paper after a real result today
    // Only bots marked live are counted. real_today adds today_real_pnl from every bot, live or
    // not: 2.5 - 1.0 - 1.5 = 0.
    HeaderFigures f = header_figures(bots);
    EXPECT_EQ(f.live_count, 2);
    EXPECT_DOUBLE_EQ(f.real_today, 0.0);
}

TEST(StatRowFit, GapsShrinkFirstThenTheTexts)
{
    const struct {
        const char* what;
        float text, fixed;
        int gaps;
        float avail;
        float gap, scale;
    } cases[] = {
        {"fits as it is", 500, 0, 3, 700, 44, 1},
        {"exactly fits", 568, 0, 3, 700, 44, 1},
        // 600 + 24 + 4 x 44 = 800, 100 too wide: each gap gives 25
        {"narrower gaps", 600, 24, 4, 700, 19, 1},
        // 650 + 24 + 4 x 16 = 738 at the narrowest gaps: the texts get 700 - 24 - 64 = 612 of 650
        {"smaller texts", 650, 24, 4, 700, 16, 612.0f / 650},
        {"never under half size", 1000, 0, 3, 300, 16, 0.5f},
    };
    for (const auto& c : cases) {
        // Gaps start at 44 and shrink evenly down to 16 each before the texts are scaled, while
        // fixed never shrinks. In the exact case, 568 + 3 x 44 = 700 still fits at full size.
        StatRowFit fit = fit_stat_row(c.text, c.fixed, c.gaps, c.avail);
        EXPECT_FLOAT_EQ(fit.gap, c.gap) << c.what;
        EXPECT_FLOAT_EQ(fit.scale, c.scale) << c.what;
    }
}

TEST(HistoryTexts, WhenAndBought)
{
    const char* old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    // Fixing TZ to UTC makes the local-time text the same on any machine. The caller's TZ, or its
    // absence, is restored afterwards, and tzset makes each change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1768464000 is 2026-01-15 08:00:00 UTC; the seconds are cut, not rounded.
    EXPECT_EQ(trade_when_text(1768464000), "01-15 08:00");
    EXPECT_EQ(trade_when_text(1768464059.9), "01-15 08:00");
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    const struct {
        int count;
        const char* side;
        double price;
        const char* want;
    } cases[] = {
        {3, "no", 0.41, "3 NO @ 41c"},
        {2, "yes", 0.93, "2 YES @ 93c"},
        {1, "YES", 0.5, "1 NO @ 50c"},  // only "yes" reads YES
        {10, "", 0.07, "10 NO @ 7c"},
    };
    for (const auto& c : cases) {
        Trade t;
        t.count = c.count;
        t.side = c.side;
        t.price = c.price;
        // The price is shown in whole cents, so 0.41 gives 41c and 0.07 gives 7c.
        EXPECT_EQ(trade_bought_text(t), c.want);
    }
}

TEST(StatusMessage, ShownForTwelveSeconds)
{
    set_status_message("Rules saved.");
    EXPECT_TRUE(status_message_visible(steady_now()));
    // Its edge on a fixed time of whole seconds, where 12 s taken off come back exactly.
    const SteadyTime now{1000};
    // At 11.9 s the message still shows, while at exactly 12 s it is hidden, so the limit is
    // exclusive.
    status_message_time = now - 11.9;
    EXPECT_TRUE(status_message_visible(now));
    status_message_time = now - 12.0;
    EXPECT_FALSE(status_message_visible(now));
    // An empty message is never visible, whatever its time.
    status_message.clear();
    status_message_time = now;
    EXPECT_FALSE(status_message_visible(now));
}

TEST(ReadJsonStringField, ReadsOneTextValue)
{
    const struct {
        const char* text;
        const char* key;
        size_t size;
        const char* want;
    } cases[] = {
        {R"({"api_key_id": "abc-123", "private_key_path": "/k.pem"})", "api_key_id", 128, "abc-123"},
        {R"({"api_key_id": "abc-123", "private_key_path": "/k.pem"})", "private_key_path", 128, "/k.pem"},
        {R"({"private_key_path": "C:\\keys\\k.pem"})", "private_key_path", 128, R"(C:\keys\k.pem)"},
        {R"({"k": "a\nb"})", "k", 128, "anb"},              // an escape keeps the letter
        {R"({"k": "tail\\"})", "k", 128, R"(tail\)"},       // "\\" gives one backslash
        {R"({"k": "say \"hi\""})", "k", 128, R"(say \)"},   // an escaped quote ends the value
        {R"({"k": "abcdef"})", "k", 4, "abc"},              // cut to size - 1
        {R"({"k": ""})", "k", 128, ""},
        {R"({"k" "x"})", "k", 128, "unchanged"},            // no ":" after the key
        {R"({"other": "x"})", "k", 128, "unchanged"},
        {R"({"k": 5})", "k", 128, "unchanged"},             // no opening quote
        {R"({"k": "open)", "k", 128, "unchanged"},          // no closing quote
        {"", "k", 128, "unchanged"},
    };
    for (const auto& c : cases) {
        char buf[128];
        // The buffer starts as "unchanged" so each case shows whether the reader wrote at all.
        // When the key, its colon or either quote is missing, nothing is written.
        std::strcpy(buf, "unchanged");
        read_json_string_field(c.text, c.key, buf, c.size);
        EXPECT_STREQ(buf, c.want) << c.text;
    }
}

TEST(ReadJsonStringField, LongKeyIdIsCutTo127)
{
    std::string id(200, 'x');
    char buf[128] = "";
    // From 200 characters, a 128-byte buffer keeps the first 127 and the terminating zero.
    read_json_string_field("{\"api_key_id\": \"" + id + "\"}", "api_key_id", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(127, 'x'));
}

TEST(HourLabels, QuarterHoursOfTheDay)
{
    // There are 96 labels, one per 15 minutes of a day in 12-hour form, with 12 for midnight and
    // noon. A start in minutes is divided by 15, rounding down, to find its label: 545 gives index
    // 36, which is 9:00 AM, and 1320 gives index 88, which is 10:00 PM.
    std::vector<std::string> labels = quarter_hour_labels();
    ASSERT_EQ(labels.size(), 96u);
    EXPECT_EQ(labels[0], "12:00 AM");
    EXPECT_EQ(labels[1], "12:15 AM");
    EXPECT_EQ(labels[4], "1:00 AM");
    EXPECT_EQ(labels[47], "11:45 AM");
    EXPECT_EQ(labels[48], "12:00 PM");
    EXPECT_EQ(labels[545 / 15], "9:00 AM");   // a start of 545 shows 9:00 AM
    EXPECT_EQ(labels[1320 / 15], "10:00 PM");
    EXPECT_EQ(labels[95], "11:45 PM");
}

TEST(SharingText, NamesTheSummarysRealSchedule)
{
    // From share_interval_seconds, 120 s: the schedule the worker keeps.
    EXPECT_EQ(sharing_text(),
              "When on, the app sends a small summary every 2 minutes (wins, losses, profit, buy rules) and a short "
              "ping right when a real-money fill happens (ticker, side, price, size - no keys, no balance, no "
              "email), so support can help you. It also says why a bot isn't betting (the status line you see, "
              "and whether Kalshi is connected and has money - never the amount). Bots on Dev rules only report "
              "\"Dev rules: on\" - never those rules. Turn it off any time and your summary is deleted from the "
              "server.");
}

TEST(SharingText, IntervalInWords)
{
    const struct {
        double seconds;
        const char* want;
    } cases[] = {
        {120, "every 2 minutes"},
        {60, "every minute"},
        {1800, "every 30 minutes"},
        {3600, "every hour"},
        {21600, "every 6 hours"},
        {5400, "every 90 minutes"},  // not whole hours
        {90, "every 90 seconds"},    // not whole minutes
        {1, "every second"},
        {119.6, "every 2 minutes"},  // whole seconds, rounded
    };
    for (const auto& c : cases)
        EXPECT_EQ(every_text(c.seconds), c.want) << c.seconds;
}
