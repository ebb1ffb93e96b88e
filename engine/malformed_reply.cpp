#include "engine/malformed_reply.h"

#include "engine/engine.h"

static void log_once(Engine& engine, const std::string& line)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    // Tickers come and go every quarter hour; forgetting them all now and then keeps the set
    // small over a long run at the cost of a repeated line.
    if (engine.malformed_logged.size() >= 1000)
        engine.malformed_logged.clear();
    if (engine.malformed_logged.insert(line).second)
        log_line(engine, line);
}

void log_malformed_once(Engine& engine, const std::string& what)
{
    log_once(engine, "Skipped " + what.substr(0, 100) + ": Kalshi's reply for it was malformed.");
}

void log_failed_once(Engine& engine, const std::string& what, const std::exception& error)
{
    log_once(engine, "Skipped " + what.substr(0, 100) + " (" + std::string(error.what()).substr(0, 120) + ").");
}
