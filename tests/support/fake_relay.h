// A loopback stand-in for the phone relay, served over TLS (trust loopback_tls().ca_file).
// It answers the two requests the program makes, as a relay would:
//   GET  /v1/poll?token=T  -> the next queued poll reply, else {"watch":false} (or true, set_watch)
//   POST /v1/push          -> 200 "{}" for a JSON object whose "token" is this installation's
// Every request needs the installation's "x-key": a wrong or missing key gets 401 and no
// commands; a poll for another token gets 404. Every request is recorded as received.
//
//   FakeRelay relay("relay-key-0123456789", token);
//   relay.queue_poll(R"({"cmds":[{"op":"stop_all"}]})");
#pragma once
#include "tests/support/recorded_request.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct FakeRelay {
    FakeRelay(std::string key, std::string token);  // listens on a free 127.0.0.1 port
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::string url() const;  // "https://127.0.0.1:<port>"

    // The next accepted poll answers with this status and body; queued replies go in order.
    void queue_poll(std::string body, int status = 200);
    // The answer of an accepted poll when nothing is queued.
    void set_watch(bool watch);
    // Polls wait this long before they answer (a slow relay).
    void set_poll_delay(double seconds) { poll_delay_ms = (int)(seconds * 1000); }
    // While held, polls are recorded at once but answered only after release_polls() (at most
    // 30 s later, so a failed test still ends).
    void hold_polls();
    void release_polls();
    // Pushes answer with this status (200 by default).
    void set_push_status(int status) { push_status = status; }

    size_t polls() const;                  // polls answered with a reply from the queue or the default
    std::vector<std::string> pushes() const;  // bodies of the pushes answered 200, oldest first

    RequestLog log;  // everything received, accepted or not

private:
    void poll(const httplib::Request& req, httplib::Response& res);
    void push(const httplib::Request& req, httplib::Response& res);
    bool key_ok(const httplib::Request& req, httplib::Response& res) const;

    const std::string key, token;
    mutable std::mutex lock;
    std::deque<std::pair<int, std::string>> queued;  // lock
    std::vector<std::string> pushed;                 // lock
    size_t answered_polls = 0;                       // lock
    std::atomic<bool> watch{false};
    std::atomic<int> poll_delay_ms{0};
    std::atomic<int> push_status{200};
    std::mutex hold_lock;
    std::condition_variable hold_changed;
    bool held = false;  // hold_lock
    httplib::SSLServer server;
    int port = 0;
    std::thread thread;
};
