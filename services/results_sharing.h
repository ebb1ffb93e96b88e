// Results sharing with the maker's server: the summary and the report of each real fill.
#pragma once
#include "common/clock.h"
#include "engine/engine.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Wins, losses (LOSS and STOP) and profit of one set of settled trades.
struct Tally {
    int32_t w = 0;
    int32_t l = 0;
    double pnl = 0;  // dollars
};

// {"l":..,"pnl":..,"w":..} with the profit in whole cents (halves away from zero).
nlohmann::json tally_json(const Tally& tally);

// The summary body: per-bot tallies, each bot's own rules while rules sharing is on, and why
// the real-money bots are or are not trading. Takes Engine::mutex itself; the caller holds none.
std::string stats_summary(Engine& engine);
// The same at a given time and local date (the worker passes its own clock).
std::string stats_summary(Engine& engine, double now, const std::string& today);

// The request to delete this computer's summary: {"machine":"<id>","share":false}.
std::string share_deletion_body();

// The report of one real fill; now stands in for a position without an opening time.
std::string live_fill_body(const Position& position, double now);

// The engine worker's turn right after a pass: takes the real fills that the pass kept for the
// report (Engine::live_fills_to_report, filled only while sharing is on) and hands the report of
// each to a job of its own (post_live_fill_detached). Takes the lock only to take the list;
// never waits for the network. A report whose job cannot start is lost, like a refused one.
void share_live_fills(Engine& engine);

// The summary's schedule: the first pass with sharing on sends one, the next is due this long
// after a summary goes out, or share_retry_seconds after a failed post. The Settings page says
// the interval in its own words from this same number.
constexpr double share_interval_seconds = 120;
constexpr double share_retry_seconds = 1800;

// The engine worker's sharing turn of one pass: the deletion request once after sharing was
// turned off (also when the program closed before it went, or while it went and stopped it:
// the state file keeps it waiting), else the summary when due (on the schedule above, timed on
// now.steady; the summary's date is now.wall). Takes the lock only around the schedule; never
// during a post.
void share_results_turn(Engine& engine, const Moment& now);

// Engine::key_status as the summary carries it: the key id and every dollar amount (the
// connection test writes the balance there) blanked, then cut to 120 bytes.
std::string shared_key_status(const std::string& key_status, const std::string& key_id);
