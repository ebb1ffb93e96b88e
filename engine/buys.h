// Carrying out the pass's queued buys.
#pragma once
#include "engine/tick_pass.h"

#include <memory>
#include <string>
#include <vector>

namespace kalshi::live {
struct LiveClient;
}  // namespace kalshi::live

// Carries out the queue in order. A paper buy fills at once at one cent over the ask (at
// most 0.99) with the exchange's fee. A real buy tops up the trading pot when it is short,
// then sends an immediate-or-cancel limit order through the pass's client (dropped without a
// trace when there is none), recorded first (pending_orders.h); a fill becomes a position paid
// from the real cash, and an order that did not fill still counts as a bet of its window. A buy that fails with an exception
// is skipped (logged once; a real one counts as a bet of its window too) and the others go
// ahead. Never holds the lock during a request or a wait.
void execute_buys(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                  const std::vector<QueuedBuy>& buys);

