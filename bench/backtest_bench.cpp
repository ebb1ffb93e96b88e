// The 7-day test on a generated week of data for all 17 bots: a row per minute per strike,
// ten strikes per window. One test reads the cached file, collects its bot's rows, sorts and
// replays them; it should take at most three times as long as reading the same file line by
// line. BM_backtest_all_bots reports rows replayed per second.
#include "common/clock.h"
#include "engine/backtest.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

static const char* const data_path = "data/btdata.txt";
static const int strikes = 10;

// The scratch folder goes when the program ends: the week takes about 90 MB.
struct ScratchFolder {
    fs::path dir;
    ~ScratchFolder()
    {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};
static ScratchFolder scratch;

// Writes the week into a scratch folder's data/btdata.txt once; returns the rows of one bot.
static size_t generate_week()
{
    static size_t rows_per_bot = 0;
    if (rows_per_bot)
        return rows_per_bot;
    std::string pattern = (fs::temp_directory_path() / "veltrano-bench-XXXXXX").string();
    scratch.dir = mkdtemp(pattern.data());
    fs::create_directories(scratch.dir / "data");
    fs::current_path(scratch.dir);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double week_start = std::floor(now_seconds() / 86400) * 86400 - 7 * 86400;
    std::string text = "VLTT1 " + std::to_string((long long)now_seconds()) + "\n";
    char line[160];
    for (const SeriesInfo& series : series_catalogue()) {
        text += "M " + series.name + "\n";
        int window_minutes = series.hourly ? 60 : 15;
        size_t rows = 0;
        for (double window = week_start; window < week_start + 7 * 86400; window += window_minutes * 60) {
            text += "C " + std::to_string((long long)window) + " strikes\n";
            for (int m = 0; m < window_minutes; m++) {
                double minute = window + m * 60;
                double left = window_minutes - m;
                for (int k = 0; k < strikes; k++) {
                    double price = 0.5 + 0.49 * unit(rng);
                    double next = m + 1 < window_minutes ? std::min(0.99, price + 0.04 * (unit(rng) - 0.5)) : 0;
                    snprintf(line, sizeof line, "%.0f,%.0f,%.0f,%d,%.2f,%.2f,%.3f,%.4f,%d,%d\n", window, minute, left,
                             k % 2, price, next, 4 * unit(rng), unit(rng) - 0.5, unit(rng) < price, k >= 3 && k < 6);
                    text += line;
                    rows++;
                }
            }
        }
        rows_per_bot = rows;
    }
    std::ofstream(data_path, std::ios::binary) << text;
    return rows_per_bot;
}

static void BM_read_file_line_by_line(benchmark::State& state)
{
    generate_week();
    size_t bytes = 0;
    for (auto _ : state) {
        std::ifstream in(data_path, std::ios::binary);
        std::string line;
        size_t lines = 0;
        while (std::getline(in, line))
            lines++;
        benchmark::DoNotOptimize(lines);
        bytes = (size_t)fs::file_size(data_path);
    }
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
}
BENCHMARK(BM_read_file_line_by_line)->Unit(benchmark::kMillisecond);

// One test for one bot, as its thread runs it (from the fresh cache, no download).
static void BM_backtest_one_bot(benchmark::State& state)
{
    size_t rows = generate_week();
    Engine engine;
    Rules rules = starter_rules(false);
    rules.max_per_window = 3;
    for (auto _ : state) {
        BacktestJob job{&engine, "BTC-15m", rules, false, TradingHours(), false};
        run_backtest(job);
        benchmark::DoNotOptimize(engine.backtest.bets);
    }
    if (engine.backtest.bets == 0)
        state.SkipWithError(("no bets: " + engine.backtest.status).c_str());
    state.counters["rows"] = (double)rows;
}
BENCHMARK(BM_backtest_one_bot)->Unit(benchmark::kMillisecond);

static void BM_backtest_all_bots(benchmark::State& state)
{
    size_t rows = generate_week();
    Engine engine;
    for (auto _ : state) {
        for (const SeriesInfo& series : series_catalogue()) {
            BacktestJob job{&engine, series.name, starter_rules(series.hourly), series.hourly, TradingHours(), false};
            run_backtest(job);
            benchmark::DoNotOptimize(engine.backtest.bets);
        }
    }
    state.counters["rows_per_second"] =
        benchmark::Counter((double)rows * series_catalogue().size() * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_backtest_all_bots)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
