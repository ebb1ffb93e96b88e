// The phone-remote thread: polls the relay for the phone's commands, runs them through the
// engine's commands, pushes the status body and keeps the connection line that the Settings
// card shows.
#pragma once
#include "common/clock.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

// The loop runs while set; main clears it by an atomic exchange at shutdown.
extern std::atomic<bool> remote_running;
// Guards the three members below; never held with another lock or across a request.
extern std::mutex remote_mutex;
extern bool remote_watching;            // remote_mutex: the last cycle said a phone is watching
extern std::string remote_status_text;  // remote_mutex: the connection line, "connecting..." at start
extern std::string remote_last_note;    // remote_mutex: "Last from phone: " + what the last command did
extern SteadyTime remote_last_ok_time;  // phone-remote thread only: time of the last good poll

// The largest relay reply taken: a poll carries a few commands.
constexpr size_t relay_reply_limit = 2 * 1024 * 1024;

// One request to the relay: a GET without a body, else a POST of exactly those bytes, with
// "x-key" and "content-type: application/json", 6 s in all, no redirect. The reply body is
// appended to reply. True only for a completed transfer with status 200 whose body is at most
// relay_reply_limit bytes.
bool remote_request(const std::string& url, const std::string* body, std::string& reply);

// One cycle without its sleep: the poll, the phone's commands, the push when due (never once
// remote_running is cleared) and the connection line. last_push is the time of the last
// successful push (the default: push now); clock gives the time of the cycle. Both are on the
// steady clock. Returns whether a phone is watching.
bool remote_cycle(SteadyTime& last_push, const std::function<SteadyTime()>& clock);

// The loop's clock and one step of its sleep; the program runs with steady_now and a sleep
// until the steady clock's now + 100 ms.
struct RemoteTiming {
    std::function<SteadyTime()> clock;
    std::function<void()> sleep_step;
};

// Cycles until remote_running is cleared, sleeping 25 steps after a cycle in which a phone
// watched, else 50, and checking remote_running before every step.
void remote_loop_with(const RemoteTiming& timing);

// The phone-remote thread's body: remote_loop_with the steady clock and 100 ms steps.
void remote_loop();
