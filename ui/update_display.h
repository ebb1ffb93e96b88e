// What the user sees of the self-update: the pill under the header that counts down to the
// restart, and the "Update completed" window of a start that followed an update. Main thread.
#pragma once
#include "services/update_check.h"

#include <string>
#include <vector>

extern bool show_update_completed;     // set by main after "--updated"; cleared by "OK"
extern std::string update_notes_text;  // notes of the build now running

// [SECTION] Texts (draw nothing)
// Whole seconds left of the countdown that began at ready_time; never below 0. Both times are
// on the steady clock.
int update_seconds_left(SteadyTime ready_time, SteadyTime now);
std::string update_pill_text(const UpdateStatus& s, SteadyTime now);
// The notes' items: split at "|", blanks and tabs trimmed, empty items dropped.
std::vector<std::string> update_note_lines(const std::string& notes);

// [SECTION] Frame parts
// The update's turn of the frame: runs update_tick, then closes the window or shows a failed
// install's message.
void update_frame_turn();
void update_pill();
void update_completed_popup();
