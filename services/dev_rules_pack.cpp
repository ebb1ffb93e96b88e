#include "services/dev_rules_pack.h"

#include "common/build_settings.h"
#include "common/http_request.h"
#include "common/outside_json.h"
#include "engine/engine.h"
#include "engine/state_file.h"
#include "services/computer_id.h"
#include "services/dev_rules_json.h"
#include "services/pack_cipher.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

using nlohmann::json;

static const double refresh_after_success = 1800;
static const double refresh_after_failure = 300;

bool fetch_presets(std::string& body)
{
    HttpReply reply = http_post_json(server_base_url() + "/v1/presets", json{{"machine", computer_id()}}.dump(), 20,
                                     pack_reply_limit, &worker_requests_allowed);
    if (!reply.ok())
        return false;
    body = std::move(reply.body);
    return true;
}

// The member `key` of `object` when both are objects; null otherwise.
static const json* object_member(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

// One enciphered layer laid over what came before it. A layer that is missing, unreadable or
// without "bots" is skipped without a word.
static void apply_layer(Engine& engine, const json& reply, const char* name, int& count)
{
    if (!reply.is_object())
        return;
    auto layer = reply.find(name);
    if (layer == reply.end() || !layer->is_string())
        return;
    json pack = decrypt_pack(layer->get_ref<const std::string&>());
    const json* bots = object_member(pack, "bots");
    if (!bots)
        return;
    for (Bot& bot : engine.bots) {
        auto entry = bots->find(bot.name);
        if (entry == bots->end())
            continue;
        Rules preset = dev_rules_from_json(*entry, starter_rules(bot.hourly));
        if (!bot.in_pack)
            count++;
        bot.preset_rules = preset;
        bot.in_pack = true;
    }
}

// Own entry gates still equal to the starter's: the bot was most likely never tuned, and Dev
// rules went off by accident.
static bool on_starter_gates(const Bot& bot)
{
    Rules s = starter_rules(bot.hourly);
    const Rules& r = bot.rules;
    return std::fabs(r.lo - s.lo) < 1e-9 && std::fabs(r.hi - s.hi) < 1e-9 && std::fabs(r.t0 - s.t0) < 1e-9 &&
           std::fabs(r.t1 - s.t1) < 1e-9 && std::fabs(r.zmin - s.zmin) < 1e-9;
}

// Stores the reply in the bots; Engine::mutex held. A wrongly typed entry throws part-way:
// the bots handled before keep their new presets, the later ones their old.
static void store_presets(Engine& engine, const json& reply, SteadyTime now)
{
    int count = 0;
    int restored = 0;

    const json* plain = object_member(reply, "bots");
    for (Bot& bot : engine.bots) {
        bool listed = false;
        if (plain) {
            auto entry = plain->find(bot.name);
            if (entry != plain->end()) {
                bot.preset_rules = rules_from_json(*entry, starter_rules(bot.hourly));
                count++;
                listed = true;
            }
        }
        bot.in_pack = listed;
    }
    // Later layers win: "x2" over "x" over the plain entry.
    apply_layer(engine, reply, "x", count);
    apply_layer(engine, reply, "x2", count);

    for (Bot& bot : engine.bots) {
        if (bot.in_pack && !bot.use_preset && on_starter_gates(bot)) {
            bot.use_preset = true;
            restored++;
            engine.dirty = true;
        }
    }

    // Only the first download since the start reports, and only when it was the first attempt.
    if (engine.next_presets_time == SteadyTime{}) {
        log_line(engine, "Dev rules downloaded for " + std::to_string(count) + " bots.");
        if (restored > 0)
            log_line(engine, "Restored Dev rules on " + std::to_string(restored) +
                                 " bot(s) that were stuck on starter entry gates.");
    }
    engine.next_presets_time = now + refresh_after_success;
}

void refresh_presets(Engine& engine, SteadyTime now)
{
    if (now < engine.next_presets_time)
        return;
    std::string body;
    if (!fetch_presets(body)) {
        engine.next_presets_time = now + refresh_after_failure;
        return;
    }
    json reply = parse_outside_json(body, false);
    if (reply.is_discarded()) {
        engine.next_presets_time = now + refresh_after_failure;
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(engine.mutex);
        store_presets(engine, reply, now);
    } catch (const std::exception&) {
        // What was stored before the bad entry stays; nothing is logged.
        engine.next_presets_time = now + refresh_after_failure;
    }
}
