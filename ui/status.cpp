#include "ui/status.h"

#include "common/clock.h"

std::string status_message;
double status_message_time = 0;

void set_status_message(const std::string& text)
{
    status_message = text;
    status_message_time = now_seconds();
}

bool status_message_visible(double now)
{
    return !status_message.empty() && now - status_message_time < 12.0;
}
