// data/bot_state.json and the rules JSON.
#pragma once
#include "common/clock.h"

#include <nlohmann/json.hpp>
#include <string>

struct Engine;
struct Rules;

// Writes data/bot_state.json from the engine and clears Engine::dirty; a failed write leaves it
// set, so the next pass saves again, and returns false with why (when asked for) saying what
// failed. Caller holds Engine::mutex.
bool save_state(Engine& engine, std::string* why = nullptr);
// Reads data/bot_state.json, then config/kalshi.json, over a freshly built engine. The saved
// records' waits go on from now (at most their length, never less than the wall clock leaves
// of them). Caller holds Engine::mutex.
void load_state(Engine& engine, const Moment& now = moment_now());

// The 16 user keys of a Rules record.
nlohmann::json rules_to_json(const Rules& rules);
// The defaults with every user key the object holds read over them. Throws the JSON
// library's type error when the value is not an object or a key has the wrong type.
Rules rules_from_json(const nlohmann::json& object, Rules defaults);
