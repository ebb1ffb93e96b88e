// The early stop-loss sell of open positions whose own-side bid fell under the bot's
// stop-loss price.
#pragma once
#include "engine/tick_pass.h"

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kalshi::live {
struct LiveClient;
}  // namespace kalshi::live

// YES bid and ask of a market, dollars.
struct StopQuote {
    double bid = 0;
    double ask = 0;
};

// Watches, sells (paper at once, real through the pass's client) and books. Takes the lock
// itself; never holds it during a request.
void check_stop_losses(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                       const std::string& today);

// Positions of bots with the stop-loss on, at least a second old and more than 20 s before
// their close, on a ticker where no order of the bot awaits the exchange's word.
std::vector<StopCandidate> collect_stop_candidates(Engine& engine, const Moment& now);
// One market request per ticker while no back-off is in force. A 429 starts or lengthens
// the shared back-off.
std::map<std::string, StopQuote> fetch_stop_quotes(Engine& engine, SteadyTime now,
                                                   const std::vector<StopCandidate>& candidates);
// The YES bid and ask of a one-market reply ("market" object, or the reply itself).
StopQuote read_stop_quote(const nlohmann::json& reply);
// Decides per candidate on its quote: resets, first sight, or a sale. A real sale needs the
// client (null: nothing is done): the ticker's live resting bids are cancelled first, then a
// reduce-only immediate-or-cancel sell goes out, recorded first (pending_orders.h); one that
// does not fill counts as an attempt
// (at most three, two seconds apart). The cancelled bids are then read back and what filled of
// them is booked.
void act_on_stop_losses(Engine& engine, const Moment& now, const std::string& today, kalshi::live::LiveClient* client,
                        const std::vector<StopCandidate>& candidates, const std::map<std::string, StopQuote>& quotes);
