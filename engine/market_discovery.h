// The evaluation phase of a pass: which bot gets the pass's one market request, the request
// itself, and the choice of market and side that the entry test then judges.
#pragma once
#include "engine/tick_pass.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Evaluates every bot, one further along each pass, and appends one status per bot to the
// pass. Makes at most one market request. A bot whose evaluation fails with an exception
// counts as one whose request failed (logged once); the others go on.
void evaluate_bots(Engine& engine, TickPass& pass);

// The rest of one bot's evaluation once its series' open markets came back with status 200:
// earliest close, next check, strike and side, then the entry test. Appends the bot's status.
// Malformed markets are skipped (and logged once each); a "markets" member that is not an
// array fails the request like a reply that did not come. A listing without a market that
// closes later asks again 30 s on. Never throws on the reply's shape.
void evaluate_markets(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus t,
                      const nlohmann::json& reply);

// A market the tick can read: an object with a non-empty text "ticker" and, when present, a
// text "close_time".
bool well_formed_market(const nlohmann::json& market);
// Close times ("close_time") of the markets array, in order; 0 for a market without a
// readable, possible and plausible close time.
std::vector<double> market_close_times(const nlohmann::json& markets);
// Earliest close after now; above 1e17 when none closes later.
double earliest_close(const std::vector<double>& closes, double now);

// Seconds until the bot's next market request after one that found a close m minutes ahead
// (seconds_left = E - now). Fixed per-bot jitter spreads the bots' requests.
double next_check_delay(const std::string& name, bool hourly, const Rules& view, double minutes_left,
                        double seconds_left);
// 0.85 .. 1.147, from the FNV-1a hash of the name.
double check_jitter(const std::string& name);

// The (at most) three floor strikes of plain markets closing at E nearest the hour's open.
std::vector<double> near_three_strikes(const nlohmann::json& markets, const std::vector<double>& closes,
                                       double close_ts, double open);

// Best market closing at E: in the rules' price range first, then the largest |safety|;
// on a tie the earlier market stays. near3, when not empty, limits the strikes.
MarketChoice choose_market(const nlohmann::json& markets, const std::vector<double>& closes, double close_ts,
                           double spot, double vol, double minutes_left, const Rules& view, bool hourly,
                           const std::vector<double>& near3);
