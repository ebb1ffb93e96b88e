#include "tests/support/recorded_request.h"

#include <algorithm>
#include <chrono>
#include <strings.h>

std::string RecordedRequest::param(const std::string& key) const
{
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

RecordedRequest RequestLog::record(const httplib::Request& req)
{
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos)
        r.query = req.target.substr(q + 1);
    r.params.insert(req.params.begin(), req.params.end());
    r.body = req.body;
    r.headers.insert(req.headers.begin(), req.headers.end());
    using namespace std::chrono;
    r.time = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
    r.steady = duration<double>(steady_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(r);
    return r;
}

bool RequestLog::answer(const RecordedRequest& r, httplib::Response& res)
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (it->times == 0 || !it->match(r))
            continue;
        if (it->times > 0)
            it->times--;
        res.status = it->status;
        res.set_content(it->body, "application/json");
        return true;
    }
    return false;
}

void RequestLog::add_reply(std::function<bool(const RecordedRequest&)> match, int status, std::string body, int times)
{
    std::lock_guard<std::mutex> guard(lock);
    rules.push_back({std::move(match), status, std::move(body), times});
}

void RequestLog::add_reply(const std::string& path, int status, std::string body, int times)
{
    add_reply([path](const RecordedRequest& r) { return r.path == path; }, status, std::move(body), times);
}

void RequestLog::clear_replies()
{
    std::lock_guard<std::mutex> guard(lock);
    rules.clear();
}

std::vector<RecordedRequest> RequestLog::requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return seen;
}

size_t RequestLog::count(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(lock);
    return (size_t)std::count_if(seen.begin(), seen.end(), [&](const RecordedRequest& r) { return r.path == path; });
}

void RequestLog::clear_requests()
{
    std::lock_guard<std::mutex> guard(lock);
    seen.clear();
}
