// Dev-rules bids: placing the pass's queued bids, and watching them until a seller meets them,
// the exchange reports them done, or their rest time is over.
#pragma once
#include "engine/tick_pass.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kalshi::live {
struct LiveClient;
}  // namespace kalshi::live

// Places the queue in order. A paper bid only joins Engine::resting_bids. A real bid tops up
// the trading pot (quietly) and goes out, recorded first (pending_orders.h), as a post-only
// order that the exchange drops 10 s after the bid's own rest end; without a client it is dropped silently, and one the exchange
// refuses is logged as skipped. Placing books nothing: that waits for the fill. A rest outside
// 0 .. max_bid_rest_seconds is brought into it. A bid that fails with an exception is skipped
// (logged once) and the others go ahead. Never holds the lock during a request.
void place_bids(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                const std::vector<QueuedBid>& bids);

// An ended bid and what of it filled.
struct BidOutcome {
    RestingBid bid;
    int32_t filled = 0;            // contracts; 0 = none
    double fees = 0;               // the exchange's fees of the fill, dollars; 0 on paper
    bool fees_unreadable = false;  // the exchange's fees were unreadable: the fee formula is booked
    bool unknown = false;          // the exchange no longer knows the order: nothing to book
};

// Looks at each resting bid at most every 5 s, and at every pass once its rest time is over or
// it was withdrawn: a real bid through the exchange's order record (cancelled and read again
// at its rest end, or at once when withdrawn),
// a paper bid through the market's public trades. Fills become positions. A real bid ends only
// once the exchange has said what became of it, or that it does not know the order; while it
// does not answer, the bid is looked at less and less often (unanswered_pace) and, past its
// rest end, cancelled again at each look. Without a client a real bid waits for one. A trades
// reply of the wrong shape, or an exception while one bid is looked at, fails that bid's look
// like a request that got no answer (logged once); the other bids go on. Takes the lock itself
// and never holds it during a request.
void check_resting_bids(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                        const std::string& today);

// Copies of the bids due a look at now, each stamped as looked at in the engine.
std::vector<RestingBid> bids_to_look_at(Engine& engine, SteadyTime now);

// A live bid cancelled for a stop-loss sale, and whether the exchange accepted the cancel.
struct CancelledBid {
    RestingBid bid;
    bool accepted = false;
};
// Cancels the ticker's live resting bids, so that none fills while the position is sold. They
// stay in the engine, marked past their rest end, until read_back_cancelled_bids has the
// exchange's word on them. Takes the lock itself; never holds it during a request.
std::vector<CancelledBid> cancel_live_bids(Engine& engine, kalshi::live::LiveClient& client,
                                           const std::string& ticker, const Moment& now);
// Reads each cancelled bid back and books what filled, as at its rest end; a bid the exchange
// gives no answer on stays under the monitor's watch.
void read_back_cancelled_bids(Engine& engine, kalshi::live::LiveClient& client,
                              const std::vector<CancelledBid>& bids, const Moment& now);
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
// A bid the exchange no longer knows gets a log line and nothing else.
void book_bid_outcomes(Engine& engine, const Moment& now, const std::vector<BidOutcome>& outcomes);
