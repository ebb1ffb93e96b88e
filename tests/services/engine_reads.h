// Reads of an engine's bots and log for the services' tests; each takes the engine's lock.
#pragma once
#include "engine/engine.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

// The names of the bots whose flag (on, live, was_live...) is set.
inline std::set<std::string> bots_where(Engine& e, bool Bot::*flag)
{
    std::lock_guard<std::mutex> lock(e.mutex);
    std::set<std::string> names;
    for (const Bot& b : e.bots)
        if (b.*flag)
            names.insert(b.name);
    return names;
}

// The activity log without its "HH:MM:SS " stamps, newest first.
inline std::vector<std::string> log_texts(Engine& e)
{
    std::lock_guard<std::mutex> lock(e.mutex);
    std::vector<std::string> out;
    for (const std::string& l : e.log)
        out.push_back(l.substr(9));
    return out;
}
