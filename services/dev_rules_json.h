// A Dev entry of the pack read into a Rules record.
#pragma once
#include "engine/engine.h"

#include <nlohmann/json.hpp>

// The 16 user keys read over the defaults as in the state file, then the Dev fields from
// their own keys with the reader's own defaults (the resting-bid fields only when "r" is
// non-zero). Throws the JSON library's type error for an entry that is not an object or a key
// of the wrong type; a whole number outside 32 bits, and a rest "rs" that is not above 0 and
// at most max_bid_rest_seconds, count as a wrong type.
Rules dev_rules_from_json(const nlohmann::json& entry, const Rules& defaults);
