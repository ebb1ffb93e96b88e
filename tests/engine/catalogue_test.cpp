/*
 * Checks the series catalogue and the starting values of a fresh engine and of default records.
 * The catalogue must hold seventeen uniquely named rows in a fixed order, with the last six
 * hourly. Two threads asking for it at once must get one shared vector. Each bot must start off,
 * not live and on presets, with its rules chosen by whether it is hourly.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

TEST(Catalogue, SeventeenRowsInOrder)
{
    const auto& rows = series_catalogue();
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0].name, "BTC-15m");
    EXPECT_EQ(rows[9].price_source, "KRAKEN:EURUSD:ZEURZUSD");
    EXPECT_EQ(rows[11].name, "BTC-1h");
    EXPECT_EQ(rows[11].series_ticker, "KXBTCD");
    EXPECT_EQ(rows[16].name, "HYPE-1h");
    std::set<std::string> names;
    for (size_t i = 0; i < rows.size(); i++) {
        names.insert(rows[i].name);
        // Rows from index 11 on are hourly, so BTC-1h at 11 is the first and HYPE-1h at 16 the
        // last.
        EXPECT_EQ(rows[i].hourly, i >= 11) << rows[i].name;
    }
    EXPECT_EQ(names.size(), 17u);
}

TEST(Catalogue, BuiltOnceAcrossThreads)
{
    const std::vector<SeriesInfo>* seen[2] = {};
    std::thread a([&] { seen[0] = &series_catalogue(); });
    std::thread b([&] { seen[1] = &series_catalogue(); });
    a.join();
    b.join();
    // Equal addresses show both threads received the same vector rather than two separately built
    // ones.
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(Catalogue, FreshEngine)
{
    Engine e;
    ASSERT_EQ(e.bots.size(), 17u);
    for (size_t i = 0; i < e.bots.size(); i++) {
        const Bot& b = e.bots[i];
        EXPECT_EQ(b.name, series_catalogue()[i].name);
        EXPECT_FALSE(b.on);
        EXPECT_FALSE(b.live);
        EXPECT_TRUE(b.use_preset);
        // Hourly bots start with t0 5 and t1 20, the others with 2 and 8, and only the non-hourly
        // ones have the stop-loss on.
        EXPECT_EQ(b.rules.t0, b.hourly ? 5.0 : 2.0);
        EXPECT_EQ(b.rules.t1, b.hourly ? 20.0 : 8.0);
        EXPECT_EQ(b.rules.stop_loss_on, !b.hourly);
        EXPECT_EQ(b.rules.stop_loss_px, 0.7);
    }
    EXPECT_EQ(e.paper_cash, 100.0);
    EXPECT_EQ(e.real_cash, -1.0);
    EXPECT_EQ(e.hours, (TradingHours{false, 540, 1020, false}));
    EXPECT_TRUE(e.resume_pending);
    EXPECT_EQ(e.backoff_seconds, 5.0);
}

TEST(Catalogue, DefaultRecords)
{
    BotStatus st;
    EXPECT_EQ(st.minutes_left, -1.0);
    EXPECT_TRUE(st.status_text.empty());
    UiSnapshot s;
    EXPECT_EQ(s.real_cash, -1.0);
    EXPECT_TRUE(s.in_hours);
    Rules r;
    EXPECT_EQ(r.rs, 60.0);
    EXPECT_EQ(r.s0, -1);
    EXPECT_EQ(r.sf, 1.5);
}
