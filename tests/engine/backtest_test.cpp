// [SECTION] Data format
// [SECTION] Cache and download
// [SECTION] Starting, refusing and ending a test
#include "engine/backtest.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/detached.h"
#include "common/files.h"
#include "tests/support/fake_flood.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Sets the file's last write to now + offset seconds.
void set_written(const char* path, double offset)
{
    double t = now_seconds() + offset;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = (time_t)t;
    times[0].tv_nsec = times[1].tv_nsec = (long)((t - (double)(time_t)t) * 1e9);
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
}

bool parse(const std::string& line, BacktestRow& row)
{
    return parse_backtest_row(line.data(), line.data() + line.size(), row);
}

// Waits for the test's thread to write its end. Generous: unpacking a flood up to its limit
// under a sanitizer on a loaded machine takes half a minute.
BacktestResult wait_for_end(Engine& engine)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(engine.backtest_mutex);
            if (!engine.backtest_thread_running)
                return engine.backtest;
        }
        if (std::chrono::steady_clock::now() > give_up)
            return backtest_result(engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A data file in which BTC-15m bets once and wins: 90c, then 91c a minute later: +0.14.
const char* const one_win =
    "VLTT1 1765700000\n"
    "M BTC-15m\n"
    "1765720800,1765720860,5,1,0.90,0.91,2.0,1.0,1,1\n";

struct BacktestFixture : ::testing::Test {
    TempDir dir;
    FakeMakerServer maker;
    Engine engine;
    std::string saved_server = server_url_setting;

    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        server_url_setting = maker.url();
    }
    void TearDown() override
    {
        wait_for_detached_jobs();
        server_url_setting = saved_server;
    }
};

// A maker's server whose "/v1/btdata" answers only once the test lets it.
struct HeldServer {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int asked = 0;           // lock
    std::string body = one_win;
    FakeHttpServer http;     // last: stops first

    HeldServer()
    {
        http.server.Get("/v1/btdata", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> l(lock);
            asked++;
            changed.notify_all();
            changed.wait_for(l, std::chrono::seconds(20), [this] { return released; });
            res.set_content(body, "text/plain");
        });
        http.start();
    }
    ~HeldServer() { release(); }
    void release()
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
        changed.notify_all();
    }
    bool wait_asked(int n)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(20), [&] { return asked >= n; });
    }
    int times_asked()
    {
        std::lock_guard<std::mutex> l(lock);
        return asked;
    }
};

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Data format
//-----------------------------------------------------------------------------

TEST(BacktestData, RowLines)
{
    const struct {
        const char* line;
        bool ok;
    } cases[] = {
        {"1765720800,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,0", true},
        {"1765720800,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,0\r", true},     // CRLF line ends
        {" 1765720800, 1765720860,\t5.5, 1, .9,+0.91,2.25,-0.5,1,0", true},  // blanks and signs before a number
        {"1765720800,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,0,extra", true}, // text after the tenth field
        {"1765720800,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1", false},        // nine fields
        {"1765720800,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,", false},
        {"1765720800 ,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,0", false},     // a blank before a comma
        {"1765720800;1765720860;5.5;1;0.90;0.91;2.25;-0.5;1;0", false},
        {"1765720800,1765720860,5.5,1.5,0.90,0.91,2.25,-0.5,1,0", false},    // a fraction in a whole field
        {"1765720800,1765720860,5.5,yes,0.90,0.91,2.25,-0.5,1,0", false},
        {"1765720800,1765720860,5.5,99999999999,0.90,0.91,2.25,-0.5,1,0", false},  // beyond int
        {"1765720800,1765720860,5.5,1,1e999,0.91,2.25,-0.5,1,0", false},    // beyond double
        {"1765720800,1765720860,5.5,1,nan,0.91,2.25,-0.5,1,0", false},
        {"1765720800,1765720860,5.5,1,0.90,inf,2.25,-0.5,1,0", false},
        {"1765720800,1765720860,-inf,1,0.90,0.91,2.25,-0.5,1,0", false},
        {"1765720800,1765720860,5.5,1,0.90,0.91,nan,-0.5,1,0", false},
        {"-1,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,0", false},              // a time before the year 2000
        {"1765720800,1e300,5.5,1,0.90,0.91,2.25,-0.5,1,0", false},           // beyond the year 2200
        {"", false},
    };
    for (const auto& c : cases) {
        BacktestRow row;
        EXPECT_EQ(parse(c.line, row), c.ok) << c.line;
    }

    BacktestRow row;
    ASSERT_TRUE(parse("1765720800,1765720860.5,5.5,-2,0.90,0.91,2.25,-0.5,7,0", row));
    EXPECT_EQ(row.window_time, 1765720800);
    EXPECT_EQ(row.minute_time, 1765720860.5);
    EXPECT_EQ(row.minutes_left, 5.5);
    EXPECT_TRUE(row.side);  // any non-zero
    EXPECT_EQ(row.price, 0.90);
    EXPECT_EQ(row.next_price, 0.91);
    EXPECT_EQ(row.safety, 2.25);
    EXPECT_EQ(row.momentum, -0.5);
    EXPECT_TRUE(row.won);
    EXPECT_FALSE(row.near);

    // A damaged row stops at its own line: the next line's number is not borrowed.
    std::string two = "1765720800,1765720860,5.5,1,0.90,0.91,2.25,-0.5,1,\n7\n";
    EXPECT_FALSE(parse_backtest_row(two.data(), two.data() + two.find('\n'), row));
}

TEST(BacktestData, HeaderNumber)
{
    const struct {
        const char* text;
        double time;
    } cases[] = {
        {"VLTT1 1765700000\nM BTC-15m\n", 1765700000},
        {"VLTT1 1765700000.25\r\n", 1765700000.25},
        {"VLTT1   42", 42},
        {"VLTT1\nM BTC-15m\n", 0},
        {"VLTT1 soon\n", 0},
        {"VLTT1 nan\n", 0},
        {"VLTT1 1e999\n", 0},
        {"VLTT1\n17\n", 0},  // the number belongs on the header line
        {"vltt1 5\n", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backtest_data_time(c.text), c.time) << c.text;
}

TEST(BacktestData, OnlyTheBotsOwnSectionsAreRead)
{
    std::string text =
        "VLTT1 1765700000\r\n"
        "1765720800,1765720860,1,1,0.10,0.11,1,1,1,1\n"   // before any section
        "M ETH-15m\n"
        "1765720800,1765720860,2,1,0.20,0.21,1,1,1,1\n"
        "M   BTC-15m\r\n"
        "C 1765720800 strike 97000\n"
        "\n"
        "1765720800,1765720860,3,1,0.30,0.31,1,1,1,1\r\n"
        "1765720800,1765720860,bad,1,0.30,0.31,1,1,1,1\n"
        "Cnothing\n"
        "1765720800,1765720920,4,0,0.40,0.41,1,1,0,0\n"
        "MBTC-15mX\n"                                     // another name
        "1765720800,1765720860,5,1,0.50,0.51,1,1,1,1\n"
        "M btc-15m\n"                                     // names match with case
        "1765720800,1765720860,6,1,0.60,0.61,1,1,1,1\n"
        "M\n"                                             // no name: nobody's
        "1765720800,1765720860,7,1,0.70,0.71,1,1,1,1\n"
        "MBTC-15m\n"                                      // the section again
        "1765720800,1765720980,8,1,0.80,0.81,1,1,1,1";    // no line feed at the end
    std::vector<BacktestRow> rows = backtest_rows(text, "BTC-15m");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].minutes_left, 3);
    EXPECT_EQ(rows[1].minutes_left, 4);
    EXPECT_FALSE(rows[1].side);
    EXPECT_EQ(rows[2].minutes_left, 8);
    ASSERT_EQ(backtest_rows(text, "ETH-15m").size(), 1u);
    EXPECT_TRUE(backtest_rows(text, "SOL-15m").empty());
    EXPECT_TRUE(backtest_rows("VLTT1 1\nM BTC-15m\nC only\n\nnot,a,row\n", "BTC-15m").empty());
}

//-----------------------------------------------------------------------------
// [SECTION] Cache and download
//-----------------------------------------------------------------------------

TEST_F(BacktestFixture, TheCacheServesForSixHours)
{
    const std::string fresh_body = "VLTT1 1\nfrom the cache\n";
    const std::string server_body = "VLTT1 2\nfrom the server\n";
    const struct {
        const char* what;
        const char* cache;  // null: no file
        double written;     // seconds from now
        bool downloads;
    } cases[] = {
        {"fresh: 5 h 59 min old", "VLTT1 1\nfrom the cache\n", -(6 * 3600 - 60), false},
        {"stale: 6 h old", "VLTT1 1\nfrom the cache\n", -6 * 3600, true},
        {"written in the future", "VLTT1 1\nfrom the cache\n", 3600, false},
        {"damaged: no header", "VLTX1 1\nfrom the cache\n", -60, true},
        {"damaged: empty", "", -60, true},
        {"missing", nullptr, 0, true},
    };
    maker.log.add_reply("/v1/btdata", 200, server_body);
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all("data", ec);
        maker.log.clear_requests();
        if (c.cache) {
            ASSERT_TRUE(write_file_atomic("data/btdata.txt", c.cache));
            set_written("data/btdata.txt", c.written);
        }
        std::string text, error;
        double time = -1;
        ASSERT_TRUE(load_backtest_data(text, time, error)) << c.what << ": " << error;
        EXPECT_EQ(maker.log.count("/v1/btdata"), c.downloads ? 1u : 0u) << c.what;
        EXPECT_EQ(text, c.downloads ? server_body : fresh_body) << c.what;
        EXPECT_EQ(time, c.downloads ? 2 : 1) << c.what;
        // A download replaces the cache whole, through ".tmp" and a rename.
        EXPECT_EQ(read_file("data/btdata.txt"), c.downloads ? server_body : std::string(c.cache)) << c.what;
        EXPECT_FALSE(fs::exists("data/btdata.txt.tmp")) << c.what;
    }
}

TEST_F(BacktestFixture, DownloadFailuresSayWhy)
{
    const struct {
        int status;
        const char* body;
        const char* error;
    } cases[] = {
        {404, "not here", "test data isn't published yet - try again later"},
        {500, "VLTT1 3\n", "download failed (HTTP 500)"},
        {503, "", "download failed (HTTP 503)"},
        {200, "<html>VLTT1</html>", "download failed (HTTP 200)"},
        {200, "VLTT", "download failed (HTTP 200)"},
        {200, "", "download failed (HTTP 200)"},
    };
    // A stale cache is no fall-back.
    ASSERT_TRUE(write_file_atomic("data/btdata.txt", "VLTT1 1\nold\n"));
    set_written("data/btdata.txt", -7 * 3600);
    for (const auto& c : cases) {
        maker.log.clear_replies();
        maker.log.add_reply("/v1/btdata", c.status, c.body);
        std::string text, error;
        double time = 0;
        EXPECT_FALSE(load_backtest_data(text, time, error)) << c.status;
        EXPECT_EQ(error, c.error) << c.status << " " << c.body;
        EXPECT_EQ(read_file("data/btdata.txt"), "VLTT1 1\nold\n");
    }
    auto seen = maker.log.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/btdata");
    EXPECT_EQ(seen[0].header("User-Agent"), "veltrano/1.0");
    EXPECT_FALSE(seen[0].header("Accept-Encoding").empty());

    // No server at all: the transport's own text.
    FakeHttpServer gone;
    gone.start();
    server_url_setting = gone.url();
    gone.stop();
    std::string text, error;
    double time = 0;
    EXPECT_FALSE(load_backtest_data(text, time, error));
    EXPECT_EQ(error, "Couldn't connect to server");
}

TEST_F(BacktestFixture, DataThatUnpacksPastItsLimitEndsTheTestAndKeepsTheCache)
{
    ASSERT_TRUE(write_file_atomic("data/btdata.txt", one_win));
    set_written("data/btdata.txt", -7 * 3600);  // stale: a download is due
    // Packed, a few megabytes on the wire that unpack to four times the limit.
    FakeFlood flood({"VLTT1 1765700000\nM BTC-15m\n", "1765720800,1765720860,5,1,0.90,0.91,2.0,1.0,1,1\n",
                     4 * (uint64_t)backtest_data_limit, true});
    server_url_setting = flood.url();
    start_backtest(engine, "BTC-15m", engine.bots[0].rules);
    BacktestResult r = wait_for_end(engine);
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.status, "Couldn't test: reply too large (over 256 MiB)");
    EXPECT_EQ(r.bets, 0);
    EXPECT_EQ(flood.requests(), 1u);
    EXPECT_EQ(read_file("data/btdata.txt"), one_win);
    EXPECT_FALSE(fs::exists("data/btdata.txt.tmp"));
}

//-----------------------------------------------------------------------------
// [SECTION] Starting, refusing and ending a test
//-----------------------------------------------------------------------------

TEST_F(BacktestFixture, TheThreeEndsOfATest)
{
    const struct {
        const char* what;
        const char* data;
        double lo;  // of the rules under test
        const char* status;
        int bets;
    } cases[] = {
        {"bets", one_win, 0.85, "", 1},
        {"no bets", one_win, 0.93, backtest_no_bets_text, 0},
        {"no rows for the bot", "VLTT1 1765700000\nM ETH-15m\n1765720800,1765720860,5,1,0.90,0.91,2.0,1.0,1,1\n",
         0.85, "No test history for this market yet.", 0},
        {"only damaged rows", "VLTT1 1765700000\nM BTC-15m\nC 1\n1765720800,x\n", 0.85,
         "No test history for this market yet.", 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file_atomic("data/btdata.txt", c.data));
        Rules rules = starter_rules(false);
        rules.lo = c.lo;
        start_backtest(engine, "BTC-15m", rules);
        BacktestResult r = wait_for_end(engine);
        ASSERT_TRUE(r.done) << c.what;
        EXPECT_FALSE(r.running) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.bot, "BTC-15m") << c.what;
        EXPECT_EQ(r.bets, c.bets) << c.what;
        if (c.bets) {
            EXPECT_NEAR(r.pnl, 0.14, 1e-9);
            EXPECT_EQ(r.data_time, 1765700000);
            ASSERT_EQ(r.days.size(), 1u);
        }
    }
    EXPECT_EQ(maker.log.count("/v1/btdata"), 0u) << "a fresh cache spares the download";

    // The fourth end: the download fails.
    std::error_code ec;
    fs::remove("data/btdata.txt", ec);
    start_backtest(engine, "BTC-15m", starter_rules(false));
    BacktestResult r = wait_for_end(engine);
    EXPECT_EQ(r.status, "Couldn't test: test data isn't published yet - try again later");
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.running);
}

TEST_F(BacktestFixture, TheEditedRulesOrTheDevPresetWithTheUsersStake)
{
    ASSERT_TRUE(write_file_atomic("data/btdata.txt",
                                  "VLTT1 1765700000\nM BTC-15m\n1765720800,1765720860,5,1,0.55,0.56,2.0,1.0,1,1\n"));
    // The rules handed in (saved or not) are what is replayed: 55c is out of 85c to 95c.
    start_backtest(engine, "BTC-15m", starter_rules(false));
    EXPECT_EQ(wait_for_end(engine).bets, 0);

    // With Dev rules in force the preset's entry rules replace them; the stake stays the
    // user's: $5 at F = 0.57 buys 8 contracts, fee = 0.07 × 8 × 0.57 × 0.43 = 0.1373 -> 0.14,
    // win = 8 − 4.56 − 0.14 = +3.30.
    Rules preset;
    preset.lo = 0.50, preset.hi = 0.60, preset.stake = 99;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.bots[0].in_pack = true;
        engine.bots[0].preset_rules = preset;
    }
    Rules mine = starter_rules(false);
    mine.stake = 5;
    start_backtest(engine, "BTC-15m", mine);
    BacktestResult r = wait_for_end(engine);
    EXPECT_EQ(r.bets, 1);
    EXPECT_NEAR(r.pnl, 3.30, 1e-9);

    // The user turned Dev rules off: their own rules again.
    engine.set_use_preset("BTC-15m", false);
    start_backtest(engine, "BTC-15m", mine);
    EXPECT_EQ(wait_for_end(engine).bets, 0);
}

TEST_F(BacktestFixture, OneTestAtATimeAndTheRestingBidRefusal)
{
    HeldServer held;
    server_url_setting = held.http.url();
    Rules waiting_bids;
    waiting_bids.r = true;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.bots[1].in_pack = true;  // ETH-15m
        engine.bots[1].preset_rules = waiting_bids;
    }

    // Refused at once, with no thread and no request.
    start_backtest(engine, "ETH-15m", starter_rules(false));
    BacktestResult r = backtest_result(engine);
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.bot, "ETH-15m");
    EXPECT_STREQ(backtest_refusal_text,
                 "This bot's Dev rules place waiting bids, which this 7-day test can't replay. Check its real "
                 "results on the Results tab.");
    EXPECT_EQ(r.status, backtest_refusal_text);

    start_backtest(engine, "BTC-15m", starter_rules(false));
    ASSERT_TRUE(held.wait_asked(1));
    r = backtest_result(engine);
    EXPECT_TRUE(r.running);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.bot, "BTC-15m");
    EXPECT_EQ(r.status, "Getting the last 7 days of market history...");

    // A second start while it runs changes nothing.
    start_backtest(engine, "SOL-15m", starter_rules(false));
    r = backtest_result(engine);
    EXPECT_TRUE(r.running);
    EXPECT_EQ(r.bot, "BTC-15m");

    // The refusal replaces the slot even now...
    start_backtest(engine, "ETH-15m", starter_rules(false));
    r = backtest_result(engine);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.status, backtest_refusal_text);
    // ...but the first test's thread still runs, so no second test starts beside it.
    start_backtest(engine, "SOL-15m", starter_rules(false));
    EXPECT_EQ(backtest_result(engine).status, backtest_refusal_text);

    held.release();
    r = wait_for_end(engine);
    EXPECT_EQ(r.bot, "BTC-15m") << "the first test's end replaces the refusal";
    EXPECT_EQ(r.bets, 1);
    EXPECT_EQ(r.status, "");
    wait_for_detached_jobs();
    EXPECT_EQ(held.times_asked(), 1);
    EXPECT_EQ(read_file("data/btdata.txt"), one_win);
    EXPECT_FALSE(fs::exists("data/btdata.txt.tmp"));

    // Once it has ended, the next test starts (from the fresh cache).
    start_backtest(engine, "SOL-15m", starter_rules(false));
    r = wait_for_end(engine);
    EXPECT_EQ(r.bot, "SOL-15m");
    EXPECT_EQ(r.status, "No test history for this market yet.");
    EXPECT_EQ(held.times_asked(), 1);
}

TEST_F(BacktestFixture, ShutdownStopsADownloadWithinASecond)
{
    HeldServer held;
    server_url_setting = held.http.url();
    start_backtest(engine, "BTC-15m", starter_rules(false));
    ASSERT_TRUE(held.wait_asked(1));

    auto t0 = std::chrono::steady_clock::now();
    stop_backtest(engine);
    wait_for_detached_jobs();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 2.5) << "the shutdown waited for the download";
    BacktestResult r = backtest_result(engine);
    EXPECT_FALSE(r.running);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.status.rfind("Couldn't test: ", 0), 0u) << r.status;
    EXPECT_FALSE(fs::exists("data/btdata.txt"));

    // No test starts once the program is closing.
    start_backtest(engine, "BTC-15m", starter_rules(false));
    EXPECT_FALSE(backtest_result(engine).running);
}

TEST_F(BacktestFixture, AJobThatNeverRanEndsItsSlot)
{
    // What happens when no thread can be had for the test: the job is dropped unrun.
    {
        std::lock_guard<std::mutex> lock(engine.backtest_mutex);
        engine.backtest.running = true;
        engine.backtest_thread_running = true;
    }
    new_backtest_job(engine, "BTC-15m", starter_rules(false), false, TradingHours());
    BacktestResult r = backtest_result(engine);
    EXPECT_FALSE(r.running);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.status, "Couldn't test: the test could not be started");
    ASSERT_TRUE(write_file_atomic("data/btdata.txt", one_win));
    start_backtest(engine, "BTC-15m", starter_rules(false));
    EXPECT_EQ(wait_for_end(engine).bets, 1) << "the next test may start";
}
