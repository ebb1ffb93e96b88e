/*
 * Performs the engine's public JSON GET through http_request and records the outcome in two
 * globals, which callers read after a false return.
 */
#include "common/http_get.h"

#include "common/http_request.h"
#include "common/outside_json.h"

int32_t last_http_status = 0;
std::string last_http_error;

bool http_get_json(const std::string& url, nlohmann::json& out)
{
    HttpCall call;
    call.url = url;
    call.headers = {"Accept: application/json"};
    call.timeout_seconds = 12;
    call.max_bytes = public_reply_limit;
    call.keep_going = &worker_requests_allowed;
    HttpReply reply = http_request(call);
    // A missing libcurl handle returns false without touching last_http_status or last_http_error,
    // so both still hold the previous call's result.
    if (reply.error == http_no_handle_text)
        return false;
    if (!reply.error.empty()) {
        last_http_status = 0;
        last_http_error = reply.error;
        return false;
    }
    last_http_status = reply.status;
    if (reply.status == 200) {
        // A body that is not JSON, or nested too deep to copy, fails like any other bad reply
        // instead of throwing through the caller's pass.
        nlohmann::json parsed = parse_outside_json(reply.body, false);
        if (!parsed.is_discarded()) {
            out = std::move(parsed);
            return true;
        }
        last_http_error = json_nested_too_deep(reply.body)
                              ? "HTTP 200 reply is JSON nested deeper than " + std::to_string(outside_json_max_depth) +
                                    " levels"
                              : "HTTP 200 reply is not JSON: " + reply.body.substr(0, 80);
        return false;
    }
    // Any other status, such as 404, keeps that status along with the first 80 bytes of the body
    // as the error text.
    last_http_error = "HTTP " + std::to_string(reply.status) + " " + reply.body.substr(0, 80);
    return false;
}
