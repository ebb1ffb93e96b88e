/*
 * Holds the status line's text and the moment it was set; set_status_message restamps the time, so
 * a new message gets its full 12 s.
 */
#include "ui/status.h"

#include "common/clock.h"

std::string status_message;
SteadyTime status_message_time;

void set_status_message(const std::string& text)
{
    status_message = text;
    status_message_time = steady_now();
}

bool status_message_visible(SteadyTime now)
{
    return !status_message.empty() && now - status_message_time < 12.0;
}
