#include "tests/support/recorded_request.h"

#include <chrono>

std::string RecordedRequest::param(const std::string& key) const
{
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

RecordedRequest record_request(const httplib::Request& req)
{
    RecordedRequest seen;
    seen.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos)
        seen.query = req.target.substr(q + 1);
    seen.params.insert(req.params.begin(), req.params.end());
    using namespace std::chrono;
    seen.time = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
    return seen;
}

bool CannedReplies::answer(const RecordedRequest& seen, httplib::Response& res) const
{
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (it->match(seen)) {
            res.status = it->status;
            res.set_content(it->body, "application/json");
            return true;
        }
    }
    return false;
}
