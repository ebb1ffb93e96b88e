// One-shot background jobs (connection test, header refresh, 7-day test, update check, live-fill
// reports) on detached threads that main waits for before the engine goes.
#pragma once
#include <functional>

// Runs the job on a new detached thread and returns at once.
void run_detached(std::function<void()> job);

// Blocks until every job started by run_detached has returned. main calls it at shutdown,
// before the engine the jobs use goes away.
void wait_for_detached_jobs();
