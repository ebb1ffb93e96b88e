// The failure rule that every account operation applies to a reply before reading it.
#pragma once
#include "exchange/live_client.h"

#include "common/outside_json.h"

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

// The start of a reply's body, for an error text: a reply can be megabytes long.
inline std::string body_excerpt(const std::string& body)
{
    return body.substr(0, 200);
}

// Whether a reply is the exchange's own refusal: a 4xx whose body is its JSON error,
// {"error":{"code":"...","message":"..."}}. A proxy's or a gateway's page is not: the request
// may have reached the exchange behind it.
inline bool exchange_refusal(const HttpResponse& res)
{
    if (!res.error.empty() || res.status < 400 || res.status > 499)
        return false;
    nlohmann::json body = parse_outside_json(res.body, false);
    if (!body.is_object())
        return false;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object())
        return false;
    auto code = error->find("code");
    return code != error->end() && code->is_string();
}

}  // namespace kalshi::live
