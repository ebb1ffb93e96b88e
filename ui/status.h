// The one user-facing status line, shown under the header for 12 s. Main thread only.
#pragma once
#include "common/clock.h"

#include <string>

extern std::string status_message;
extern SteadyTime status_message_time;  // steady_now() when it was last set

void set_status_message(const std::string& text);
// The header shows the message while this holds.
bool status_message_visible(SteadyTime now);
