// The one way JSON from outside the program is parsed: replies of the exchange, the price
// feeds, the maker's server and the relay, and the files on disk. nlohmann parses and frees
// a value of any depth without recursing, but copying, comparing or dumping it recurses once
// per level, so a reply of a few hundred kilobytes nested a hundred thousand deep would
// overflow the stack at its first copy. Such a text is refused before it is parsed.
#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

// Far deeper than anything the real services send or the program writes.
inline constexpr int outside_json_max_depth = 128;

// Whether the arrays and objects of a text ever nest more than outside_json_max_depth deep;
// brackets inside strings do not count. One pass, no recursion; it does not check that the
// text is JSON.
bool json_nested_too_deep(std::string_view text);

// nlohmann::json::parse(text, nullptr, allow_exceptions), except that a text nested too deep
// fails as a text that is not JSON does: a nlohmann::json::parse_error ("... nested deeper
// than 128 levels"), or a discarded value without exceptions.
nlohmann::json parse_outside_json(std::string_view text, bool allow_exceptions = true);
