// Real money while the machine's wall clock is stepped (NTP, a resumed laptop, the user): set
// back, set forward, or set back and put right a few seconds later. Every wait within a run
// counts real time, so each ends no sooner than its own length after it began and no later than
// one pass after that, at the same pass whatever the wall clock did; the books equal the
// exchange's and no order is sent twice.
#include "common/clock.h"
#include "engine/buys.h"
#include "engine/pending_orders.h"
#include "engine/resting_bids.h"
#include "engine/stop_loss.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/support/two_clocks.h"

#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

const std::string ticker = "KXBTC15M-27JAN150805-05";

struct ClockStep : RealMoneyFixture {
    std::unique_ptr<Engine> e;
    Moment first;  // pass 0, where each row's wait begins
    const WallCourse* course = &wall_courses[0];
    std::map<std::string, double> unlisted;  // order id -> when it was made: not listed yet

    // A fresh engine with BTC-15m on real money (stop-loss at 70c); an exchange with 50.00 in
    // the trading pot whose book (and public quote) bids 68c and offers 71c: under the stop.
    void fresh(const WallCourse& c)
    {
        e = fresh_real_money_engine();
        kalshi.markets.log.clear_replies();
        kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", now_seconds() + 600, 100000, 0, 0));
        kalshi.set_book(ticker, {{68, 10}}, {{71, 10}});
        course = &c;
        unlisted.clear();
        first = moment_now_whole_steady();
    }

    // Pass k's reading of both clocks; k < 0 lies before the wait, with the clock unchanged.
    Moment at_pass(int k) const { return pass_moment(first, *course, k); }

    // 2 YES held since 20 s before pass 0.
    Position& hold(bool live) { return hold_two_yes(*e, ticker, live, at_pass(-7)); }

    // The watching phases of pass k, in the pass's order.
    void watch(int k)
    {
        Moment now = at_pass(k);
        check_pending_orders(*e, now, client, today_date());
        check_resting_bids(*e, now, client, today_date());
        check_stop_losses(*e, now, client, today_date());
    }

    // BTC-15m judged at pass k, and what it queued carried out.
    void bet(int k)
    {
        TickPass p = yes_at_90c_entry(*e, ticker, at_pass(k));
        execute_buys(*e, p.now, client, p.buys);
    }

    bool sold() const { return e->trades.size() == 1 && e->trades[0].result == "STOP" && e->positions.empty(); }

    size_t orders_on_exchange()
    {
        size_t n = 0;
        with_exchange([&](FakeKalshiExchange& k) { n = k.orders.size(); });
        return n;
    }
};

struct Row {
    const char* name;
    bool live;
    double earliest;  // its waits' own lengths: real seconds after pass 0
    double latest;    // and no more than a pass after each of them
    std::function<void(ClockStep&)> set_up;             // begins the wait at pass 0
    std::function<void(ClockStep&, int k)> pass;        // pass k (1, 2, ...); null: the watching phases
    std::function<bool(ClockStep&)> done;
    size_t orders_made;                                 // on the exchange, in all
    double cost_before = 2 * 0.90 + 0.02;               // what the position held before cost
};

// A position seen under its stop at pass 0.
void seen_at_first_pass(ClockStep& f, bool live)
{
    f.hold(live);
    f.watch(0);
    ASSERT_GT(f.e->positions.at(0).stop_seen, 0);
}

// A position seen under its stop before pass 0, so that pass 0 sells it.
void seen_before(ClockStep& f)
{
    f.hold(true);
    f.watch(-1);
}

const Row rows[] = {
    {"paper: first seen under its stop", false, stop_loss_seen_seconds, stop_loss_seen_seconds + pass_seconds,
     [](ClockStep& f) { seen_at_first_pass(f, false); }, nullptr, [](ClockStep& f) { return f.sold(); }, 0},
    {"real: first seen under its stop", true, stop_loss_seen_seconds, stop_loss_seen_seconds + pass_seconds,
     [](ClockStep& f) { seen_at_first_pass(f, true); }, nullptr, [](ClockStep& f) { return f.sold(); }, 1},
    {"real: a sale that did not fill, tried again", true, stop_loss_retry_seconds,
     stop_loss_retry_seconds + pass_seconds,
     [](ClockStep& f) {
         seen_before(f);
         set_book(f.kalshi.exchange, ticker, {{60, 10}}, {{71, 10}});  // nobody takes it at 65c
         f.watch(0);
         ASSERT_EQ(f.e->positions.at(0).stop_tries, 1);
         set_book(f.kalshi.exchange, ticker, {{68, 10}}, {{71, 10}});
     },
     nullptr, [](ClockStep& f) { return f.sold(); }, 2},
    // Watched from a second after its opening, then sold a second after it was first seen.
    {"paper: bought at pass 0", false, stop_loss_watch_after_seconds + stop_loss_seen_seconds,
     stop_loss_watch_after_seconds + stop_loss_seen_seconds + 2 * pass_seconds,
     [](ClockStep& f) {
         f.hold_two_yes(*f.e, ticker, false, f.at_pass(0));
         f.watch(0);
     },
     nullptr, [](ClockStep& f) { return f.sold(); }, 0},
    {"real: bought at pass 0", true, stop_loss_watch_after_seconds + stop_loss_seen_seconds,
     stop_loss_watch_after_seconds + stop_loss_seen_seconds + 2 * pass_seconds,
     [](ClockStep& f) {
         f.hold_two_yes(*f.e, ticker, true, f.at_pass(0));
         f.watch(0);
     },
     nullptr, [](ClockStep& f) { return f.sold(); }, 1},
    {"real: its quote answered 429 (5 s back-off)", true, 5, 5 + pass_seconds,
     [](ClockStep& f) {
         seen_before(f);
         f.kalshi.markets.log.add_reply(FakeKalshiMarkets::market_path(ticker), 429, "{}", 1);
         f.watch(0);
         ASSERT_EQ(f.e->rate_limited_until, f.at_pass(0).steady + 5);
     },
     nullptr, [](ClockStep& f) { return f.sold(); }, 1},
    {"real: its sale's reply lost, looked up", true, unanswered_pace(1), unanswered_pace(1) + pass_seconds,
     [](ClockStep& f) {
         seen_before(f);
         f.lose_next_reply(FakeReplyLoss::gateway_page);
         f.watch(0);
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
     },
     nullptr, [](ClockStep& f) { return f.sold() && f.e->pending_orders.empty(); }, 1},
    // The exchange lists no such order: 30 s after the first look-up the sale counts as never
    // made, and 2 s on it is sent again.
    {"real: its sale never made", true, unanswered_pace(1) + 30 + stop_loss_retry_seconds,
     unanswered_pace(1) + 30 + stop_loss_retry_seconds + 3 * pass_seconds,
     [](ClockStep& f) {
         seen_before(f);
         f.lose_next_reply(FakeReplyLoss::lost_before_made);
         f.watch(0);
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
     },
     nullptr, [](ClockStep& f) { return f.sold(); }, 1},
    // A bid of 4 whose reply was lost; one contract fills, and the bot is taken off real money.
    // Its look-up finds it, and it is cancelled at once.
    {"real: a lost bid of a bot then taken off real money", true, unanswered_pace(1),
     unanswered_pace(1) + pass_seconds,
     [](ClockStep& f) {
         f.kalshi.set_book(ticker, {{45, 10}}, {{90, 10}});
         f.lose_next_reply(FakeReplyLoss::gateway_page);
         place_bids(*f.e, f.at_pass(0), f.client, {real_bid_of(ticker, 4, 0.50)});
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
         std::string id;
         f.with_exchange([&](FakeKalshiExchange& k) { id = k.orders.begin()->first; });
         ASSERT_TRUE(fill_resting_order(f.kalshi.exchange, id, 1));
         ASSERT_EQ(f.e->set_real_money("BTC-15m", false), "");
     },
     nullptr,
     [](ClockStep& f) {
         bool canceled = false;
         f.with_exchange([&](FakeKalshiExchange& k) { canceled = k.orders.begin()->second["status"] == "canceled"; });
         return canceled && f.e->pending_orders.empty() && f.e->resting_bids.empty() && f.e->positions.size() == 1;
     },
     1, 0},
    {"real: a bid's rest end", true, 60, 60 + pass_seconds,
     [](ClockStep& f) {
         f.kalshi.set_book(ticker, {{45, 10}}, {{90, 10}});
         QueuedBid q = real_bid_of(ticker, 4, 0.50);
         q.rest_s = 60;
         place_bids(*f.e, f.at_pass(0), f.client, {q});
         ASSERT_EQ(f.e->resting_bids.size(), 1u);
     },
     nullptr,
     [](ClockStep& f) {
         bool canceled = false;
         f.with_exchange([&](FakeKalshiExchange& k) { canceled = k.orders.begin()->second["status"] == "canceled"; });
         return canceled && f.e->resting_bids.empty();
     },
     1, 0},
    // Two bets allowed in the window: the second 60 s after the first.
    {"real: a second bet in a window", true, 60, 60 + pass_seconds,
     [](ClockStep& f) {
         f.kalshi.set_book(ticker, {{88, 10}}, {{90, 10}});
         engine_bot(*f.e, "BTC-15m")->rules.max_per_window = 2;
         f.bet(0);
         ASSERT_EQ(f.orders_on_exchange(), 1u);
     },
     [](ClockStep& f, int k) { f.bet(k); }, [](ClockStep& f) { return f.orders_on_exchange() == 2; }, 2, 0},
    // A buy whose reply was lost, which the exchange lists only 21 s after it was made: it is
    // looked up every 5 s until then, and booked, never given up as made nowhere.
    {"real: a lost buy listed 21 s late", true, 21, 21 + unanswered_pace(1) + pass_seconds,
     [](ClockStep& f) {
         f.kalshi.set_book(ticker, {{88, 10}}, {{90, 10}});
         f.lose_next_reply(FakeReplyLoss::gateway_page);
         QueuedBuy q;
         q.bot = "BTC-15m";
         q.ticker = ticker;
         q.side = "yes";
         q.ask = q.limit = 0.90;
         q.close_ts = f.first.wall + 600;
         q.count = 2;
         q.live = true;
         execute_buys(*f.e, f.at_pass(0), f.client, {q});
         ASSERT_EQ(f.e->pending_orders.size(), 1u);
         f.with_exchange([&](FakeKalshiExchange& k) { std::swap(f.unlisted, k.order_times); });
     },
     [](ClockStep& f, int k) {
         if (pass_seconds * k >= 21)
             f.with_exchange([&](FakeKalshiExchange& k) { k.order_times.merge(f.unlisted); });
         f.watch(k);
     },
     [](ClockStep& f) { return f.e->pending_orders.empty(); }, 1, 0},
};

}  // namespace

TEST_F(ClockStep, EveryRealMoneyWaitCountsRealTimeWhateverTheWallClockDoes)
{
    for (const Row& row : rows) {
        double unchanged_took = -1;
        for (const WallCourse& c : wall_courses) {
            SCOPED_TRACE(std::string(row.name) + ", " + c.name);
            fresh(c);
            double cash_before = exchange_cash();
            row.set_up(*this);
            if (HasFatalFailure())
                return;

            double took = -1;
            for (int k = 1; k <= 40 && took < 0; k++) {
                if (row.pass)
                    row.pass(*this, k);
                else
                    watch(k);
                if (row.done(*this))
                    took = pass_seconds * k;
            }
            if (took < 0) {
                ADD_FAILURE() << "not done 120 s after pass 0";
                continue;
            }
            EXPECT_GE(took, row.earliest) << "a wait was cut short";
            EXPECT_LE(took, row.latest) << "a wait outlasted its length";
            if (unchanged_took < 0)
                unchanged_took = took;
            else
                EXPECT_EQ(took, unchanged_took) << "the wall clock moved the end of a wait";

            if (row.live)
                expect_books_match_exchange(*e, kalshi.exchange, cash_before, row.cost_before);
            std::set<std::string> ids;
            for (const nlohmann::json& body : order_bodies())
                EXPECT_TRUE(ids.insert(body.value("client_order_id", "")).second) << body.dump();
            EXPECT_EQ(orders_on_exchange(), row.orders_made);
        }
    }
}
