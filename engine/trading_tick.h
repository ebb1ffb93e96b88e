// One pass of the trading engine; its phases and their order are in trading_tick.cpp.
#pragma once
#include "engine/tick_pass.h"

// One pass over all bots. A reply of the wrong shape, or a library's error, fails only the
// item it concerns; the rest of the pass runs.
void trading_tick(Engine& engine);
// The same at a given reading of the clocks, which a test may step apart pass by pass.
void trading_tick(Engine& engine, const Moment& now);

// Phase 1: copies the bots and the client under the lock.
void snapshot_bots(Engine& engine, TickPass& pass);
