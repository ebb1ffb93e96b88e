// The one road by which every account request leaves the program.
#include "exchange/live_client.h"

#include "common/clock.h"
#include "common/http_get.h"

#include <cmath>
#include <curl/curl.h>
#include <memory>

namespace kalshi::live {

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
    sync_clock(false);
    double offset;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        offset = clock_offset;
    }
    int64_t stamp = (int64_t)std::trunc((now_seconds() + offset) * 1000.0);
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
        return res;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        res.error = "curl_easy_init failed";
        return res;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("KALSHI-ACCESS-KEY: " + key_id).c_str());
    headers = curl_slist_append(headers, ("KALSHI-ACCESS-SIGNATURE: " + signature).c_str());
    headers = curl_slist_append(headers, ("KALSHI-ACCESS-TIMESTAMP: " + stamp_text).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write_to_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 12L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, exchange_user_agent);
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    } else if (method == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    res.status = (int32_t)status;
    if (rc != CURLE_OK)
        res.error = curl_easy_strerror(rc);
    curl_slist_free_all(headers);
    return res;
}

}  // namespace kalshi::live
