/*
 * Runs a TLS relay on a loopback port that answers polls from a FIFO of queued replies and records
 * pushes. Each request is logged first. Polls may be held until release_polls or 30 seconds, then
 * must carry the right x-key header and exactly one matching token parameter before they count and
 * consume a queued reply, or get the watch flag when none is queued. Pushes need the key, a JSON
 * content type and a JSON object with this token and a status, and are kept unless push_status
 * fails them.
 */
#include "tests/support/fake_relay.h"

#include "tests/support/loopback_tls.h"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

FakeRelay::FakeRelay(std::string key_, std::string token_)
    : key(std::move(key_)), token(std::move(token_)),
      server(loopback_tls().server_cert, loopback_tls().server_key)
{
    EXPECT_TRUE(server.is_valid()) << "the relay's TLS set-up failed";
    server.Get("/v1/poll", [this](const httplib::Request& req, httplib::Response& res) { poll(req, res); });
    server.Post("/v1/push", [this](const httplib::Request& req, httplib::Response& res) { push(req, res); });
    // Anything else is recorded and refused, so a test sees a stray request.
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
        log.record(req);
        res.status = 404;
    };
    server.Get(".*", other);
    server.Post(".*", other);
    // Binding before listening gives the port at once, so url() is valid when the constructor
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port, 0) << "no free loopback port";
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits for the listening thread, so a request sent right after construction is not refused.
    while (!server.is_running())
        std::this_thread::yield();
}

FakeRelay::~FakeRelay()
{
    // Held polls are released first so their handlers return instead of waiting out the 30-second
    // limit during shutdown.
    release_polls();
    server.stop();
    thread.join();
}

std::string FakeRelay::url() const
{
    return "https://127.0.0.1:" + std::to_string(port);
}

void FakeRelay::queue_poll(std::string body, int status)
{
    std::lock_guard<std::mutex> guard(lock);
    queued.emplace_back(status, std::move(body));
}

void FakeRelay::set_watch(bool w)
{
    watch = w;
}

void FakeRelay::hold_polls()
{
    std::lock_guard<std::mutex> guard(hold_lock);
    held = true;
}

void FakeRelay::release_polls()
{
    std::lock_guard<std::mutex> guard(hold_lock);
    held = false;
    hold_changed.notify_all();
}

size_t FakeRelay::polls() const
{
    std::lock_guard<std::mutex> guard(lock);
    return answered_polls;
}

std::vector<std::string> FakeRelay::pushes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return pushed;
}

bool FakeRelay::key_ok(const httplib::Request& req, httplib::Response& res) const
{
    if (req.get_header_value("x-key") == key)
        return true;
    res.status = 401;
    res.set_content(R"({"error":"bad key"})", "application/json");
    return false;
}

void FakeRelay::poll(const httplib::Request& req, httplib::Response& res)
{
    log.record(req);
    {
        std::unique_lock<std::mutex> guard(hold_lock);
        hold_changed.wait_for(guard, std::chrono::seconds(30), [&] { return !held; });
    }
    if (int ms = poll_delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!key_ok(req, res))
        return;
    // A repeated token parameter is refused even when one copy matches.
    if (req.get_param_value("token") != token || req.get_param_value_count("token") != 1) {
        res.status = 404;
        res.set_content(R"({"error":"unknown token"})", "application/json");
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Counts only polls that passed the key and token checks.
    answered_polls++;
    if (queued.empty()) {
        // With nothing queued, the reply carries the current watch flag.
        res.set_content(watch ? R"({"watch":true})" : R"({"watch":false})", "application/json");
        return;
    }
    res.status = queued.front().first;
    res.set_content(queued.front().second, "application/json");
    queued.pop_front();
}

void FakeRelay::push(const httplib::Request& req, httplib::Response& res)
{
    log.record(req);
    if (!key_ok(req, res))
        return;
    // Parsed without exceptions: a body that is not JSON becomes a discarded value, fails
    // is_object and answers 400.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    bool ours = body.is_object() && body.contains("token") && body["token"] == token && body.contains("status");
    // The content type must match exactly, so "application/json; charset=utf-8" is refused.
    if (req.get_header_value("content-type") != "application/json" || !ours) {
        res.status = 400;
        res.set_content(R"({"error":"bad push"})", "application/json");
        return;
    }
    // A failing push_status answers with that status and no body, and the push is not stored.
    if (push_status != 200) {
        res.status = push_status;
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    pushed.push_back(req.body);
    res.set_content("{}", "application/json");
}
