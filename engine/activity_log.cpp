#include "engine/engine.h"

#include <ctime>

void log_line(Engine& engine, const std::string& text)
{
    time_t t = time(nullptr);
    struct tm lt{};
    localtime_r(&t, &lt);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S ", &lt);
    engine.log.push_front(stamp + text);
    while (engine.log.size() > 200)
        engine.log.pop_back();
}
