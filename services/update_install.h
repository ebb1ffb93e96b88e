// Self-update, second half: the frame's update turn schedules the checks and, once a verified
// download has waited its countdown, saves what the next start needs, swaps the program file
// and starts the new program with "--updated". Also the start-up side of the hand-over.
#pragma once
#include "services/update_check.h"

#include <filesystem>
#include <string>

struct Engine;

// Waits of the self-update, in seconds. Only the test build of the program shortens them.
struct UpdateTimes {
    double first_check = 20;               // from the first frame to the first check
    double first_check_after_update = 2;   // the same in a start with "--updated"
    double check_interval = 900;           // between the starts of two checks
    double install_delay = 20;             // from a verified download to the restart (the pill's count)
    double after_update_pause = 3;         // main's pause in a start with "--updated"
};
extern UpdateTimes update_times;

// Main thread only.
extern bool started_after_update;     // set by main: the first argument was "--updated"
extern bool update_tick_started;      // the first update_tick has set next_update_check
extern SteadyTime next_update_check;  // no check starts before this time
extern bool install_started;          // the install of the ready update has begun

// What the window must do after the update's turn of a frame.
struct UpdateTickAction {
    bool close_window = false;   // the new program runs: end the frame loop, shut down as usual
    std::string message;         // a failed install: show it as the status message
};

// Once per frame on the main thread, now being the frame's steady clock reading. exe is the
// running program's path, taken once at start (after the swap /proc/self/exe names the ".old"
// file).
UpdateTickAction update_tick(SteadyTime now, const std::filesystem::path& exe);

// Replaces exe by the verified download and starts it with "--updated" in exe's folder. True
// when the new program was started; otherwise the old program is (back) in place, ready is
// cleared and the message says why.
bool install_update(UpdateState& state, const std::filesystem::path& exe);

// At shutdown, once the phone remote and the engine have stopped: when this run handed over
// to an installed update, writes data/resume_live.json again from the engine's final state, so
// that what changed after the install began (a phone's "stop all real money" or "off") holds in
// the new program instead of being undone by the file written when the install began.
void finish_update_hand_over(Engine& engine);

// Deletes exe + ".old" and exe + ".download", ignoring errors.
void remove_update_leftovers(const std::filesystem::path& exe);

// The compact text of data/update_notes.json.
std::string update_notes_json(int32_t build, const std::string& notes);
// Reads data/update_notes.json and deletes it; its notes when its "build" equals build, else
// an empty text (also for a missing or malformed file).
std::string take_update_notes(int32_t build);
// Sleeps update_times.after_update_pause on the steady clock.
void pause_after_update();
