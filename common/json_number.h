#pragma once
#include <nlohmann/json.hpp>
#include <string>

// A member as a double: a JSON number, or the number at the start of a JSON string.
// -1.0 for anything else (missing, null, true/false, object, array, text without a number).
// Never throws.
double json_double(const nlohmann::json& object, const std::string& key);
