/*
 * Drives the engine's lifecycle and activity log from outside. log_line trims the log.
 * start_engine loads saved state, makes the data and config folders, logs and launches the worker
 * thread. stop_engine wakes and joins the worker, then saves. Each test holds a TempDir while it
 * uses relative paths such as data/bot_state.json. Any test that reads or changes engine fields
 * takes e.mutex, the lock the worker also uses.
 */
#include "common/files.h"
#include "engine/engine.h"
#include "engine/state_file.h"
#include "engine/worker.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ActivityLog, KeepsNewestTwoHundred)
{
    Engine e;
    std::lock_guard<std::mutex> lock(e.mutex);
    for (int i = 0; i < 250; i++)
        log_line(e, "line " + std::to_string(i));
    ASSERT_EQ(e.log.size(), 200u);
    // substr(9) skips the nine-character "HH:MM:SS " time prefix that the last check looks at.
    EXPECT_EQ(e.log.front().substr(9), "line 249");
    EXPECT_EQ(e.log.back().substr(9), "line 50");
    // "HH:MM:SS " prefix
    const std::string& l = e.log.front();
    EXPECT_TRUE(isdigit(l[0]) && isdigit(l[1]) && l[2] == ':' && l[5] == ':' && l[8] == ' ') << l;
}

TEST(Worker, StartLoadsLogsAndRuns)
{
    TempDir dir;
    // The saved state gives 61 in paper cash and has BNB-1h on after a live run; only the bot name
    // of the second log line is checked, at characters 9 to 14.
    ASSERT_TRUE(write_file_atomic("data/bot_state.json",
                                  R"({"paper_cash": 61.0, "bots": {"BNB-1h": {"on": true, "was_live": true}}})"));
    Engine e;
    // Loading happens inside start_engine, so paper_cash already reads 61 when it returns.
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
    // stop_engine clears running and joins the thread, which leaves the worker no longer joinable.
    stop_engine(e);
    EXPECT_FALSE(e.running.load());
    EXPECT_FALSE(e.worker.joinable());
}

TEST(Worker, StartCreatesFoldersOnFirstRun)
{
    TempDir dir;
    Engine e;
    start_engine(e);
    EXPECT_TRUE(fs::is_directory("data"));
    EXPECT_TRUE(fs::is_directory("config"));
    stop_engine(e);
}

TEST(Worker, StopSavesOnceAndOnlyAfterARun)
{
    TempDir dir;
    {
        // An engine that was never started writes no state file on stop, even though the data
        // folder is there to take one.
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
    // While the worker runs, nothing has written the state file yet.
    EXPECT_FALSE(fs::exists("data/bot_state.json"));
    stop_engine(e);
    EXPECT_EQ(json::parse(read_file("data/bot_state.json"))["paper_cash"], 33.0);
    // Removing the file lets the next check show that the repeated stop writes nothing.
    fs::remove("data/bot_state.json");
    stop_engine(e);  // a second stop does nothing
    EXPECT_FALSE(fs::exists("data/bot_state.json"));
}

TEST(Worker, StopReturnsWithinASleepStep)
{
    TempDir dir;
    Engine e;
    start_engine(e);
    // After 250 ms the worker has passed startup; the stop must then cut its sleep short and
    // return in under a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // let the worker reach its sleep
    auto t0 = std::chrono::steady_clock::now();
    stop_engine(e);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST(Worker, DestructorStopsAndSavesARunningEngine)
{
    TempDir dir;
    {
        Engine e;
        start_engine(e);
        // The lock is destroyed before e, because locals go in reverse order, so the engine's
        // destructor stops, joins and saves with the mutex free.
        std::lock_guard<std::mutex> lock(e.mutex);
        e.paper_cash = 21.0;
    }
    EXPECT_EQ(json::parse(read_file("data/bot_state.json"))["paper_cash"], 21.0);
}

// Two threads drive commands while the worker runs; ThreadSanitizer builds check the locking.
TEST(Worker, CommandsFromTwoThreadsAgainstTheWorker)
{
    TempDir dir;
    Engine e;
    start_engine(e);
    // The two threads start 5 series apart in the 17-entry catalogue, so they keep reaching the
    // same bots: thread 5 at i = 0 and thread 0 at i = 5 both pick series 5.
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
    // A fresh engine reloads what the final stop saved; its log comes back empty.
    load_state(check);
    EXPECT_TRUE(check.log.empty());
    int on = 0;
    // All 17 on flags must match those of the stopped engine, read after both threads have joined.
    for (size_t i = 0; i < 17; i++)
        on += check.bots[i].on == e.bots[i].on;
    EXPECT_EQ(on, 17);
}
