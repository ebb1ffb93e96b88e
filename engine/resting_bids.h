// Dev-rules bids: placing the pass's queued bids, and watching them until a seller meets them,
// the exchange reports them done, or their rest time is over.
#pragma once
#include "engine/trading_tick.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kalshi::live {
struct LiveClient;
}

// Places the queue in order. A paper bid only joins Engine::resting_bids. A real bid tops up
// the trading pot (quietly) and goes out as a post-only order that the exchange drops 10 s
// after the bid's own rest end; without a client it is dropped silently, and one the exchange
// refuses is logged as skipped. Placing books nothing: that waits for the fill. A rest outside
// 0 .. max_bid_rest_seconds is brought into it. A bid that fails with an exception is skipped
// (logged once) and the others go ahead. Never holds the lock during a request.
void place_bids(Engine& engine, double now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                const std::vector<QueuedBid>& bids);

// An ended bid and what of it filled.
struct BidOutcome {
    RestingBid bid;
    int32_t filled = 0;   // contracts; 0 = none
    double fees = 0;      // the exchange's fees of the fill, dollars; 0 on paper
};

// Looks at each resting bid at most every 5 s, and at every pass once its rest time is over:
// a real bid through the exchange's order record (cancelled and read again at its rest end),
// a paper bid through the market's public trades. Fills become positions. A trades reply of
// the wrong shape, or an exception while one bid is looked at, fails that bid's look like a
// request that got no answer (logged once); the other bids go on. Takes the lock itself and
// never holds it during a request.
void check_resting_bids(Engine& engine, double now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                        const std::string& today);

// Copies of the bids due a look, each stamped as looked at in the engine.
std::vector<RestingBid> bids_to_look_at(Engine& engine, double now);
// What a public trades reply says of a paper bid.
enum class PaperBidLook {
    unfilled,    // no seller met the bid while it rested
    filled,
    malformed,   // a reply of the wrong shape: counts as a request that failed
};
// Whether the trades reply shows a seller who met the paper bid while it rested. The reply is
// malformed when it is not an object, its "trades" is not a list, or a trade is not an object
// or has a "created_time" or "taker_side" that is present but not text (null included); a
// trade whose "yes_price_dollars" is not a price is passed over. Never throws.
PaperBidLook paper_bid_filled(const RestingBid& bid, const nlohmann::json& trades_reply);
// Removes the ended bids and books the fills as positions, in order, under one hold of the lock.
void book_bid_outcomes(Engine& engine, double now, const std::vector<BidOutcome>& outcomes);
