// One pass of the trading engine and the records its phases hand each other.
#pragma once
#include "common/trading_hours.h"
#include "engine/engine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A buy queued by the user-rules entry test and carried out by execute_buys in the same pass.
struct QueuedBuy {
    std::string bot;        // display name
    std::string ticker;
    std::string side;       // "yes" or "no"
    double ask = 0;         // ask of that side when tested, dollars
    double close_ts = 0;    // market close
    int32_t count = 0;      // at least 1
    bool live = false;      // false also when the daily stop moved a real bet to paper
    bool hourly = false;
    double limit = 0;       // highest price a real order may pay; the ask on paper
};

// A Dev-rules bid queued by its entry test and placed in the same pass.
struct QueuedBid {
    std::string bot;
    std::string ticker;
    std::string side;
    double price = 0;       // bid per contract, dollars
    double close_ts = 0;
    int32_t count = 0;
    bool live = false;
    bool hourly = false;
    double rest_s = 0;      // seconds before the bid is cancelled
};

// What one pass carries from phase to phase; nothing of it outlives the pass.
struct TickPass {
    double now = 0;                // the pass's one clock read: every test and stamp uses it
    std::string today;             // the pass's one local date
    std::vector<Bot> bots;         // copy of Engine::bots taken at the start
    std::shared_ptr<kalshi::live::LiveClient> client;  // copy; null = paper only
    // Copied at the start of the evaluation.
    double paper_cash = 0;
    double real_cash = -1.0;
    TradingHours hours;
    bool in_hours = true;
    int discoveries = 0;           // market requests made in this pass (0 or 1)
    std::vector<BotStatus> statuses;  // one per bot, in evaluation order
    std::vector<QueuedBuy> buys;
    std::vector<QueuedBid> bids;   // filled only by the Dev-rules entry test
};

// One pass over all bots. A reply of the wrong shape, or a library's error, fails only the
// item it concerns; the rest of the pass runs.
void trading_tick(Engine& engine);

// Copies the bots and the client under the lock.
void snapshot_bots(Engine& engine, TickPass& pass);

// Key of a market window: the ticker for a 15-minute series, the ticker up to its last "-"
// for an hourly one (all strikes of one hour share a window).
std::string window_key(const std::string& ticker, bool hourly);

// A client order id: prefix, "-", the pass's time in milliseconds plus the order's place among
// the pass's orders of that kind (0 for the first), "-", number. The exchange refuses an id it
// has seen, so two orders of one pass must not share one.
std::string client_order_id(const char* prefix, double now, int order_in_pass, int number);

// The engine bot with that display name, or null. Caller holds Engine::mutex.
Bot* engine_bot(Engine& engine, const std::string& name);

// Moves the real-cash estimate by delta (a fill, a sale, a payout). A balance not read yet
// (negative) stays unknown: only a balance read sets it. Caller holds Engine::mutex.
void add_real_cash(Engine& engine, double delta);
