// The engine worker: the thread that runs a trading pass about every 3 s, with the maker
// services' turns around it. The turn itself, in order, is at the top of engine_worker.cpp.
#pragma once

struct Engine;

// Creates data/ and config/, loads the state and the key under the lock, logs "Started..."
// and starts the worker (Engine::worker). stop_engine (engine.h) stops it.
void start_engine(Engine& engine);

// The worker thread's body; returns once Engine::running is cleared.
void engine_worker(Engine& engine);
