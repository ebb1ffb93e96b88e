// Replies that cannot be read (a member of the wrong type, a market without a ticker) and
// items of a pass that fail with a library's error are skipped for the pass, and the pass
// goes on with the next item: a feed, a bot, a buy, a bid, a position. Each is logged once
// per run, so a market the exchange keeps listing in a bad form neither stalls the engine nor
// floods the activity log.
#pragma once
#include <exception>
#include <string>

struct Engine;

// Logs "Skipped <what>: Kalshi's reply for it was malformed." the first time `what` (a market
// ticker, or words naming a market list, a market without a ticker or a bid's check; its first
// 100 characters are shown) is reported in this run. Takes Engine::mutex itself.
void log_malformed_once(Engine& engine, const std::string& what);

// Logs "Skipped <what> (<the error's text>)." the first time this line would be written in
// this run: an item of the pass that an exception ended. Takes Engine::mutex itself, so call
// it with the lock released (a lock_guard unwound by the exception is).
void log_failed_once(Engine& engine, const std::string& what, const std::exception& error);
