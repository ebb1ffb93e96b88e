// Booking what an order did: a filled buy as a position, a stop-loss sale as a STOP trade, and
// a real order's known outcome by its kind, whether its reply told or the exchange's order list
// did. The senders and the look-up of lost replies both book through here.
#pragma once
#include "engine/tick_pass.h"

#include <cstdint>
#include <string>

namespace kalshi::live {
struct OrderResult;
}  // namespace kalshi::live

// A filled buy, paper or real, paid for already, made at `at`: the window's bet, the position
// (opened then) and its log line. Caller holds the lock.
void book_filled_buy(Engine& engine, const Moment& at, const QueuedBuy& buy, Position position);

// Books a sale of sold contracts at price y: the STOP trade, the cash, the log line, and what
// is left of the position. Caller holds the lock.
void book_stop_sale(Engine& engine, const StopCandidate& candidate, int32_t sold, double y, double sell_fee,
                    const Moment& now, const std::string& today);

// "<bot>: Dev rules REAL|paper bid ... - waiting for a seller". Caller holds the lock.
void log_bid_placed(Engine& engine, const RestingBid& bid);

// Books a real buy's known outcome: the position at the fill's price and fees, or a bet of its
// window that did not fill. Times are the send's. Caller holds the lock.
void book_real_buy(Engine& engine, const PendingOrder& order, const kalshi::live::OrderResult& result);
// Books a real bid's known outcome: a bid the exchange made rests (placed at the send) and is
// watched as any other; one refused is logged as skipped. A bid made for a bot no longer on
// real money is cancelled at its first look. Caller holds the lock.
void book_real_bid(Engine& engine, const PendingOrder& order, const kalshi::live::OrderResult& result,
                   const Moment& now);
// Books a real sale's known outcome: the STOP trade of what filled, or an attempt that did not
// fill. Caller holds the lock.
void book_real_sale(Engine& engine, const PendingOrder& order, const kalshi::live::OrderResult& result,
                    const Moment& now, const std::string& today);
// Any of the three, by the order's kind.
void book_real_order(Engine& engine, const PendingOrder& order, const kalshi::live::OrderResult& result,
                     const Moment& now, const std::string& today);
// A real order that never left, for why: its log line, and it counts as one refused (a buy as
// a bet of its window, a sale as an attempt). Caller holds the lock.
void book_unsent_order(Engine& engine, const PendingOrder& order, const std::string& why, const Moment& now);
