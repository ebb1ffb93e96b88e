// The 7-day rules test: replays one bot's rules on the market history of the last seven days
// that the maker's server publishes (cached in data/btdata.txt), on a thread of its own, one
// test at a time. The Rules page starts it and reads its slot every frame.
//
//   start_backtest      main thread: effective rules, claims the slot, starts the thread
//   run_backtest        test thread: load_backtest_data -> backtest_rows -> replay_backtest
//   backtest_result     main thread: a copy of the slot
#pragma once
#include "engine/engine.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One row of the test data: one side of one strike in one minute of a market window.
struct BacktestRow {
    double window_time = 0;   // the market window; its local date is the day of its bets
    double minute_time = 0;   // the minute of the observation
    double minutes_left = 0;  // minutes before the close at that minute
    bool side = false;        // only compared
    double price = 0;         // that side's price in that minute, dollars
    double next_price = 0;    // a minute later; 0 or less when the data has none
    double safety = 0;
    double momentum = 0;      // positive when the coin moves the side's way
    bool won = false;         // the side paid out at the close
    bool near = false;        // one of the three strikes nearest the hour's open
};

// What a test's thread needs; it reads nothing else of the engine.
struct BacktestJob {
    Engine* engine = nullptr;  // only for the slot and its mutex
    std::string bot;
    Rules rules;               // the effective rules (Dev preset laid over when in force)
    bool hourly = false;
    TradingHours hours;        // a copy taken when the test started
    bool finished = false;     // run_backtest wrote the end
};

// [SECTION] Commands
// Starts a test of these rules for the named bot, or refuses it; the outcome shows in the slot.
// A start while a test thread runs does nothing.
void start_backtest(Engine& engine, const std::string& bot, Rules rules);
// A copy of the slot, taken under Engine::backtest_mutex only.
BacktestResult backtest_result(Engine& engine);
// Shutdown: a download in flight stops within about a second, so the wait for the test's
// thread stays short. No test starts afterwards.
void stop_backtest(Engine& engine);

// [SECTION] The test's thread
// A job for the slot that start_backtest claimed. Should it be dropped without running (no
// thread to be had), it ends the slot with a reason instead of leaving it running.
std::shared_ptr<BacktestJob> new_backtest_job(Engine& engine, const std::string& bot, const Rules& rules,
                                              bool hourly, const TradingHours& hours);
void run_backtest(BacktestJob& job);

// [SECTION] Data and cache
// The largest test data taken, counted as unpacked: a week of all 17 bots with ten strikes per
// window comes to about 90 MB.
constexpr size_t backtest_data_limit = 256 * 1024 * 1024;
// The test data from data/btdata.txt when it is fresh (written less than six hours ago, or in
// the future) and begins "VLTT1", else from the maker's server "/v1/btdata", which then replaces
// the cache. False with the reason in error otherwise. keep_going, when given, stops a download
// within about a second once cleared. A download that unpacks to more than
// backtest_data_limit bytes fails with "reply too large (over 256 MiB)" and leaves the cache as
// it was.
bool load_backtest_data(std::string& text, double& data_time, std::string& error,
                        const std::atomic<bool>* keep_going = nullptr);
// The number on the "VLTT1" header line; 0 when there is none or it is not a finite number.
double backtest_data_time(const std::string& text);
// One row line of ten comma-separated fields; false for a damaged line, which is skipped.
bool parse_backtest_row(const char* line, const char* end, BacktestRow& row);
// The rows of the section named exactly bot, in file order.
std::vector<BacktestRow> backtest_rows(const std::string& text, const std::string& bot);

// [SECTION] Replay
// Replays the rules on the rows (sorted here) from a $100 test balance. Fills the numbers and
// the days of the result; running, done, status, bot and data_time are the caller's.
BacktestResult replay_backtest(std::vector<BacktestRow> rows, const Rules& rules, bool hourly,
                               const TradingHours& hours);
// The day label of a window: its local date as "%a %m-%d".
std::string backtest_day_label(double window_time);

extern const char* const backtest_refusal_text;
extern const char* const backtest_no_bets_text;
