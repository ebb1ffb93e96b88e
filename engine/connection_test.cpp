// The connection test: asks the exchange for the balance on the caller's (detached) thread and
// writes the outcome into the key status text.
#include "common/clock.h"
#include "engine/engine.h"
#include "exchange/live_client.h"

#include <cstdio>

void Engine::test_connection()
{
    std::shared_ptr<kalshi::live::LiveClient> c;
    {
        std::lock_guard<std::mutex> lock(mutex);
        c = client;  // our own copy: a key reload meanwhile cannot free it under us
        if (c)
            key_status = "Checking with Kalshi...";
    }
    if (!c) {
        std::lock_guard<std::mutex> lock(mutex);
        if (key_status.empty())
            key_status = "Save your Key ID and key file first.";
        return;
    }

    kalshi::live::BalanceResult b = c->get_balance();

    std::lock_guard<std::mutex> lock(mutex);
    if (!b.ok) {
        key_status = "Kalshi said no: " + b.error.substr(0, 200);
        return;
    }
    real_cash = b.total;
    last_balance_time = steady_now();
    char text[512];
    if (b.pot_index >= 0 && b.total - b.pot_balance > 0.009)
        std::snprintf(text, sizeof text,
                      "Connected. Kalshi cash $%.2f ($%.2f of it is in the pot these markets trade on).", b.total,
                      b.pot_balance);
    else
        std::snprintf(text, 220,
                      "Connected. Kalshi cash $%.2f. Money you just deposited counts once the deposit clears; "
                      "if a sum looks wrong, check kalshi.com.",
                      b.total);
    key_status = text;
}
