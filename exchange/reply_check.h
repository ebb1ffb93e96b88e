// The failure rule that every account operation applies to a reply before reading it.
#pragma once
#include "exchange/live_client.h"

#include <string>

namespace kalshi::live {

// True, with error set, when the transfer failed ("<transport text>") or the status is 400 or
// more ("HTTP <status>: <body>", the body cut to body_limit bytes).
inline bool reply_failed(const HttpResponse& res, std::string& error, size_t body_limit = std::string::npos)
{
    if (!res.error.empty()) {
        error = res.error;
        return true;
    }
    if (res.status >= 400) {
        error = "HTTP " + std::to_string(res.status) + ": " + res.body.substr(0, body_limit);
        return true;
    }
    return false;
}

}  // namespace kalshi::live
