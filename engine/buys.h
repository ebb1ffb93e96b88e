// Carrying out the pass's queued buys.
#pragma once
#include "engine/trading_tick.h"

#include <string>
#include <vector>

// Fills every paper buy of the queue at once at one cent over the ask (at most 0.99), with
// the exchange's fee, and records the position. Real buys need the exchange client and are
// not placed here.
void execute_buys(Engine& engine, double now, const std::vector<QueuedBuy>& buys);

// Books one bet of a window: its first side (kept when already set), the bot's entry count
// and the window's last buy time. Caller holds Engine::mutex.
void record_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, const std::string& side,
                       bool hourly, double now);
