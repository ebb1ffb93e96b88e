// The one road by which every account request leaves the program.
#include "exchange/live_client.h"

#include "common/http_request.h"

#include <cmath>

namespace kalshi::live {

std::atomic<bool> exchange_reads_allowed{true};
const char* const exchange_closing_text = "not sent: the program is closing";

void stop_exchange_reads()
{
    exchange_reads_allowed.store(false);
}

LiveClient::LiveClient(std::string key_id_, Signer signer_, std::string base_url_)
    : key_id(std::move(key_id_)), signer(std::move(signer_)), base_url(std::move(base_url_))
{
}

HttpResponse LiveClient::send_request(const std::string& method, const std::string& path, const std::string& body)
{
    // The query travels but is never signed.
    std::string sign_path = path.substr(0, path.find('?'));
    std::string url = base_url + path;
    HttpResponse res = perform_signed(method, sign_path, url, body);
    if (res.status == 401 && res.body.find("timestamp") != std::string::npos) {
        sync_clock(true);
        res = perform_signed(method, sign_path, url, body);
    }
    return res;
}

HttpResponse LiveClient::perform_signed(const std::string& method, const std::string& sign_path,
                                        const std::string& url, const std::string& body)
{
    HttpResponse res;
    // Only reads stop at shutdown: an order, a cancel or a transfer goes out as it always did.
    bool is_read = method != "POST" && method != "DELETE";
    if (is_read && !exchange_reads_allowed.load()) {
        res.error = exchange_closing_text;
        res.not_sent = true;
        return res;
    }
    int64_t stamp = (int64_t)std::trunc(exchange_clock_now() * 1000.0);
    std::string stamp_text = std::to_string(stamp);

    std::string signature, sign_error;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        signature = signer.sign(stamp_text + method + sign_path);
        if (signature.empty())
            sign_error = signer.last_error;
    }
    if (signature.empty()) {
        res.error = "signing failed: " + sign_error;
        res.not_sent = true;
        return res;
    }

    HttpCall call;
    call.method = method;
    call.url = url;
    if (method == "POST")
        call.body = body;
    call.headers = {"KALSHI-ACCESS-KEY: " + key_id, "KALSHI-ACCESS-SIGNATURE: " + signature,
                    "KALSHI-ACCESS-TIMESTAMP: " + stamp_text, "Content-Type: application/json"};
    call.connect_timeout_seconds = 5;
    call.timeout_seconds = timeout_seconds;
    call.user_agent = exchange_user_agent;
    call.max_bytes = exchange_reply_limit;
    // A read cut off at shutdown costs nothing; an order cut off would leave its fill unknown.
    if (is_read)
        call.keep_going = &exchange_reads_allowed;
    HttpReply reply = http_request(call);
    res.status = reply.status;
    res.body = std::move(reply.body);
    res.error = reply.error == http_no_handle_text ? "curl_easy_init failed" : std::move(reply.error);
    res.not_sent = reply.not_sent;
    return res;
}

}  // namespace kalshi::live
