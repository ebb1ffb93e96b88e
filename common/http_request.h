// One blocking HTTP request with its own libcurl handle, for the maker's server, the relay,
// the downloads, the exchange's signed requests and the engine's public GET: no redirect is
// followed and nothing is retried inside the call.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t mebibyte = 1024 * 1024;

struct HttpCall {
    std::string method = "GET";           // "GET", "POST" or "DELETE"
    std::string url;
    std::string body;                     // POST only, sent byte for byte
    std::vector<std::string> headers;     // whole header lines ("Content-Type: application/json")
    long timeout_seconds = 20;            // the whole transfer
    long connect_timeout_seconds = 0;     // 0: only the total time-out applies
    std::string user_agent = "veltrano/1.0";  // empty: no User-Agent header
    // While set the transfer goes on; cleared, it stops within a tenth of a second (shutdown),
    // and a call made once it is cleared sends nothing.
    const std::atomic<bool>* keep_going = nullptr;
    // A PEM file of the certificate authorities to trust in place of the system's bundle; empty:
    // the system's. Only a test build names one (its own authority for a loopback TLS fake).
    std::string ca_file;
    bool any_encoding = false;            // accept every content encoding libcurl can decode
    // The reply body may hold at most this many bytes, counted as decoded: a larger one stops
    // the transfer, which then fails with reply_too_large_text. Each caller sets what fits
    // its content; 0: no limit.
    size_t max_bytes = 4 * mebibyte;
    // A libcurl header callback and its target (the exchange's clock probe reads the Date header).
    size_t (*header_function)(char* data, size_t size, size_t count, void* target) = nullptr;
    void* header_target = nullptr;
};

struct HttpReply {
    int32_t status = 0;      // 0 when no reply came
    std::string body;        // empty when it grew past the call's max_bytes
    std::string error;       // the transport's text; empty when the transfer completed
    // The request surely never reached the peer: no handle, stopped before the call, the host
    // or proxy not found, or no connection opened. Anything else may have reached it.
    bool not_sent = false;
    // A completed transfer with status 200: the only answer the maker's server and the relay
    // count as success.
    bool ok() const { return error.empty() && status == 200; }
};

// The error text of a call made when no libcurl handle could be had.
extern const char* const http_no_handle_text;

// "reply too large (over 4 MiB)": the error of a reply that grew past max_bytes.
std::string reply_too_large_text(size_t max_bytes);

HttpReply http_request(const HttpCall& call);

// POST of a compact JSON text with "Content-Type: application/json" and no other header.
HttpReply http_post_json(const std::string& url, const std::string& body, long timeout_seconds, size_t max_bytes,
                         const std::atomic<bool>* keep_going = nullptr);

// Cleared once at shutdown: the engine worker's public reads and its requests to the maker's
// server (the Dev-rules pack, the results summary) stop within a tenth of a second and later
// ones send nothing, so a closing program does not wait out their time-outs. They then count
// as failed requests.
extern std::atomic<bool> worker_requests_allowed;
void stop_worker_requests();
