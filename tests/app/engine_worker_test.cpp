// The engine worker: start, the turn around each pass (the Dev-rules pack, the resume of real
// money), the pass's pace and failures, and stop.
#include "app/engine_worker.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/state_file.h"
#include "tests/engine/end_to_end_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_markets.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

// Points every outside address at a loopback server without routes, so a worker whose
// bots are on never reaches the internet.
struct LoopbackOnly {
    FakeHttpServer http;
    MakerServerNotFound maker;
    LoopbackOnly()
    {
        http.start();
        coinbase_base_url = http.url();
        kraken_base_url = http.url();
        set_kalshi_host(http.url());
    }
};

TEST(Worker, StartLoadsLogsAndRuns)
{
    TempDir dir;
    LoopbackOnly offline;
    ASSERT_TRUE(write_file_atomic("data/bot_state.json",
                                  R"({"paper_cash": 61.0, "bots": {"BNB-1h": {"on": true, "was_live": true}}})"));
    Engine e;
    start_engine(e);
    EXPECT_TRUE(fs::is_directory("config"));
    EXPECT_TRUE(e.running.load());
    EXPECT_TRUE(e.worker.joinable());
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_EQ(e.paper_cash, 61.0);
        ASSERT_EQ(e.log.size(), 2u);
        EXPECT_EQ(e.log[0].substr(9), "Started. Every bot begins on paper (fake money).");
        EXPECT_EQ(e.log[1].substr(9, 6), "BNB-1h");
    }
    stop_engine(e);
    EXPECT_FALSE(e.running.load());
    EXPECT_FALSE(e.worker.joinable());
}

TEST(Worker, StartCreatesFoldersOnFirstRun)
{
    TempDir dir;
    MakerServerNotFound maker;
    Engine e;
    start_engine(e);
    EXPECT_TRUE(fs::is_directory("data"));
    EXPECT_TRUE(fs::is_directory("config"));
    stop_engine(e);
}

TEST(Worker, StopSavesOnceAndOnlyAfterARun)
{
    TempDir dir;
    MakerServerNotFound maker;
    {
        Engine never;
        fs::create_directories("data");
        stop_engine(never);
        EXPECT_FALSE(fs::exists("data/bot_state.json"));
    }  // the destructor does not save either

    Engine e;
    start_engine(e);
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        e.paper_cash = 33.0;  // a change that only the final save writes
    }
    EXPECT_FALSE(fs::exists("data/bot_state.json"));
    stop_engine(e);
    EXPECT_EQ(json::parse(read_file("data/bot_state.json"))["paper_cash"], 33.0);
    fs::remove("data/bot_state.json");
    stop_engine(e);  // a second stop does nothing
    EXPECT_FALSE(fs::exists("data/bot_state.json"));
}

TEST(Worker, StopReturnsWithinASleepStep)
{
    TempDir dir;
    MakerServerNotFound maker;
    Engine e;
    start_engine(e);
    // The first pass has published its statuses: the worker is on its way to its sleep.
    ASSERT_TRUE(wait_until(e, [&] { return e.bots[0].status.status_text == "off"; }));
    auto t0 = std::chrono::steady_clock::now();
    stop_engine(e);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST(Worker, DestructorStopsAndSavesARunningEngine)
{
    TempDir dir;
    MakerServerNotFound maker;
    {
        Engine e;
        start_engine(e);
        std::lock_guard<std::mutex> lock(e.mutex);
        e.paper_cash = 21.0;
    }
    EXPECT_EQ(json::parse(read_file("data/bot_state.json"))["paper_cash"], 21.0);
}

// Two threads drive commands while the worker runs; ThreadSanitizer builds check the locking.
TEST(Worker, CommandsFromTwoThreadsAgainstTheWorker)
{
    TempDir dir;
    LoopbackOnly offline;  // bots switched on trade against it
    Engine e;
    start_engine(e);
    auto drive = [&e](int id) {
        for (int i = 0; i < 200; i++) {
            const std::string& name = series_catalogue()[(i + id) % 17].name;
            e.set_bot_on(name, i % 2 == 0);
            Rules r = starter_rules(false);
            r.stake = 1 + i;
            e.set_bot_rules(name, r);
            e.set_trading_hours({i % 3 == 0, i % 1440, (i * 7) % 1440, false});
            e.set_share_results(i % 4 == 0);
            UiSnapshot s = e.make_snapshot();
            ASSERT_EQ(s.bots.size(), 17u);
            ASSERT_LE(s.log.size(), 202u);  // two untimed lines may wait for the next trim
        }
    };
    std::thread a(drive, 0), b(drive, 5);
    a.join();
    b.join();
    stop_engine(e);

    Engine check;
    std::lock_guard<std::mutex> lock(check.mutex);
    load_state(check);
    EXPECT_TRUE(check.log.empty());
    int on = 0;
    for (size_t i = 0; i < 17; i++)
        on += check.bots[i].on == e.bots[i].on;
    EXPECT_EQ(on, 17);
}

// The worker with its trading tick, against a fake exchange. Every bot is off, so each pass
// makes exactly one request: the result of a market that closed a minute ago.
struct WorkerTick : ::testing::Test {
    TempDir dir;
    FakeKalshiMarkets kalshi;
    FakeHttpServer http;
    LoopbackOnly offline;
    const std::string ticker = "KXBTC15M-27JAN150800-00";
    const std::string path = FakeKalshiMarkets::market_path(ticker);

    void SetUp() override
    {
        kalshi.add_routes(http.server);
        http.start();
        set_kalshi_host(http.url());
        FakeMarket m;
        m.ticker = ticker;
        m.series = "KXBTC15M";
        m.status = "closed";
        m.close_ts = now_seconds() - 60;
        kalshi.set_market(m);
        // A paper position of 2 YES at 0.91 (fee 0.02) waiting for its result.
        json position = {{"bot", "BTC-15m"}, {"ticker", ticker}, {"side", "yes"},    {"count", 2},
                         {"price", 0.91},    {"fee", 0.02},      {"close_ts", m.close_ts}, {"opened", m.close_ts - 300}};
        ASSERT_TRUE(write_file_atomic("data/bot_state.json",
                                      json{{"paper_cash", 98.16}, {"open", json::array({position})}}.dump()));
    }

    // Polls until the fake has seen n requests for the market.
    bool wait_for_requests(size_t n, double seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (kalshi.log.count(path) < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

TEST_F(WorkerTick, PassesComeAboutThreeSecondsApartPlusTheirOwnTime)
{
    kalshi.set_delay(0.4);  // each pass takes a little over 0.4 s
    Engine e;
    start_engine(e);
    bool seen = wait_for_requests(3);
    stop_engine(e);
    ASSERT_TRUE(seen);
    auto r = kalshi.log.requests();
    for (size_t i = 1; i < 3; i++) {
        double gap = r[i].steady - r[i - 1].steady;
        EXPECT_GE(gap, 3.0 + 0.4 - 0.05) << "pass " << i;
        EXPECT_LT(gap, 3.0 + 0.4 + 1.5) << "pass " << i;
    }
}

TEST_F(WorkerTick, ATickThatThrowsOnEveryPassDoesNotStopTheWorker)
{
    kalshi.log.add_reply(path, 200, "<html>not json</html>");
    Engine e;
    start_engine(e);
    ASSERT_TRUE(wait_for_requests(3));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(e.trades.empty());
        EXPECT_EQ(e.positions.size(), 1u);
    }
    // Once the exchange answers properly the next pass settles.
    kalshi.log.clear_replies();
    kalshi.set_result(ticker, "yes");
    // The settled trade booked and saved.
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }, 60));
    EXPECT_TRUE(e.running.load());
    stop_engine(e);
    json saved = json::parse(read_file("data/bot_state.json"));
    ASSERT_EQ(saved["trades"].size(), 1u);
    EXPECT_EQ(saved["trades"][0]["result"], "WIN");
}

TEST_F(WorkerTick, StopDuringAPassWaitsForThePassThenSaves)
{
    kalshi.set_delay(1.5);
    kalshi.set_result(ticker, "yes");
    Engine e;
    start_engine(e);
    ASSERT_TRUE(wait_for_requests(1));
    auto t0 = std::chrono::steady_clock::now();
    stop_engine(e);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 1.0);  // the reply was still on its way
    // The pass in progress finished: its settlement is booked and on disk.
    EXPECT_EQ(e.trades.size(), 1u);
    EXPECT_TRUE(e.positions.empty());
    json saved = json::parse(read_file("data/bot_state.json"));
    ASSERT_EQ(saved["trades"].size(), 1u);
    EXPECT_TRUE(saved["open"].empty());
    // 98.16 + 2 contracts paid out at $1
    EXPECT_NEAR(saved["paper_cash"].get<double>(), 100.16, 1e-9);
    EXPECT_EQ(kalshi.log.count(path), 1u);
}

TEST(Worker, BotThatWasLiveWaitsForAKey)
{
    TempDir dir;
    LoopbackOnly offline;
    ASSERT_TRUE(write_file_atomic("data/bot_state.json", R"({"bots": {"ETH-1h": {"on": true, "was_live": true}}})"));
    write_test_file("keys/k.pem", rsa2048_key().pkcs8);
    Engine e;
    start_engine(e);
    auto eth = [&]() -> Bot& { return e.bots[12]; };
    // Passes without a key leave it on paper and the resume still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        ASSERT_EQ(eth().name, "ETH-1h");
        EXPECT_TRUE(eth().on);
        EXPECT_FALSE(eth().live);
        EXPECT_TRUE(e.resume_pending);
    }

    e.save_api_key("id", "keys/k.pem");
    // The next pass (at most about 3 s away) puts it back on real money.
    bool resumed = wait_until(e,
                              [&] {
                                  return !e.resume_pending && !e.log.empty() &&
                                         e.log.front().substr(9) == "ETH-1h: real money back on after the update.";
                              },
                              20);
    stop_engine(e);
    ASSERT_TRUE(resumed);
    ASSERT_GE(e.log.size(), 2u);
    EXPECT_EQ(e.log[0].substr(9), "ETH-1h: real money back on after the update.");
    EXPECT_EQ(e.log[1].substr(9), "ETH-1h real money ON.");
    EXPECT_TRUE(eth().on);
    EXPECT_TRUE(eth().live);
    EXPECT_FALSE(eth().was_live);
    EXPECT_TRUE(json::parse(read_file("data/bot_state.json"))["bots"]["ETH-1h"]["was_live"].get<bool>());
}

TEST(Worker, FirstPassDownloadsTheDevRulesPack)
{
    TempDir dir;
    LoopbackOnly offline;
    offline.maker.server.log.add_reply("/v1/presets", 200, R"({"bots": {"ETH-1h": {"lo": 0.6}}})");
    Engine e;
    start_engine(e);
    bool stored = wait_until(e, [&] { return logged(e, "Dev rules downloaded for 1 bots."); }, 20);
    SteadyTime start = steady_now();
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(e.bots[12].in_pack);
        EXPECT_EQ(e.bots[12].preset_rules.lo, 0.6);
    }
    stop_engine(e);
    // One download, the next one due half an hour after this first pass.
    EXPECT_EQ(offline.maker.server.log.count("/v1/presets"), 1u);
    EXPECT_GT(e.next_presets_time, start + 1800 - 30);
    EXPECT_LE(e.next_presets_time, start + 1800);
}
