/*
 * Answers any GET, POST or DELETE only from canned replies in log, else 404, recording each
 * request first. A test can hold one path's answers: handle blocks on a condition variable until
 * held names another path or 30 seconds pass, then applies the delay and replies.
 */
#include "tests/support/fake_maker_server.h"

#include <chrono>
#include <thread>

FakeMakerServer::FakeMakerServer()
{
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http.server.Get(".*", handler);
    http.server.Post(".*", handler);
    http.server.Delete(".*", handler);
    http.start();
}

void FakeMakerServer::handle(const httplib::Request& req, httplib::Response& res)
{
    RecordedRequest seen = log.record(req);
    {
        std::unique_lock<std::mutex> lock(hold_lock);
        // Requests are recorded before this wait, so a test can inspect them while held, before
        // release_answers wakes the waiters.
        hold_changed.wait_for(lock, std::chrono::seconds(30), [&] { return held != seen.path; });
    }
    if (int ms = delay_ms.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (log.answer(seen, res))
        return;
    res.status = 404;
    res.set_content(R"({"error":"not found"})", "application/json");
}

void FakeMakerServer::hold_answers(const std::string& path)
{
    std::lock_guard<std::mutex> lock(hold_lock);
    held = path;
}

void FakeMakerServer::release_answers()
{
    std::lock_guard<std::mutex> lock(hold_lock);
    held.clear();
    hold_changed.notify_all();
}

std::vector<std::string> FakeMakerServer::bodies(const std::string& path) const
{
    std::vector<std::string> out;
    // Matches the recorded path exactly, in recording order.
    for (const RecordedRequest& r : log.requests())
        if (r.path == path)
            out.push_back(r.body);
    return out;
}
