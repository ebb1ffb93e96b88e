// Results sharing with the maker's server: the summary and the report of each real fill.
#pragma once
#include "engine/engine.h"

// Called with Engine::mutex held right after a new real-money position was stored (a real buy
// or a filled real bid). While sharing is on it builds the report under that lock and hands
// the sending to a thread of its own; it never waits for the network.
void share_live_fill(Engine& engine, const Position& position);
