// The Rules page: a working copy of one bot's rules edited with sliders, check boxes and money
// steppers, saved to that bot or to every bot of its kind, the Dev-rules switch, and the 7-day
// test of the copy.
#pragma once
#include "engine/engine.h"

#include <string>
#include <vector>

// Page state. Main thread only.
extern int rules_bot_index;  // snapshot index of the bot being edited
extern bool rules_loaded;    // cleared: the next draw copies the bot's saved rules into the draft
extern Rules rules_draft;    // the working copy; only the Save buttons hand it to the engine

// [SECTION] Texts and values (draw nothing)
// "BTC-15m 15-minute", "BTC-1h hourly".
std::string rules_bot_label(const BotStatus& bot);
// A price slider's cents as dollars: whole cents, halves away from zero.
double price_from_cents(float cents);
// Where the pay-up slider stands: pay_hi when set above hi, else hi, in cents.
float pay_up_cents(const Rules& rules);
// "3-1 (75%)".
std::string won_lost_text(int wins, int losses, int bets);
// "+4.2%": profit per dollar staked; +0.0% when nothing was staked.
std::string return_per_dollar_text(double pnl, double staked);
// Every day's label and result, one after the other.
std::string days_text(const std::vector<DayPnl>& days);
// The line on bets missed at the pay-up limit; empty when none were.
std::string missed_bets_text(int skipped);

void rules_tab();
