// One blocking HTTP request with its own libcurl handle, for the maker's server, the relay
// and the downloads: no redirect is followed and nothing is retried inside the call.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct HttpCall {
    std::string method = "GET";           // "GET" or "POST"
    std::string url;
    std::string body;                     // POST only, sent byte for byte
    std::vector<std::string> headers;     // whole header lines ("Content-Type: application/json")
    long timeout_seconds = 20;            // the whole transfer
    long connect_timeout_seconds = 0;     // 0: only the total time-out applies
    std::string user_agent = "veltrano/1.0";  // empty: no User-Agent header
    // While set the transfer goes on; cleared, it stops within about a second (shutdown).
    const std::atomic<bool>* keep_going = nullptr;
    // A PEM file of the certificate authorities to trust in place of the system's bundle; empty:
    // the system's. Only a test build names one (its own authority for a loopback TLS fake).
    std::string ca_file;
    bool any_encoding = false;            // accept every content encoding libcurl can decode
};

struct HttpReply {
    int32_t status = 0;      // 0 when no reply came
    std::string body;
    std::string error;       // the transport's text; empty when the transfer completed
    // A completed transfer with status 200: the only answer the maker's server and the relay
    // count as success.
    bool ok() const { return error.empty() && status == 200; }
};

HttpReply http_request(const HttpCall& call);

// POST of a compact JSON text with "Content-Type: application/json" and no other header.
HttpReply http_post_json(const std::string& url, const std::string& body, long timeout_seconds);
