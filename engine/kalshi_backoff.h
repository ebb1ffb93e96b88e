// The one back-off of the public Kalshi requests: market discovery, the paper bids' trades,
// the stop-loss quotes and settlement. A 429 reply holds every public request back until
// Engine::rate_limited_until; a successful market request brings the back-off back to 5 s.
#pragma once
#include "engine/engine.h"

#include <nlohmann/json.hpp>
#include <string>

// After a 429: no public request before now + the back-off; lengthen doubles the back-off for
// the next one, up to 60 s. The caller holds Engine::mutex.
void start_backoff(Engine& engine, SteadyTime now, bool lengthen);

// Whether the back-off holds public requests back at now. Engine worker only.
bool backoff_in_force(const Engine& engine, SteadyTime now);

// GET one market ("/markets/<ticker>") into reply; false when the request failed, and after a
// 429 the back-off started and lengthened. Takes the lock itself, never during the request.
bool get_one_market(Engine& engine, SteadyTime now, const std::string& ticker, nlohmann::json& reply);
