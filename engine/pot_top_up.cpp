#include "engine/pot_top_up.h"

#include "common/json_number.h"
#include "engine/engine.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

TopUpPlan plan_top_up(const kalshi::live::BalanceResult& balance, double need)
{
    TopUpPlan plan;
    if (!balance.ok || balance.pot_index < 0 || balance.pots.empty())
        return plan;
    // Amounts outside 0..max_dollars would overflow the whole units below.
    if (!finite_in(need, 0, max_dollars) || !finite_in(balance.pot_balance, 0, max_dollars))
        return plan;
    // Whole ten-thousandths of a dollar, the unit transfers count in: a shortfall worked out
    // in doubles lands a hair over a whole cent (1.82 - 1.00 + 0.05 gives 87.00000000000001
    // cents) and rounding up would then move a cent too much.
    int64_t need_units = std::llround(need * 10000);
    int64_t pot_units = std::llround(balance.pot_balance * 10000);
    if (need_units <= pot_units)
        return plan;

    // The fullest other pot; the first of equal ones.
    int32_t source = -1;
    double best = 0.0;
    for (const auto& [index, dollars] : balance.pots) {
        if (index == balance.pot_index || !finite_in(dollars, 0, max_dollars))
            continue;
        if (dollars > best) {
            best = dollars;
            source = index;
        }
    }
    int64_t source_units = std::llround(best * 10000);
    if (source < 0 || source_units < 100)
        return plan;

    int64_t shortfall = need_units - pot_units + 500;
    int64_t amount = (shortfall + 99) / 100 * 100;  // up to a whole cent
    plan.source = source;
    plan.destination = balance.pot_index;
    plan.dollars = (double)std::min(amount, source_units) / 10000.0;
    return plan;
}

bool top_up_trading_pot(Engine& engine, kalshi::live::LiveClient& client, double need, bool log)
{
    kalshi::live::BalanceResult balance = client.get_balance();
    if (balance.ok && balance.pot_unusable)
        return false;
    TopUpPlan plan = plan_top_up(balance, need);
    if (plan.source < 0)
        return true;
    std::string error;
    bool moved = client.transfer_between_pots(plan.source, plan.destination, plan.dollars, error);
    if (log) {
        char text[200];
        if (moved)
            snprintf(text, sizeof text,
                     "Moved $%.2f between your Kalshi pots so this order can be paid (the money stays in your "
                     "Kalshi account).",
                     plan.dollars);
        else
            snprintf(text, sizeof text, "Couldn't move cash between your Kalshi pots (%s).",
                     error.substr(0, 100).c_str());
        std::lock_guard<std::mutex> lock(engine.mutex);
        log_line(engine, text);
    }
    // The exchange books a transfer a moment after it accepts it.
    if (moved)
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return true;
}
