// Engine hot paths: the snapshot the frame takes every 0.5 s under the engine lock, and the
// state file's save and load.
#include "engine/engine.h"
#include "engine/state_file.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

// Appends trades that cycle over the first 17 bots: every fifth is a LOSS, every third is live,
// and they are 61.5 s apart. For example, i = 10 gives bot 10, side no, WIN, count 2, paper. It
// then turns each bot on with a status and one entry, and logs 200 lines.
static void fill(Engine& e, int trades)
{
    for (int i = 0; i < trades; i++) {
        Trade t;
        t.bot = e.bots[i % 17].name;
        t.ticker = e.bots[i % 17].series_ticker + "-26DEC141215-T" + std::to_string(90000 + i);
        t.side = i % 2 ? "yes" : "no";
        t.result = i % 5 ? "WIN" : "LOSS";
        t.day = "2026-12-14";
        t.count = 2 + i % 5;
        t.price = 0.9;
        t.fee = 0.02;
        t.pnl = i % 5 ? 0.18 : -1.82;
        t.ts = 1765700000.0 + i * 61.5;
        t.live = i % 3 == 0;
        e.trades.push_back(t);
    }
    for (Bot& b : e.bots) {
        b.on = true;
        b.status.status_text = "no bet: ask 0.97 above 0.95 (safety 2.10)";
        b.entries[b.series_ticker + "-26DEC141215"] = 1;
    }
    // log_line runs under the engine lock, as start_engine calls it.
    std::lock_guard<std::mutex> lock(e.mutex);
    for (int i = 0; i < 200; i++)
        log_line(e, "BTC-15m: PAPER buy 2 yes @ 91c on KXBTC15M-26DEC141215 (safety 2.31)");
}

// The state file lives relative to the working folder: run in a scratch folder.
static void enter_scratch_folder()
{
    // The folder is made once per process, so later benchmarks reuse it and its
    // data/bot_state.json.
    static bool done = false;
    if (done)
        return;
    std::string pattern = (fs::temp_directory_path() / "veltrano-bench-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    fs::create_directories(dir / "data");
    fs::current_path(dir);
    done = true;
}

static void BM_make_snapshot(benchmark::State& state)
{
    Engine e;
    fill(e, 2500);
    for (auto _ : state) {
        UiSnapshot s = e.make_snapshot();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_make_snapshot)->Unit(benchmark::kMicrosecond);

static void BM_save_state_2000_trades(benchmark::State& state)
{
    enter_scratch_folder();
    Engine e;
    fill(e, 2000);
    // The lock is taken once outside the loop, since save_state runs under it, so the timing holds
    // only the saves.
    std::lock_guard<std::mutex> lock(e.mutex);
    for (auto _ : state)
        save_state(e);
}
BENCHMARK(BM_save_state_2000_trades)->Unit(benchmark::kMillisecond);

static void BM_load_state_2000_trades(benchmark::State& state)
{
    enter_scratch_folder();
    {
        // The save happens in its own scope so the file exists before timing starts and the filled
        // engine is gone.
        Engine e;
        fill(e, 2000);
        std::lock_guard<std::mutex> lock(e.mutex);
        save_state(e);
    }
    for (auto _ : state) {
        // Each iteration uses a fresh Engine, so each load starts from a new engine; its
        // construction is timed too.
        Engine e;
        std::lock_guard<std::mutex> lock(e.mutex);
        load_state(e);
        benchmark::DoNotOptimize(e.trades.data());
    }
}
BENCHMARK(BM_load_state_2000_trades)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
