// The user-rules entry test: whether a bot buys its chosen market now, and how many.
#pragma once
#include "engine/tick_pass.h"

#include <cstdint>
#include <string>

// Tests the bot's rules in order, writes the first reason that stops the bet as t's status
// text, or sizes the bet and queues it. May set t.daily_stop_hit (further bets of the day go
// on paper). close_ts and minutes_left are those of the chosen market.
void user_rules_entry(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus& t,
                      const MarketChoice& choice, double close_ts, double minutes_left);

// Whether the bot's first bet of the window was on the other side. Takes the lock.
bool side_flipped(Engine& engine, const std::string& bot, const std::string& window, const std::string& side);

// Whole contracts that available dollars buy at divisor each; a quotient a hair under a whole
// number (floating-point noise) still counts as that number.
int32_t contracts_for(double available, double divisor);

// Whether the day's real-money result has reached the daily loss stop.
bool daily_stop_reached(double today_real_pnl, double daily_loss);

// Whether the bot's bet goes on real money: a live bot's bets go on paper once its real-money
// result of pass.today has reached the rules' daily loss stop, which sets t.daily_stop_hit.
// Takes the lock.
bool bet_goes_live(Engine& engine, const TickPass& pass, const Bot& bot, const Rules& view, BotStatus& t);

// The dollars one bet stakes out of cash: the rules' percentage of it, or their fixed stake.
double stake_of(const Rules& view, double cash);
