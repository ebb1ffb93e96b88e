// Moving cash into the trading pot before a real order when that pot cannot pay for it.
#pragma once
#include <cstdint>

struct Engine;
namespace kalshi::live {
struct BalanceResult;
struct LiveClient;
}  // namespace kalshi::live

// One transfer between pots; source -1 means nothing is to move.
struct TopUpPlan {
    int32_t source = -1;
    int32_t destination = -1;
    double dollars = 0;
};

// The transfer that lets the trading pot pay `need` dollars: from the fullest other pot, the
// shortfall plus 5 cents rounded up to a whole cent, at most what that pot holds. Nothing
// when the balance was not read, the trading pot is unknown or already holds enough, or no
// other pot holds a cent. Pot balances and needs that are not finite amounts from 0 to
// max_dollars never take part (the trading pot's makes the plan nothing).
TopUpPlan plan_top_up(const kalshi::live::BalanceResult& balance, double need);

// Reads the balance and makes the planned transfer, then waits 1.5 s for the exchange to
// book it. With `log`, the move or its failure goes to the activity log. Returns false, with
// nothing moved, only when the balance read says the trading pot's balance is unusable
// (BalanceResult::pot_unusable): the caller then places no order. Otherwise the caller places
// its order next, whatever happened here. Never holds the engine lock during a request or the
// wait.
bool top_up_trading_pot(Engine& engine, kalshi::live::LiveClient& client, double need, bool log);
