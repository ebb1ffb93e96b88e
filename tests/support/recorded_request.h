// What a loopback fake saw of one request, and canned replies that tests put in place of
// a fake's normal answers.
#pragma once
#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct RecordedRequest {
    std::string path;                           // "/products/BTC-USD/ticker"
    std::string query;                          // raw text after "?", empty when none
    std::multimap<std::string, std::string> params;  // decoded query parameters
    double time = 0;                            // wall clock at receipt, Unix seconds

    // The first value of a query parameter; empty when absent.
    std::string param(const std::string& key) const;
    bool has(const std::string& key) const { return params.count(key) > 0; }
};

RecordedRequest record_request(const httplib::Request& req);

// Rules that replace a fake's normal answer; the newest matching rule wins.
struct CannedReplies {
    struct Rule {
        std::function<bool(const RecordedRequest&)> match;
        int status = 200;
        std::string body;
    };
    std::vector<Rule> rules;

    // True (with res filled) when a rule matches.
    bool answer(const RecordedRequest& seen, httplib::Response& res) const;
};
