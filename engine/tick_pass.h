// The records the phases of one pass hand each other: the evaluation's market choice, queued
// orders and watched positions, and the pass itself. Nothing of them outlives the pass.
#pragma once
#include "common/clock.h"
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

// A copy of a position the stop-loss monitor watches; every write looks the position up
// again, since the lock is let go between collecting and booking.
struct StopCandidate {
    size_t index = 0;            // place in Engine::positions when collected
    std::string bot;
    std::string ticker;
    std::string side;
    std::string order_id;
    int32_t count = 0;
    double price = 0;
    double fee = 0;
    double opened = 0;
    double close_ts = 0;
    double px = 0.7;             // the stop-loss price
    bool live = false;
    int32_t stop_tries = 0;
    double stop_seen = 0;          // 0 while not seen under the stop
    SteadyTime stop_seen_steady;
    SteadyTime stop_next_steady;
};

// The market and side that the evaluation chose for a bot, handed to its entry test.
struct MarketChoice {
    bool found = false;
    std::string ticker;
    std::string side;       // "yes" or "no"
    double strike = 0;
    double z = 0;           // signed safety: positive favours "yes"
    double ask = 0;         // ask of the side
    double bid = -1.0;      // bid of the side; -1 when the reply had none
    double last = -1.0;     // last YES trade price
};

// What one pass carries from phase to phase; nothing of it outlives the pass.
struct TickPass {
    // The pass's one reading of the clocks: the wall clock for every date and stamp (closes,
    // trades, saved times, order ids), the steady clock for every wait.
    Moment now;
    std::string today;             // the pass's one local date
    std::vector<Bot> bots;         // copy of Engine::bots taken at the start
    std::shared_ptr<kalshi::live::LiveClient> client;  // copy; null = paper only
    std::vector<PendingOrder> pending;  // copy: no bot sends an order where one of its own awaits the exchange's word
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
