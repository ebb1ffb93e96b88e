// The engine's life: start, the worker loop, stop, and the activity log.
#pragma once
#include <string>
#include <vector>

struct Engine;

// Creates data/ and config/, loads the state and the key, logs "Started..." and starts the worker.
void start_engine(Engine& engine);
// Stops and joins the worker, then saves once. Does nothing when the worker never ran.
void stop_engine(Engine& engine);
// The worker thread's body; returns once Engine::running is cleared.
void engine_worker(Engine& engine);
// Puts the named bots back on real money (the worker's once-per-run resume). Takes the lock itself.
void resume_real_money(Engine& engine, const std::vector<std::string>& names);

// Puts "HH:MM:SS " + text at the front of the activity log; keeps the newest 200 lines.
// The caller holds Engine::mutex.
void log_line(Engine& engine, const std::string& text);
