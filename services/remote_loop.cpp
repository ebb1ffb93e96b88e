// One cycle of the phone-remote thread:
//
//   remote_cycle
//     poll (GET /v1/poll?token=)  -> read_poll_reply -> run_phone_command per "cmds" element
//     push (POST /v1/push) when a phone watches, a command ran, or 120 s passed; not at the close
//     connection line under remote_mutex
//   sleep 25 or 50 steps while remote_running stays set
#include "services/remote_loop.h"

#include "common/clock.h"
#include "common/http_request.h"
#include "common/outside_json.h"
#include "common/url_encode.h"
#include "engine/engine.h"
#include "services/remote_link.h"
#include "services/remote_status.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

using nlohmann::json;

std::atomic<bool> remote_running{true};
std::mutex remote_mutex;
bool remote_watching = false;
std::string remote_status_text = "connecting...";
std::string remote_last_note;
SteadyTime remote_last_ok_time;

bool remote_request(const std::string& url, const std::string* body, std::string& reply)
{
    HttpCall call;
    call.url = url;
    if (body) {
        call.method = "POST";
        call.body = *body;
    }
    call.headers = {"x-key: " + remote_link.key, "content-type: application/json"};
    call.timeout_seconds = 6;
    call.ca_file = relay_ca_file;
    call.max_bytes = relay_reply_limit;
    HttpReply r = http_request(call);
    reply += r.body;
    return r.ok();
}

// Runs one element of "cmds". The engine's reason texts are not looked at: a name that no bot
// has still gives its note. False for an element that is not a command object.
static bool run_phone_command(Engine& engine, const json& command, std::string& note)
{
    std::string op, bot;
    if (!command.is_object() || !read_text_member(command, "op", op) || !read_text_member(command, "bot", bot))
        return false;
    if (op == "stop_all") {
        for (const std::string& name : engine.live_bot_names())
            engine.set_real_money(name, false);
        note = "stop all real money";
    } else if (op == "paper" && !bot.empty()) {
        engine.set_real_money(bot, false);
        note = bot + " to paper";
    } else if (op == "off" && !bot.empty()) {
        engine.set_bot_on(bot, false);
        note = bot + " off";
    }
    return true;
}

// Reads a poll reply and runs its commands in order. False when the reply is malformed: the
// commands before the fault have run, the rest are skipped, and watch keeps what was read.
static bool read_poll_reply(const std::string& body, bool& watch, SteadyTime& last_push)
{
    json reply = parse_outside_json(body, false);  // one value, nothing after it
    if (reply.is_discarded() || !reply.is_object())
        return false;
    auto w = reply.find("watch");
    if (w != reply.end()) {
        if (!w->is_boolean())
            return false;
        watch = w->get<bool>();
    }
    auto cmds = reply.find("cmds");
    if (cmds == reply.end() || !cmds->is_array())
        return true;
    for (const json& command : *cmds) {
        std::string note;
        if (!run_phone_command(*app_engine, command, note))
            return false;
        if (note.empty())
            continue;
        {
            std::lock_guard<std::mutex> lock(remote_mutex);
            remote_last_note = "Last from phone: " + note;
        }
        last_push = SteadyTime{};  // the phone sees the outcome in this same cycle
    }
    return true;
}

bool remote_cycle(SteadyTime& last_push, const std::function<SteadyTime()>& clock)
{
    bool ok = false, watch = false;
    std::string reply;
    // The token is percent-encoded so that no text in it can add to the query.
    if (remote_request(remote_link.url + "/v1/poll?token=" + percent_encode(remote_link.token), nullptr, reply))
        ok = read_poll_reply(reply, watch, last_push);

    SteadyTime now = clock();
    // Not once the close has come: the push's own time-out would double the close's wait.
    if (ok && remote_running.load() && (watch || now - last_push > 120)) {
        std::string body = remote_push_body();
        std::string ignored;
        if (remote_request(remote_link.url + "/v1/push", &body, ignored))
            last_push = now;
    }

    if (ok)
        remote_last_ok_time = now;
    std::lock_guard<std::mutex> lock(remote_mutex);
    remote_watching = watch;
    if (ok)
        remote_status_text = watch ? "A phone is watching now." : "Connected - ready for your phone.";
    else if (now - remote_last_ok_time > 30)
        remote_status_text = "Can't reach the phone service right now - retrying.";
    return watch;
}

void remote_loop_with(const RemoteTiming& timing)
{
    SteadyTime last_push;
    while (remote_running.load()) {
        bool watch = false;
        try {
            watch = remote_cycle(last_push, timing.clock);
        } catch (const std::exception&) {
            // A fault of this cycle leaves the thread running; the next cycle tries again.
        }
        int steps = watch ? 25 : 50;
        for (int i = 0; i < steps && remote_running.load(); i++)
            timing.sleep_step();
    }
}

void remote_loop()
{
    remote_loop_with(RemoteTiming{steady_now, [] {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }});
}
