#include "engine/worker.h"

#include "common/clock.h"
#include "engine/engine.h"
#include "engine/key_reload.h"
#include "engine/state_file.h"
#include "engine/trading_tick.h"
#include "services/dev_rules_pack.h"
#include "services/results_sharing.h"

#include <chrono>
#include <filesystem>

void start_engine(Engine& engine)
{
    std::error_code ec;
    std::filesystem::create_directories("data", ec);
    std::filesystem::create_directories("config", ec);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        load_state(engine);
        reload_api_key(engine);
        log_line(engine, "Started. Every bot begins on paper (fake money).");
    }
    engine.running.exchange(true);
    engine.worker = std::thread(engine_worker, std::ref(engine));
}

void stop_engine(Engine& engine)
{
    if (!engine.running.exchange(false))
        return;
    if (engine.worker.joinable())
        engine.worker.join();
    std::lock_guard<std::mutex> lock(engine.mutex);
    save_state(engine);
}

void resume_real_money(Engine& engine, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        std::string reason = engine.set_real_money(name, true);
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (reason.empty())
            log_line(engine, name + ": real money back on after the update.");
        else
            log_line(engine, name + ": stayed on paper after the update - " + reason);
    }
}

// Puts back on real money, once and as soon as a key is loaded, the bots that were on it
// when the program last closed.
static void resume_once(Engine& engine)
{
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (!engine.resume_pending || !engine.client)
            return;
        for (const Bot& b : engine.bots)
            if (b.was_live || b.live)
                names.push_back(b.name);
        engine.resume_pending = false;
    }
    if (!names.empty())
        resume_real_money(engine, names);
}

void engine_worker(Engine& engine)
{
    while (engine.running.load()) {
        double now = now_seconds();  // one clock read serves the whole pass
        // Returns at once unless the Dev-rules pack is due.
        refresh_presets(engine, now);
        resume_once(engine);
        share_results_turn(engine, now);

        // The pass contains its own failures item by item; this is the last net for an error
        // outside them (copying the bots, publishing). The next pass starts afresh.
        try {
            trading_tick(engine);
        } catch (...) {
        }

        // Sleep about 3 s in 100 ms steps so a stop is seen quickly.
        for (int step = 0; step < 30 && engine.running.load(); step++)
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
}
