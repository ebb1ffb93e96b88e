// The Dev-rules pack: ready-made rules from the maker's server for the catalogue's bots.
#pragma once
#include "common/clock.h"

#include <cstddef>
#include <string>

// The largest pack taken: rules for 17 bots and two enciphered layers come to tens of
// kilobytes. A larger reply fails like a failed download and changes nothing.
constexpr size_t pack_reply_limit = 4 * 1024 * 1024;

struct Engine;

// Called by the engine worker at the start of every pass with the pass's steady clock reading.
// Downloads the pack when Engine::next_presets_time has come (1800 s after a completed refresh,
// 300 s after a failed one), stores each bot's preset and whether the pack holds it, and
// switches Dev rules back on for pack bots whose own entry gates are still the starter values.
// Takes Engine::mutex itself, never across the download.
void refresh_presets(Engine& engine, SteadyTime now);

// POST "/v1/presets" with {"machine": computer_id()}; true with the reply body in `body` only
// for a completed transfer with status 200 of at most pack_reply_limit bytes, else false with
// `body` untouched.
bool fetch_presets(std::string& body);
