// A bet's keys and bookkeeping, shared by the phases that place and fill bets: the window a bet
// counts in, the id of a real order, the window's counts, the real fills kept for the report
// to the maker's server, and a bid's rest end.
#pragma once
#include "engine/engine.h"

#include <string>

// Key of a market window: the ticker for a 15-minute series, the ticker up to its last "-"
// for an hourly one (all strikes of one hour share a window).
std::string window_key(const std::string& ticker, bool hourly);

// A client order id: prefix, "-", the pass's time in milliseconds plus the order's place among
// the pass's orders of that kind (0 for the first), "-", number. The exchange refuses an id it
// has seen, so two orders of one pass must not share one.
std::string client_order_id(const char* prefix, double now, int order_in_pass, int number);

// Books one bet of a window, made at `at`: its first side (kept when already set), the bot's
// entry count and the window's last buy time. Caller holds Engine::mutex.
void record_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, const std::string& side,
                       bool hourly, SteadyTime at);
// The entry count and last buy time only, for an order that did not fill. Caller holds the lock.
void count_window_bet(Engine& engine, const std::string& bot, const std::string& ticker, bool hourly, SteadyTime at);

// Stamps a new position as opened at `at`, and the stop-loss monitor's watch from a second on.
void stamp_opened(Position& position, const Moment& at);
// Puts a position's next stop-loss sale attempt stop_loss_retry_seconds after `at`.
void put_off_next_sale(Position& position, const Moment& at);
// Stamps a new bid as placed at `at`, resting rest_s seconds, and looked at then.
void stamp_bid_placed(RestingBid& bid, const Moment& at, double rest_s);

// Called with Engine::mutex held, right after a new position was appended to Engine::positions.
// While results sharing is on, a real fill (at least one contract, with its ticker) waits in
// Engine::live_fills_to_report; the worker hands it to the maker's server right after the pass.
void keep_for_live_fill_report(Engine& engine, const Position& position);

// Cuts a bid's rest short, so that its next look cancels it at the exchange and books what
// filled: the bid is marked withdrawn and its rest ends now. Its saved cancel_at comes to now,
// never before it was placed (the wall clock may have stepped back since), as a saved bid
// ending before its placing is taken for a damaged one. Caller holds the lock.
void end_bid_rest(RestingBid& bid, const Moment& now);
