#include "common/http_get.h"

#include <curl/curl.h>
#include <memory>

int32_t last_http_status = 0;
std::string last_http_error;

size_t curl_write_to_string(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

bool http_get_json(const std::string& url, nlohmann::json& out)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return false;
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curl_write_to_string);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 12L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "veltrano/1.0");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl.reset();

    if (rc != CURLE_OK) {
        last_http_status = 0;
        last_http_error = curl_easy_strerror(rc);
        return false;
    }
    last_http_status = (int32_t)status;
    if (status == 200) {
        // A body that is not JSON fails like any other bad reply instead of throwing through
        // the caller's pass.
        nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded()) {
            out = std::move(parsed);
            return true;
        }
        last_http_error = "HTTP 200 reply is not JSON: " + body.substr(0, 80);
        return false;
    }
    last_http_error = "HTTP " + std::to_string(status) + " " + body.substr(0, 80);
    return false;
}
