// The engine worker: one turn about every 3 s while Engine::running is set. The turn, in order:
//
//   engine_worker
//   |- moment_now            one read of both clocks for the services' turns
//   |- refresh_presets       the Dev-rules pack, when due                 (services/dev_rules_pack)
//   |- resume_once           once a key is loaded, the bots that were on real money at the
//   |                        last close go back on it, once per run       (engine: resume_real_money)
//   |- share_results_turn    the results summary when due, or the one deletion request after
//   |                        sharing was turned off                       (services/results_sharing)
//   |- trading_tick          the pass, mapped in engine/trading_tick.cpp; an error that still
//   |                        leaves it is dropped                         (engine/trading_tick)
//   |- share_live_fills      a report of each real fill the pass kept while sharing is on,
//   |                        each on a job of its own                     (services/results_sharing)
//   '- sleep                 30 steps of 100 ms, left early once the running flag is cleared
//
// The engine never calls up into the services: the pass leaves its real fills in
// Engine::live_fills_to_report and this turn hands them on. No step holds the engine lock
// across a request.
#include "app/engine_worker.h"

#include "common/clock.h"
#include "engine/engine.h"
#include "engine/key_reload.h"
#include "engine/state_file.h"
#include "engine/trading_tick.h"
#include "services/dev_rules_pack.h"
#include "services/results_sharing.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
        Moment now = moment_now();  // one clock read serves the whole turn
        // Returns at once unless the Dev-rules pack is due.
        refresh_presets(engine, now.steady);
        resume_once(engine);
        share_results_turn(engine, now);

        // The pass contains its own failures item by item; this is the last net for an error
        // outside them (copying the bots, publishing). The next pass starts afresh.
        try {
            trading_tick(engine);
        } catch (...) {
        }
        // Also the fills of a pass that an error ended: they are booked.
        share_live_fills(engine);

        // Sleep about 3 s in 100 ms steps so a stop is seen quickly.
        for (int step = 0; step < 30 && engine.running.load(); step++)
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
}
