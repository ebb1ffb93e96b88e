// Real orders whose outcome is not booked yet: each is recorded and saved before it is sent,
// and one whose reply was lost (no reply, a time-out, a gateway's error page) is looked up on
// the exchange by its client order id until its outcome is known. Booking an outcome and
// ending its record happen under one hold of the lock, so no save holds one without the other.
#pragma once
#include "engine/engine.h"

#include <memory>
#include <string>
#include <vector>

namespace kalshi::live {
struct LiveClient;
struct OrderRequest;
struct OrderResult;
}  // namespace kalshi::live

// The record of an order about to be sent: the bot, its kind ("buy", "bid" or "sale"), the
// request's ticker, side, count and client order id, price (the side's limit as the request
// carries it, whole cents in dollars) and the pass's time, on both clocks. The caller adds
// what its kind's booking needs.
PendingOrder order_record(const char* kind, const std::string& bot, const kalshi::live::OrderRequest& req,
                          double price, const Moment& now);

// Records the order (saving the state at once, with its send on the exchange's clock), sends
// it and books what the reply tells, by the order's kind: done and refused are booked as its
// sender always did; unknown keeps the record for check_pending_orders, with one log line. An
// order whose record could not be saved is not sent: it counts as refused, its log line saying
// why. now: the pass's time. Takes the lock itself; never holds it during the send.
void send_recorded_order(Engine& engine, kalshi::live::LiveClient& client, const kalshi::live::OrderRequest& req,
                         const PendingOrder& order, const Moment& now, const std::string& today);

// Looks up each recorded order that is due (5, 10, 20, 40 s after the send or the last
// look-up that got no answer, then every 60 s): found, it is booked as its reply would have
// been; an answered list without it, asked 30 s or more after the order's first look-up (which
// comes after the send), means it was never made (one log line). Without a client the records
// wait for one.
void check_pending_orders(Engine& engine, const Moment& now, const std::shared_ptr<kalshi::live::LiveClient>& client,
                          const std::string& today);

// Seconds between looks at an order (a lost reply's record, a real bid) that the exchange left
// without an answer n (>= 1) times in a row: 5, 10, 20, 40, then 60.
double unanswered_pace(int32_t n);

// The bot's recorded order in that market window, or null. Caller holds the lock (or owns the list).
const PendingOrder* pending_order_in_window(const std::vector<PendingOrder>& orders, const std::string& bot,
                                            const std::string& window, bool hourly);
// Whether the bot has a recorded order on the ticker. Caller holds the lock.
bool has_pending_order_on(const Engine& engine, const std::string& bot, const std::string& ticker);
// Whether a recorded sale sells this position. Caller holds the lock.
bool has_pending_sale_of(const Engine& engine, const Position& position);

// What a bot's tile says while one of its orders awaits the exchange's word.
std::string pending_order_status(const PendingOrder& order);
