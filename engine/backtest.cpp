// [SECTION] Commands
// [SECTION] The test's thread
#include "engine/backtest.h"

#include "common/detached.h"
#include "engine/dev_rules_entry.h"

const char* const backtest_refusal_text =
    "This bot's Dev rules place waiting bids, which this 7-day test can't replay. Check its real results on the Results tab.";

//-----------------------------------------------------------------------------
// [SECTION] Commands
//-----------------------------------------------------------------------------

void start_backtest(Engine& engine, const std::string& bot, Rules rules)
{
    TradingHours hours;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        hours = engine.hours;
        for (const Bot& b : engine.bots)
            if (b.name == bot && dev_rules_active(b))
                apply_preset(rules, b.preset_rules);
    }

    if (rules.r) {
        // Refused at once, also while a test runs: the slot says why. The running test's
        // thread still owns the next start (see below).
        std::lock_guard<std::mutex> lock(engine.backtest_mutex);
        engine.backtest = BacktestResult();
        engine.backtest.bot = bot;
        engine.backtest.done = true;
        engine.backtest.status = backtest_refusal_text;
        return;
    }

    {
        std::lock_guard<std::mutex> lock(engine.backtest_mutex);
        // The thread, not the slot, decides: a refusal clears `running` while a test may still
        // run, and two tests at once would both write the cache.
        if (engine.backtest.running || engine.backtest_thread_running || !engine.backtest_keep_going)
            return;
        engine.backtest = BacktestResult();
        engine.backtest.running = true;
        engine.backtest.bot = bot;
        engine.backtest.status = "Getting the last 7 days of market history...";
        engine.backtest_thread_running = true;
    }

    bool hourly = false;
    for (const SeriesInfo& row : series_catalogue())
        if (row.name == bot)
            hourly = row.hourly;
    std::shared_ptr<BacktestJob> job = new_backtest_job(engine, bot, rules, hourly, hours);
    // main waits for detached jobs before the engine goes.
    run_detached([job] { run_backtest(*job); });
}

BacktestResult backtest_result(Engine& engine)
{
    std::lock_guard<std::mutex> lock(engine.backtest_mutex);
    return engine.backtest;
}

void stop_backtest(Engine& engine)
{
    engine.backtest_keep_going = false;
}

//-----------------------------------------------------------------------------
// [SECTION] The test's thread
//-----------------------------------------------------------------------------

// Ends the test: the slot shows the outcome and the next test may start. The end is written
// whatever the slot shows meanwhile (a refusal may have replaced it).
static void end_backtest(BacktestJob& job, BacktestResult end)
{
    end.running = false;
    end.done = true;
    end.bot = job.bot;
    std::lock_guard<std::mutex> lock(job.engine->backtest_mutex);
    job.engine->backtest = std::move(end);
    job.engine->backtest_thread_running = false;
    job.finished = true;
}

static void end_with_status(BacktestJob& job, const std::string& status)
{
    BacktestResult end;
    end.status = status;
    end_backtest(job, std::move(end));
}

std::shared_ptr<BacktestJob> new_backtest_job(Engine& engine, const std::string& bot, const Rules& rules,
                                              bool hourly, const TradingHours& hours)
{
    BacktestJob* job = new BacktestJob{&engine, bot, rules, hourly, hours, false};
    return std::shared_ptr<BacktestJob>(job, [](BacktestJob* j) {
        if (!j->finished)
            end_with_status(*j, "Couldn't test: the test could not be started");
        delete j;
    });
}

void run_backtest(BacktestJob& job)
{
    std::string text, error;
    double data_time = 0;
    if (!load_backtest_data(text, data_time, error, &job.engine->backtest_keep_going)) {
        end_with_status(job, "Couldn't test: " + error);
        return;
    }
    {
        // A refusal shown meanwhile keeps its text until this test ends.
        std::lock_guard<std::mutex> lock(job.engine->backtest_mutex);
        if (job.engine->backtest.running)
            job.engine->backtest.status = "Replaying your rules...";
    }
    std::vector<BacktestRow> rows = backtest_rows(text, job.bot);
    std::string().swap(text);  // only the bot's rows stay in memory
    if (rows.empty()) {
        end_with_status(job, "No test history for this market yet.");
        return;
    }
    BacktestResult end = replay_backtest(std::move(rows), job.rules, job.hourly, job.hours);
    end.data_time = data_time;
    if (end.bets == 0)
        end.status = backtest_no_bets_text;
    end_backtest(job, std::move(end));
}
