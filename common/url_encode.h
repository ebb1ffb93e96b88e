#pragma once
#include <string>
#include <string_view>

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~), so a text from
// a reply can go into a request path or query without changing what is asked. A real
// market ticker comes out unchanged.
std::string percent_encode(std::string_view text);
