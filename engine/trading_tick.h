// One pass of the trading engine; its phases and their order are in trading_tick.cpp.
#pragma once
#include "engine/tick_pass.h"

// One pass over all bots. A reply of the wrong shape, or a library's error, fails only the
// item it concerns; the rest of the pass runs.
void trading_tick(Engine& engine);

// Phase 1: copies the bots and the client under the lock (pass.now set), with no market check
// put off by a clock set back longer than its delay.
void snapshot_bots(Engine& engine, TickPass& pass);
