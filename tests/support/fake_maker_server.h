// A loopback stand-in for the maker's server. It knows no route of its own: every request is
// recorded (method, path, query, headers, body) and answered by the canned reply that a test
// put in place for it, else 404 {"error":"not found"}. Point server_url_setting at url().
//
//   FakeMakerServer maker;
//   maker.log.add_reply("/v1/presets", 200, R"({"bots":{}})");
#pragma once
#include "common/build_settings.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/recorded_request.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct FakeMakerServer {
    FakeMakerServer();  // listens on a free 127.0.0.1 port
    ~FakeMakerServer()
    {
        release_answers();
        http.stop();
    }
    std::string url() const { return http.url(); }

    // Every answer waits this long first (a slow server); 0 answers at once.
    void set_delay(double seconds) { delay_ms = (int)(seconds * 1000); }
    // While held, requests of that path are recorded at once but answered only after
    // release_answers() (at most 30 s later, so a failed test still ends).
    void hold_answers(const std::string& path);
    void release_answers();

    // Bodies received on a path, oldest first.
    std::vector<std::string> bodies(const std::string& path) const;

    RequestLog log;

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    std::atomic<int> delay_ms{0};
    std::mutex hold_lock;
    std::condition_variable hold_changed;
    std::string held;  // hold_lock: the path held; empty: none
    FakeHttpServer http;  // last member: stops first, before what its handlers use goes away
};

// For tests that start the engine worker but are not about the maker's server: points
// server_url_setting at a fake that answers every request 404, so no pass ever tries the
// built-in address.
struct MakerServerNotFound {
    FakeMakerServer server;
    MakerServerNotFound() { server_url_setting = server.url(); }
};
