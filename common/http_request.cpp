#include "common/http_request.h"

#include "common/http_get.h"

#include <curl/curl.h>
#include <memory>

// libcurl calls this about once a second and on every chunk; a non-zero answer aborts.
static int stop_when_cleared(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 0 : 1;
}

HttpReply http_request(const HttpCall& call)
{
    HttpReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        reply.error = "no libcurl handle";
        return reply;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    for (const std::string& line : call.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) {
            reply.error = "out of memory";
            return reply;
        }
        headers.release();
        headers.reset(grown);
    }
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    if (!call.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, call.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write_to_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, call.timeout_seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (call.connect_timeout_seconds > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, call.connect_timeout_seconds);
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!call.ca_file.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, call.ca_file.c_str());
    if (call.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)call.body.size());
    }
    if (call.any_encoding)
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (call.keep_going) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_when_cleared);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, call.keep_going);
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = (int32_t)status;
    if (rc != CURLE_OK)
        reply.error = curl_easy_strerror(rc);
    return reply;
}

HttpReply http_post_json(const std::string& url, const std::string& body, long timeout_seconds)
{
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.body = body;
    call.headers = {"Content-Type: application/json"};
    call.timeout_seconds = timeout_seconds;
    return http_request(call);
}
