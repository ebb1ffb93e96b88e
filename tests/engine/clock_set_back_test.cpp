// Real money after the machine's clock is set back (NTP stepping a clock that ran fast, a laptop
// resumed with a wrong one, the user): every stamp of the passes before the step lies ahead of
// the clock. A stop-loss sale, an order's look-up or the cancel of a bid still waits no longer
// than its own length counted from the first pass after the step, and never less than with the
// clock unchanged; the books equal the exchange's and no order is made twice.
#include "common/clock.h"
#include "engine/pending_orders.h"
#include "engine/resting_bids.h"
#include "engine/stop_loss.h"
#include "tests/engine/real_money_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

const std::string ticker = "KXBTC15M-27JAN150805-05";

struct ClockSetBack : RealMoneyFixture {
    std::unique_ptr<Engine> e;

    // A fresh engine with BTC-15m on real money (stop-loss at 70c); an exchange with 50.00 in
    // the trading pot whose book (and public quote) bids 68c and offers 71c: under the stop.
    void fresh()
    {
        e = fresh_real_money_engine();
        kalshi.markets.log.clear_replies();
        kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", now_seconds() + 600, 100000, 0, 0));
        kalshi.set_book(ticker, {{68, 10}}, {{71, 10}});
    }

    void hold(bool live, double opened) { hold_two_yes(*e, ticker, live, opened); }

    // The watching phases of one pass at `now`, in the pass's order.
    void pass(double now)
    {
        check_pending_orders(*e, now, client, today_date());
        check_resting_bids(*e, now, client, today_date());
        check_stop_losses(*e, now, client, today_date());
    }

    bool sold() const { return e->trades.size() == 1 && e->trades[0].result == "STOP" && e->positions.empty(); }
};

// before(j): the time of the j-th pass before the step, counted back from it (j = 1: the last).
using Before = std::function<double(int)>;

struct Row {
    const char* name;
    bool live;
    double own_wait;         // what it waits for at most, counted from the first pass after the step
    std::function<void(ClockSetBack&, const Before&)> set_up;  // the passes before the step
    std::function<bool(ClockSetBack&)> done;
    size_t orders_made;      // on the exchange, in all
    double cost_before = 2 * 0.90 + 0.02;  // what the position held before cost
};

// A position seen under its stop at the pass before the step.
void seen_under_stop(ClockSetBack& f, const Before& before, bool live)
{
    f.hold(live, before(20));
    f.pass(before(1));
}

const Row rows[] = {
    {"paper: first seen under its stop before the step", false, 1,
     [](ClockSetBack& f, const Before& before) { seen_under_stop(f, before, false); },
     [](ClockSetBack& f) { return f.sold(); }, 0},
    {"real: first seen under its stop before the step", true, 1,
     [](ClockSetBack& f, const Before& before) { seen_under_stop(f, before, true); },
     [](ClockSetBack& f) { return f.sold(); }, 1},
    {"real: a sale that did not fill before the step, tried again", true, stop_loss_retry_seconds,
     [](ClockSetBack& f, const Before& before) {
         f.hold(true, before(20));
         f.pass(before(2));
         set_book(f.kalshi.exchange, ticker, {{60, 10}}, {{71, 10}});  // nobody takes it at 65c
         f.pass(before(1));
         ASSERT_EQ(f.e->positions.at(0).stop_tries, 1);
         set_book(f.kalshi.exchange, ticker, {{68, 10}}, {{71, 10}});
     },
     [](ClockSetBack& f) { return f.sold(); }, 2},
    {"paper: bought at the pass before the step", false, 2 * stop_loss_watch_after_seconds,
     [](ClockSetBack& f, const Before& before) {
         f.hold(false, before(1));
         f.pass(before(1));
     },
     [](ClockSetBack& f) { return f.sold(); }, 0},
    {"real: bought at the pass before the step", true, 2 * stop_loss_watch_after_seconds,
     [](ClockSetBack& f, const Before& before) {
         f.hold(true, before(1));
         f.pass(before(1));
     },
     [](ClockSetBack& f) { return f.sold(); }, 1},
    {"real: its quote answered 429 before the step (5 s back-off)", true, 5,
     [](ClockSetBack& f, const Before& before) {
         f.hold(true, before(20));
         f.pass(before(2));
         f.kalshi.markets.log.add_reply(FakeKalshiMarkets::market_path(ticker), 429, "{}", 1);
         f.pass(before(1));
         ASSERT_EQ(f.e->rate_limited_until, before(1) + 5);
     },
     [](ClockSetBack& f) { return f.sold(); }, 1},
    {"real: its sale's reply lost before the step, looked up", true, 5,
     [](ClockSetBack& f, const Before& before) {
         f.hold(true, before(20));
         f.pass(before(2));
         f.lose_next_reply(FakeReplyLoss::gateway_page);
         f.pass(before(1));
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
     },
     [](ClockSetBack& f) { return f.sold() && f.e->pending_orders.empty(); }, 1},
    // The exchange lists no such order at the first look-up; 30 s after it the sale counts as
    // never made, and 2 s on it is sent again.
    {"real: its sale never made, first looked up before the step", true, 30 + stop_loss_retry_seconds,
     [](ClockSetBack& f, const Before& before) {
         f.hold(true, before(20));
         f.pass(before(4));
         f.lose_next_reply(FakeReplyLoss::lost_before_made);
         f.pass(before(3));
         f.pass(before(2));
         f.pass(before(1));
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
         ASSERT_EQ(f.e->pending_orders[0].first_look_at, before(1));
     },
     [](ClockSetBack& f) { return f.sold(); }, 1},
    // A bid of 4 whose reply was lost; one contract fills, and the bot is taken off real money.
    // Its look-up finds it, and it is cancelled at once.
    {"real: a lost bid of a bot then taken off real money", true, 5,
     [](ClockSetBack& f, const Before& before) {
         f.kalshi.set_book(ticker, {{45, 10}}, {{90, 10}});
         f.lose_next_reply(FakeReplyLoss::gateway_page);
         place_bids(*f.e, before(1), f.client, {real_bid_of(ticker, 4, 0.50)});
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
         std::string id;
         f.with_exchange([&](FakeKalshiExchange& k) { id = k.orders.begin()->first; });
         ASSERT_TRUE(fill_resting_order(f.kalshi.exchange, id, 1));
         ASSERT_EQ(f.e->set_real_money("BTC-15m", false), "");
     },
     [](ClockSetBack& f) {
         bool canceled = false;
         f.with_exchange([&](FakeKalshiExchange& k) { canceled = k.orders.begin()->second["status"] == "canceled"; });
         return canceled && f.e->pending_orders.empty() && f.e->resting_bids.empty() && f.e->positions.size() == 1;
     },
     1, 0},
};

}  // namespace

TEST_F(ClockSetBack, NoStopLossLookUpOrCancelWaitsOutTheStep)
{
    const double pass_seconds = 3;   // as the worker runs them
    const double a_few_passes = 2 * pass_seconds;
    for (const Row& row : rows) {
        double unchanged_took = -1;
        for (double set_back : {0.0, 120.0}) {
            SCOPED_TRACE(std::string(row.name) + (set_back > 0 ? ", clock set back 120 s" : ", clock unchanged"));
            fresh();
            double t = now_seconds();  // the first pass after the step
            Before before = [&](int j) { return t + set_back - pass_seconds * j; };
            double cash_before = exchange_cash();
            row.set_up(*this, before);
            if (HasFatalFailure())
                return;

            double took = -1;
            for (int k = 0; k <= 60 && took < 0; k++) {
                pass(t + pass_seconds * k);
                if (row.done(*this))
                    took = pass_seconds * k;
            }
            ASSERT_GE(took, 0) << "not done 180 s after the step";
            EXPECT_LE(took, row.own_wait + a_few_passes);
            if (set_back == 0)
                unchanged_took = took;
            else
                EXPECT_GE(took, unchanged_took) << "a clock set back shortened the wait";

            if (row.live)
                expect_books_match_exchange(*e, kalshi.exchange, cash_before, row.cost_before);
            std::set<std::string> ids;
            for (const nlohmann::json& body : order_bodies())
                EXPECT_TRUE(ids.insert(body.value("client_order_id", "")).second) << body.dump();
            with_exchange([&](FakeKalshiExchange& k) { EXPECT_EQ(k.orders.size(), row.orders_made); });
        }
    }
}
