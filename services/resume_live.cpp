/*
 * Carries bot flags across a restart. resume_live_json records, under the engine mutex, each bot's
 * on and use_preset flags and the names of bots that are live or were live, stamped with a time.
 * apply_resume_file reads that file, deletes it and passes its text to apply_resume_live. That
 * function sets the flags by name, then hands the names to resume_real_money with the lock
 * released.
 */
#include "services/resume_live.h"

#include "common/files.h"
#include "common/outside_json.h"
#include "engine/engine.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

std::string resume_live_json(Engine& engine, double now)
{
    json live = json::array(), on = json::object(), preset = json::object();
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (const Bot& b : engine.bots) {
            // was_live also counts, so a bot that had just left real money is still listed for
            // resuming.
            if (b.live || b.was_live)
                live.push_back(b.name);
            on[b.name] = b.on;
            preset[b.name] = b.use_preset;
        }
    }
    return json{{"live", live}, {"on", on}, {"preset", preset}, {"ts", now}}.dump();
}

// Sets one flag of every bot named in the object. A member that is not a boolean throws and
// ends the resume; the bots before it keep their new value.
static void apply_flags(Engine& engine, const json& flags, bool Bot::*flag)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    // dirty is set even when no name matches, so the state is saved after any resume.
    engine.dirty = true;
    for (Bot& b : engine.bots) {
        auto it = flags.find(b.name);
        if (it != flags.end())
            b.*flag = it->get<bool>();
    }
}

void apply_resume_live(Engine& engine, const std::string& text, double now)
{
    if (text.empty())
        return;
    try {
        json j = parse_outside_json(text);
        // A missing "ts" reads as 0, so the age check below skips the file. With ts 1000, now 1599
        // is applied and now 1600 is skipped.
        double ts = j.value("ts", 0.0);
        if (now - ts >= 600)
            return;
        if (j.contains("on") && j["on"].is_object())
            apply_flags(engine, j["on"], &Bot::on);
        if (j.contains("preset") && j["preset"].is_object())
            apply_flags(engine, j["preset"], &Bot::use_preset);
        std::vector<std::string> names;
        if (j.contains("live") && j["live"].is_array())
            for (const json& e : j["live"])
                if (e.is_string())
                    names.push_back(e.get<std::string>());
        if (names.empty())
            return;
        {
            // The worker's own resume of the saved real-money bots must not run as well.
            std::lock_guard<std::mutex> lock(engine.mutex);
            // This is cleared before resume_real_money runs, under the lock.
            engine.resume_pending = false;
        }
        resume_real_money(engine, names);
    } catch (const json::exception&) {
    }
}

void apply_resume_file(Engine& engine)
{
    const fs::path file = fs::path("data") / "resume_live.json";
    std::string text = read_file(file);
    std::error_code ec;
    // The file is removed before it is applied, so a resume that throws partway is not tried again
    // at the next start. Removal errors are ignored through ec.
    fs::remove(file, ec);
    apply_resume_live(engine, text);
}
