// What the tests of the running engine worker share: Coinbase and Kraken fakes serving BTC,
// waits on the engine, and readers of its log and saved state.
#pragma once
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/price_feeds.h"
#include "engine/settlement.h"
#include "tests/support/fake_coinbase.h"
#include "tests/support/fake_kraken.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The price feeds pointed at loopback fakes, with BTC at 100000: one-minute closes
// alternating 100000 and 100100 give a volatility of about 0.001, so a strike at 99000 lies
// about 10 volatilities below.
struct BtcFeeds {
    FakeCoinbase coinbase;
    FakeKraken kraken;

    BtcFeeds()
    {
        coinbase_base_url = coinbase.url();
        kraken_base_url = kraken.url();
        kraken_ticker_times.clear();
        coinbase.set_price("BTC-USD", 100000);
        std::vector<CoinbaseCandle> candles;
        int64_t minute = (int64_t)now_seconds() / 60 * 60;
        for (int i = 0; i < 70; i++) {
            double close = i % 2 ? 100100 : 100000;
            candles.push_back({minute - 60 * i, close, close});
        }
        coinbase.set_candles("BTC-USD", candles);
    }
};

// Settlement asks for a result 2 s after the close instead of 30 s while a test runs, so a
// test that settles through the worker waits seconds, not half a minute.
struct ShortSettlementDelay {
    double saved = settlement_delay;
    ShortSettlementDelay() { settlement_delay = 2; }
    ~ShortSettlementDelay() { settlement_delay = saved; }
};

// Polls the engine under its lock until `done` holds; false once `seconds` have passed.
inline bool wait_until(Engine& e, const std::function<bool()>& done, double seconds = 100)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            if (done())
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Whether the activity log holds this line after its "HH:MM:SS " stamp (under the engine lock).
inline bool logged(const Engine& e, const std::string& text)
{
    return std::any_of(e.log.begin(), e.log.end(), [&](const std::string& l) { return l.substr(9) == text; });
}

// The one trade in data/bot_state.json, which holds no open position any more.
inline nlohmann::json saved_trade()
{
    nlohmann::json saved = nlohmann::json::parse(read_file("data/bot_state.json"));
    EXPECT_EQ(saved["trades"].size(), 1u);
    EXPECT_TRUE(saved["open"].empty());
    return saved["trades"].empty() ? nlohmann::json() : saved["trades"].back();
}

// How a bought window settles: the market's result, the word the trade is booked under, and
// the pnl and cash after it.
struct SettleOutcome {
    const char* result;
    const char* word;
    double pnl;
    double cash;
};

inline void PrintTo(const SettleOutcome& o, std::ostream* os)
{
    *os << o.result;
}

// Names each case by its word ("WIN", "LOSS").
inline std::string settle_case_name(const ::testing::TestParamInfo<SettleOutcome>& info)
{
    return info.param.word;
}
