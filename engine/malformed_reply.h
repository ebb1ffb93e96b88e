// Kalshi replies that cannot be read (a member of the wrong type, a market without a ticker)
// are skipped for the pass and the pass goes on; each is logged once per run, so a market the
// exchange keeps listing in a bad form neither stalls the engine nor floods the activity log.
#pragma once
#include <string>

struct Engine;

// Logs "Skipped <what>: Kalshi's reply for it was malformed." the first time `what` (a market
// ticker, or words naming a market list or a market without a ticker; its first 100 characters
// are shown) is reported in this run. Takes Engine::mutex itself.
void log_malformed_once(Engine& engine, const std::string& what);
