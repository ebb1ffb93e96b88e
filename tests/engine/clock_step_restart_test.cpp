// A state file as the program writes it, loaded at a start with the wall clock just on, an hour
// on, or an hour back. The waits saved in it were running when the program stopped; after the
// start each lasts at most its own length, and never less than what the wall clock leaves of
// it: a clock set back meanwhile must not hold a stop-loss sale or a bid's end for an hour, and
// one set on must not cut them short beyond what had really passed. Driven through the passes,
// the position is sold, the bid ends and the order is looked up when those waits say.
#include "common/files.h"
#include "engine/state_file.h"
#include "engine/trading_tick.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/support/two_clocks.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

// The time the file was written, on the wall clock.
constexpr double kSaved = 1800000000.0;

const std::string sold_ticker = "KXBTC15M-27JAN150600-00";
const std::string bid_ticker = "KXETH15M-27JAN150600-00";
const std::string order_ticker = "KXSOL15M-27JAN150600-00";

// data/bot_state.json as save_state writes it (keys in order, one-space indent), cut down to
// the one bot whose settings it says something of; the others load with their starter rules.
// A paper position under its stop, first seen there half a second before the save, one sale
// tried and the next due 1.5 s after it; a paper bid resting 60 s, placed 30 s before the save; a real buy whose
// reply was lost, sent 2 s before the save. Every market closes 3 hours after the save.
const char* const saved_state = R"json({
 "bids": [
  {
   "bot": "ETH-15m",
   "cancel_at": 1800000030.0,
   "close_ts": 1800010800.0,
   "count": 2,
   "hourly": false,
   "live": false,
   "order_id": "",
   "placed_at": 1799999970.0,
   "price": 0.88,
   "side": "yes",
   "ticker": "KXETH15M-27JAN150600-00",
   "withdrawn": false
  }
 ],
 "bots": {
  "BTC-15m": {
   "entries": {
    "KXBTC15M-27JAN150600-00": 1
   },
   "on": false,
   "rules": {
    "daily_loss": 10.0,
    "hi": 0.95,
    "lo": 0.85,
    "max_per_window": 1,
    "mom": false,
    "near3": false,
    "pay_hi": 0.0,
    "pct": 5.0,
    "stake": 2.0,
    "stake_pct": false,
    "stop_loss_on": true,
    "stop_loss_px": 0.7,
    "t0": 2.0,
    "t1": 8.0,
    "zmin": 1.5,
    "zsize": false
   },
   "use_preset": true,
   "was_live": false
  }
 },
 "hours": {
  "end": 1020,
  "on": false,
  "start": 540,
  "weekdays_only": false
 },
 "open": [
  {
   "bot": "BTC-15m",
   "close_ts": 1800010800.0,
   "count": 2,
   "fee": 0.02,
   "live": false,
   "opened": 1799999900.0,
   "order_id": "",
   "price": 0.9,
   "side": "yes",
   "stop_next": 1800000001.5,
   "stop_seen": 1799999999.5,
   "stop_tries": 1,
   "ticker": "KXBTC15M-27JAN150600-00"
  }
 ],
 "orders": [
  {
   "ask": 0.9,
   "bot": "SOL-15m",
   "client_order_id": "vlt-1799999998000-0",
   "close_ts": 1800010800.0,
   "count": 2,
   "hourly": false,
   "kind": "buy",
   "opened": 0.0,
   "price": 0.91,
   "px": 0.0,
   "rest_s": 0.0,
   "sent_at": 1799999998.0,
   "sent_at_exchange": 1799999998.0,
   "side": "yes",
   "stop_tries": 0,
   "ticker": "KXSOL15M-27JAN150600-00"
  }
 ],
 "paper_cash": 100.0,
 "share_results": false,
 "share_rules": false,
 "trades": [
  {
   "bot": "BTC-15m",
   "count": 2,
   "day": "2027-01-15",
   "fee": 0.02,
   "live": false,
   "pnl": 0.18,
   "price": 0.9,
   "result": "WIN",
   "side": "yes",
   "ticker": "KXBTC15M-27JAN150245-45",
   "ts": 1799999100.0
  }
 ]
})json";

// An order the exchange's list still lacks this long after its first look-up was never made.
constexpr double never_made_seconds = 30;

// Passes a quarter second apart, finer than the worker's, so that a sale or an end one pass
// early shows.
constexpr double step = 0.25;

struct RestartCase {
    const char* name;
    double wall_after_save;  // the wall clock at the start, seconds after the file's time
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

// Where a saved wait may end after the start, in seconds after it: what the wall clock leaves
// of it (never less than nothing) capped at its length, up to its length.
struct Bound {
    double least;
    double most;
};

Bound bound_after_start(double wall_end, const Moment& start, double length)
{
    double left = std::max(wall_end - start.wall, 0.0);
    return {std::min(left, length), length};
}

void expect_within(const char* wait, SteadyTime end, const Moment& start, Bound b)
{
    EXPECT_GE(end - start.steady, b.least) << wait << " ends sooner than the wall clock leaves of it";
    EXPECT_LE(end - start.steady, b.most) << wait << " lasts longer than its length";
}

// The pass k's reading of both clocks, k = 0 at the start.
Moment pass_after_start(const Moment& start, int k)
{
    return {start.wall + step * k, start.steady + step * k};
}

// The first pass whose steady time is at or after `end`.
int first_pass_at_or_after(SteadyTime end, const Moment& start)
{
    int k = 0;
    while (pass_after_start(start, k).steady < end)
        k++;
    return k;
}

struct Restart : RealMoneyFixture, ::testing::WithParamInterface<RestartCase> {
    Engine e;
    std::string saved_coinbase = coinbase_base_url;
    std::string saved_kraken = kraken_base_url;

    void SetUp() override
    {
        RealMoneyFixture::SetUp();
        // No bot is on, so no feed is asked; should one be, it meets the loopback fake.
        coinbase_base_url = kraken_base_url = http.url();
        // The sold position's market, its YES bid under the 70c stop.
        kalshi.markets.set_market(fake_market(sold_ticker, "KXBTC15M", kSaved + 10800, 0, 0.60, 0.62));
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", saved_state));
    }

    void TearDown() override
    {
        coinbase_base_url = saved_coinbase;
        kraken_base_url = saved_kraken;
    }

    size_t order_look_ups()
    {
        return kalshi_requests_to(kalshi.exchange, "/trade-api/v2/portfolio/orders").size();
    }
    size_t bid_looks() { return kalshi.markets.log.count(std::string(FakeKalshiMarkets::list_path) + "/trades"); }
};

}  // namespace

TEST_P(Restart, SavedWaitsGoOnAtMostTheirLengthAndNoLessThanTheWallClockLeaves)
{
    const Moment start{kSaved + GetParam().wall_after_save, SteadyTime{5000}};
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        load_state(e, start);
    }

    // Everything loads, and nothing is skipped.
    EXPECT_TRUE(e.log.empty()) << e.log.front();
    EXPECT_EQ(e.bots.size(), series_catalogue().size());
    EXPECT_EQ(engine_bot(e, "BTC-15m")->entries.at(sold_ticker), 1u);
    ASSERT_EQ(e.positions.size(), 1u);
    ASSERT_EQ(e.resting_bids.size(), 1u);
    ASSERT_EQ(e.pending_orders.size(), 1u);
    ASSERT_EQ(e.trades.size(), 1u);

    // Saved again at once, the records and stamps are those of the file: only the waits in
    // memory were derived.
    json file = json::parse(saved_state);
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        ASSERT_TRUE(save_state(e));
    }
    json again = json::parse(read_file("data/bot_state.json"));
    for (const char* key : {"open", "bids", "orders", "trades", "hours", "paper_cash", "share_results", "share_rules"})
        EXPECT_EQ(again[key], file[key]) << key;
    for (const auto& [name, bot] : file["bots"].items())
        EXPECT_EQ(again["bots"][name], bot) << name;

    // Each wait's end after the start.
    const Position p = e.positions[0];
    const RestingBid b = e.resting_bids[0];
    expect_within("the watch from its opening", p.watched_from, start,
                  bound_after_start(p.opened + stop_loss_watch_after_seconds, start, stop_loss_watch_after_seconds));
    expect_within("the second under its stop", p.stop_seen_steady + stop_loss_seen_seconds, start,
                  bound_after_start(p.stop_seen + stop_loss_seen_seconds, start, stop_loss_seen_seconds));
    expect_within("the wait for the next sale", p.stop_next_steady, start,
                  bound_after_start(p.stop_next, start, stop_loss_retry_seconds));
    expect_within("the bid's rest", b.rest_end, start, bound_after_start(b.cancel_at, start, b.cancel_at - b.placed_at));
    expect_within("the bid's next look", b.checked_at + bid_look_seconds, start,
                  bound_after_start(b.placed_at + bid_look_seconds, start, bid_look_seconds));

    // The passes after the start, until the position is sold, the bid has ended and the order's
    // look-ups have found it never made.
    SteadyTime sale_allowed = std::max({p.watched_from, p.stop_seen_steady + stop_loss_seen_seconds, p.stop_next_steady});
    e.client = client;
    int sold = -1, bid_ended = -1, bid_looked = -1, order_ended = -1;
    size_t look_ups_before = order_look_ups();
    size_t looks_before = bid_looks();
    for (int k = 0; k * step <= 90 && (sold < 0 || bid_ended < 0 || order_ended < 0); k++) {
        trading_tick(e, pass_after_start(start, k));
        if (k == 0) {
            EXPECT_GT(order_look_ups(), look_ups_before) << "the saved order is not looked up at once";
        }
        std::lock_guard<std::mutex> lock(e.mutex);
        if (sold < 0 && std::none_of(e.positions.begin(), e.positions.end(),
                                     [](const Position& q) { return q.ticker == sold_ticker; }))
            sold = k;
        if (bid_looked < 0 && bid_looks() > looks_before)
            bid_looked = k;
        if (bid_ended < 0 && e.resting_bids.empty())
            bid_ended = k;
        if (order_ended < 0 && e.pending_orders.empty())
            order_ended = k;
    }

    // Sold at the first pass its three waits allow, and by no more than the longest of them.
    EXPECT_EQ(sold, first_pass_at_or_after(sale_allowed, start));
    EXPECT_LE(sold * step, stop_loss_retry_seconds + step);
    ASSERT_EQ(e.trades.size(), 2u);
    EXPECT_EQ(e.trades[1].result, "STOP");
    EXPECT_EQ(e.trades[1].ticker, sold_ticker);
    // Looked at when its look is due, and ended unfilled at the first pass of its rest's end.
    EXPECT_EQ(bid_looked, first_pass_at_or_after(b.checked_at + bid_look_seconds, start));
    EXPECT_EQ(bid_ended, first_pass_at_or_after(b.rest_end, start));
    EXPECT_LE(bid_ended * step, b.cancel_at - b.placed_at + step);
    EXPECT_TRUE(e.positions.empty()) << "the bid filled";
    // The order's first look-up is the start's, and its wait for the list counts whole from it.
    EXPECT_EQ(order_ended, first_pass_at_or_after(start.steady + never_made_seconds, start));
}

INSTANTIATE_TEST_SUITE_P(ClockStep, Restart,
                         ::testing::Values(RestartCase{"just_restarted", 0.25}, RestartCase{"an_hour_later", 3600},
                                           RestartCase{"clock_an_hour_back", -3600}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });
