#include "common/outside_json.h"

#include <string>

// The 1-based byte at which the text first nests too deep; 0 when it never does.
static size_t too_deep_at(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                i++;  // an escaped quote does not end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > outside_json_max_depth)
                return i + 1;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return 0;
}

bool json_nested_too_deep(std::string_view text)
{
    return too_deep_at(text) != 0;
}

nlohmann::json parse_outside_json(std::string_view text, bool allow_exceptions)
{
    if (size_t at = too_deep_at(text)) {
        if (!allow_exceptions)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        throw nlohmann::json::parse_error::create(
            101, at, "JSON nested deeper than " + std::to_string(outside_json_max_depth) + " levels", nullptr);
    }
    return nlohmann::json::parse(text, nullptr, allow_exceptions);
}
