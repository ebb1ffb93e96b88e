#include "common/http_request.h"

#include <curl/curl.h>
#include <memory>

const char* const http_no_handle_text = "no libcurl handle";

std::string reply_too_large_text(size_t max_bytes)
{
    if (max_bytes % mebibyte == 0)
        return "reply too large (over " + std::to_string(max_bytes / mebibyte) + " MiB)";
    return "reply too large (over " + std::to_string(max_bytes) + " bytes)";
}

namespace {

// Where the write callback puts the reply.
struct BodyTarget {
    std::string* body;
    size_t max_bytes;       // 0: no limit
    bool too_large = false;
};

}  // namespace

// libcurl hands over decoded bytes; taking fewer than offered makes it fail the transfer, so
// the body never grows past its limit however much the peer sends or however far it unpacks.
static size_t write_with_limit(char* data, size_t size, size_t count, void* target)
{
    BodyTarget* t = static_cast<BodyTarget*>(target);
    size_t n = size * count;
    if (t->max_bytes > 0 && n > t->max_bytes - t->body->size()) {
        t->too_large = true;
        return 0;
    }
    t->body->append(data, n);
    return n;
}

// The transfer driven in steps of at most 100 ms, so that it ends soon after keep_going is
// cleared (libcurl's own progress callback may come only once a second while a peer is silent).
static CURLcode perform_until_stopped(CURL* h, const std::atomic<bool>& keep_going)
{
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (running && keep_going.load()) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (running)
            curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    if (!running) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
            if (m->msg == CURLMSG_DONE && m->easy_handle == h)
                rc = m->data.result;
    }
    curl_multi_remove_handle(multi.get(), h);
    return rc;
}

HttpReply http_request(const HttpCall& call)
{
    HttpReply reply;
    reply.not_sent = true;  // until the transfer starts
    if (call.keep_going && !call.keep_going->load()) {
        reply.error = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
        return reply;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        reply.error = http_no_handle_text;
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
    BodyTarget target{&reply.body, call.max_bytes};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    if (!call.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, call.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_with_limit);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    if (call.header_function) {
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, call.header_function);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, call.header_target);
    }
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
    } else if (call.method == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (call.any_encoding)
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    CURLcode rc = call.keep_going ? perform_until_stopped(h, *call.keep_going) : curl_easy_perform(h);
    // Only these fail before a connection exists; every other failure may come after the
    // request went out (a time-out, a reset, a reply cut off).
    reply.not_sent = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = (int32_t)status;
    if (target.too_large) {
        // Part of a reply is no reply: nobody reads it, and its memory goes now.
        std::string().swap(reply.body);
        reply.error = reply_too_large_text(call.max_bytes);
    } else if (rc != CURLE_OK) {
        reply.error = curl_easy_strerror(rc);
    }
    return reply;
}

std::atomic<bool> worker_requests_allowed{true};

void stop_worker_requests()
{
    worker_requests_allowed.store(false);
}

HttpReply http_post_json(const std::string& url, const std::string& body, long timeout_seconds, size_t max_bytes,
                         const std::atomic<bool>* keep_going)
{
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.body = body;
    call.headers = {"Content-Type: application/json"};
    call.timeout_seconds = timeout_seconds;
    call.max_bytes = max_bytes;
    call.keep_going = keep_going;
    return http_request(call);
}
