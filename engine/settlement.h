// Settling closed markets, refreshing the Kalshi balance and publishing the pass's statuses.
#pragma once
#include "engine/engine.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kalshi::live {
struct LiveClient;
}

// Seconds after a market's close before its result is asked: 30, time for the exchange to
// settle it. Tests may shorten it before the engine starts; the program never changes it.
extern double settlement_delay;

// Asks for the result of every market that closed more than settlement_delay ago and still
// has open positions, and turns those positions into WIN or LOSS trades. Takes the lock itself.
void settle_positions(Engine& engine, const Moment& now, const std::string& today);

// Copies of the positions whose market closed more than settlement_delay before now.
std::vector<Position> due_positions(Engine& engine, double now);
// Ticker -> "yes"/"no" for the due markets that have a result; one request per ticker
// once it answered, none while a back-off is in force.
std::map<std::string, std::string> fetch_results(Engine& engine, SteadyTime now, const std::vector<Position>& due);
// The "result" text of a one-market reply, empty when absent; nullopt when the reply is
// malformed ("market" missing or not an object, or "result" not a text). Never throws.
std::optional<std::string> market_result(const nlohmann::json& reply);
// Books every open position whose ticker has a result, then forgets windows that are fully
// settled.
void book_settlements(Engine& engine, double now, const std::string& today,
                      const std::map<std::string, std::string>& results);

// Reads the Kalshi balance into Engine::real_cash (all pots) when something asked for it or
// a minute has passed; a failed read keeps the old value and is retried a minute later.
// Without a client a pending request is dropped. Takes the lock itself.
void refresh_balance(Engine& engine, SteadyTime now, const std::shared_ptr<kalshi::live::LiveClient>& client);

// Stores the pass's statuses into the bots with their counters recomputed, then saves the
// state when it changed. Takes the lock itself.
void publish_statuses(Engine& engine, std::vector<BotStatus>& statuses, const std::string& today);
