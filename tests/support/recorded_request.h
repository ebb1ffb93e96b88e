// What a loopback fake saw of each request, and canned replies that tests put in place of
// the fake's normal answers.
#pragma once
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct RecordedRequest {
    std::string method;                         // "GET", "POST", ...
    std::string target;                         // path and query exactly as sent
    std::string path;                           // decoded path: "/products/BTC-USD/ticker"
    std::string query;                          // raw text after "?", empty when none
    std::multimap<std::string, std::string> params;  // decoded query parameters
    double time = 0;                            // wall clock at receipt, Unix seconds
    double steady = 0;                          // monotonic seconds at receipt
    std::string body;                           // request body as received
    std::multimap<std::string, std::string> headers;  // header names as httplib keeps them

    // The first value of a header (names compare without case); empty when absent.
    std::string header(const std::string& name) const;

    // The first value of a query parameter; empty when absent.
    std::string param(const std::string& key) const;
    bool has(const std::string& key) const { return params.count(key) > 0; }
};

// A fake's request log and canned replies, safe to use from the server's threads and the test.
struct RequestLog {
    // Records the request as received.
    RecordedRequest record(const httplib::Request& req);
    // True (with res filled) when a canned reply answers the request.
    bool answer(const RecordedRequest& seen, httplib::Response& res);

    // Replaces the normal answer of the requests that `match` accepts, `times` times
    // (negative: until cleared). The newest rule wins.
    void add_reply(std::function<bool(const RecordedRequest&)> match, int status, std::string body, int times = -1);
    // Shorthand for every request of this decoded path.
    void add_reply(const std::string& path, int status, std::string body, int times = -1);
    void clear_replies();

    std::vector<RecordedRequest> requests() const;
    // Requests seen for this decoded path.
    size_t count(const std::string& path) const;
    void clear_requests();

private:
    struct Rule {
        std::function<bool(const RecordedRequest&)> match;
        int status = 200;
        std::string body;
        int times = -1;
    };
    mutable std::mutex lock;
    std::vector<Rule> rules;
    std::vector<RecordedRequest> seen;
};
