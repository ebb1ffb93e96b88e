// Real orders with this process's own wall clock really stepped: a stop-loss sale killed during
// its send and the start after it, and a resting bid's expiry.
//
// The wall clock is stepped through libfaketime, which the test's CTest entry preloads: it adds
// the offset that the file FAKETIME_TIMESTAMP_FILE holds ("+0", "+120", "-120") to every reading
// of the wall clock and, without its cache, reads the file anew at each one; the steady clock
// stays real. The fake exchange keeps the machine's own time across the step, as a real exchange
// would. The kill is the state file as it stood when the exchange made the order, before its
// reply.
#include "common/clock.h"
#include "common/files.h"
#include "engine/pending_orders.h"
#include "engine/resting_bids.h"
#include "engine/state_file.h"
#include "engine/stop_loss.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/support/faketime_offset.h"
#include "tests/support/machine_clock.h"
#include "tests/support/two_clocks.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

const std::string ticker = "KXBTC15M-27JAN150805-05";

struct SteppedWallClock : RealMoneyFixture {
    std::string offset_file;

    void SetUp() override
    {
        const char* file = getenv("FAKETIME_TIMESTAMP_FILE");
        ASSERT_TRUE(file && *file) << "run through ctest, whose entry preloads libfaketime";
        offset_file = file;
        ASSERT_TRUE(set_wall_clock_off(0));
        RealMoneyFixture::SetUp();
    }

    void TearDown() override { set_wall_clock_off(0); }

    bool set_wall_clock_off(int seconds) const { return write_faketime_offset(offset_file, seconds); }

    static double wall_clock_off() { return now_seconds() - machine_clock_now(); }

    size_t requests_to(const std::string& path) { return kalshi_requests_to(kalshi.exchange, path).size(); }

    // Runs `act` with the request clock read right 50 s of real time ago, so that its next read
    // falls due on the pace alone within `act`, and the wall clock stepped while the exchange
    // answers that read: the client has sent it and waits for the reply.
    template <class F>
    void step_during_due_read(int seconds, F act)
    {
        ASSERT_TRUE(client->get_balance().ok);
        {
            std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
            kalshi::live::last_clock_sync.wall -= 50;
            kalshi::live::last_clock_sync.steady = kalshi::live::last_clock_sync.steady - 50;
        }
        auto stepped = std::make_shared<bool>(false);
        with_exchange([&](FakeKalshiExchange& k) {
            k.requests.clear();
            k.on_status_read = [this, seconds, stepped] {
                if (!*stepped)
                    *stepped = set_wall_clock_off(seconds);
            };
        });
        act();
        with_exchange([](FakeKalshiExchange& k) { k.on_status_read = nullptr; });
        ASSERT_NEAR(wall_clock_off(), seconds, 1.0) << "the wall clock was not stepped: is libfaketime preloaded?";
        EXPECT_EQ(requests_to(status_path), 1u) << "one read of the exchange's time, the due one";
    }

    // A new engine on real money holding 2 YES for a minute, on a market under its 70c stop
    // since 3 s ago. `cash_before` gets the exchange's cash then, and `killed` the state file as
    // it stands when the exchange makes a sale.
    std::unique_ptr<Engine> holding_under_the_stop(std::string& killed, double& cash_before)
    {
        std::unique_ptr<Engine> e = fresh_real_money_engine();
        kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", machine_clock_now() + 600, 100000, 0, 0));
        kalshi.set_book(ticker, {{68, 10}}, {{71, 10}});
        with_exchange([&](FakeKalshiExchange& k) {
            k.on_order_made = [&](const json&) { killed = read_file("data/bot_state.json"); };
        });
        const Moment before = moment_now_whole_steady();
        hold_two_yes(*e, ticker, true, {before.wall - 60, before.steady - 60});
        check_stop_losses(*e, {before.wall - 3, before.steady - 3}, client, today_date());
        EXPECT_GT(e->positions.at(0).stop_seen, 0);
        cash_before = exchange_cash();
        return e;
    }

    // The sale as the exchange made it, and the state file a kill during its send left: the
    // send saved on the exchange's clock, against the exchange's own stamp of the order.
    void expect_sale_saved_as_made(const std::string& killed)
    {
        std::string order_id;
        double made_at = 0;
        with_exchange([&](FakeKalshiExchange& k) {
            k.on_order_made = nullptr;
            ASSERT_EQ(k.orders.size(), 1u);
            order_id = k.orders.begin()->first;
            EXPECT_EQ(k.orders.begin()->second["side"], "ask");  // YES sold
            made_at = k.order_times[order_id];
        });
        ASSERT_FALSE(killed.empty()) << "the exchange made no sale";
        json saved = json::parse(killed, nullptr, false);
        ASSERT_TRUE(saved.is_object());
        ASSERT_EQ(saved["orders"].size(), 1u);
        EXPECT_EQ(saved["orders"][0]["kind"], "sale");
        EXPECT_NEAR(saved["orders"][0]["sent_at_exchange"].get<double>(), made_at, 2.0)
            << "saved as sent on the exchange's clock, against its own stamp of the order";
    }

    // The start after the kill, from the file as it was with a request clock never read: the
    // first look-up finds the sale and books it, and the books equal the exchange's.
    void expect_sale_booked_after_start(const std::string& killed, double cash_before)
    {
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", killed));
        reset_request_clock();
        const Moment origin = moment_now_whole_steady();
        Engine next;
        {
            std::lock_guard<std::mutex> lock(next.mutex);
            load_state(next, origin);
        }
        ASSERT_EQ(next.pending_orders.size(), 1u);
        ASSERT_EQ(next.positions.size(), 1u);
        // Passes 3 s apart until the order is concluded, found or given up.
        int concluded_at = -1;
        for (int k = 0; k <= 15 && concluded_at < 0; k++) {
            check_pending_orders(next, {origin.wall + 3 * k, origin.steady + 3 * k}, client, today_date());
            if (next.pending_orders.empty())
                concluded_at = k;
        }
        EXPECT_EQ(concluded_at, 0) << "not found at the first look-up";
        std::string log;
        for (const std::string& line : next.log)
            log += line + "\n";
        EXPECT_TRUE(next.positions.empty()) << log;
        EXPECT_EQ(next.trades.size(), 1u) << log;
        if (next.trades.size() == 1) {
            EXPECT_EQ(next.trades[0].result, "STOP");
            EXPECT_EQ(next.trades[0].count, 2);
            EXPECT_TRUE(next.trades[0].live);
        }
        expect_books_match_exchange(next, kalshi.exchange, cash_before, 2 * 0.90 + 0.02);
        EXPECT_EQ(fake_position(kalshi.exchange, ticker), 0);
        with_exchange([](FakeKalshiExchange& k) { EXPECT_EQ(k.orders.size(), 1u) << "a sale made twice"; });
    }
};

struct Step {
    const char* name;
    int seconds;
};

}  // namespace

// The wall clock stepped either after the request clock's last read, with the sale sent well
// within 45 s of it, or while the exchange answers the read that falls due inside the sale: the
// send is saved on the exchange's clock as the exchange stamps the order, so the look-up after a
// kill searches where the order is, finds it and books it.
TEST_F(SteppedWallClock, AStopLossSaleKilledDuringItsSendIsBookedAfterTheStart)
{
    const struct {
        const char* name;
        int seconds;
        bool during_read;  // else before the sale, after a read
    } steps[] = {
        {"the wall clock unchanged", 0, false},
        {"the wall clock set forward 120 s", 120, false},
        {"the wall clock set back 120 s", -120, false},
        {"the wall clock set back 30 s during the due read", -30, true},
        {"the wall clock set back 120 s during the due read", -120, true},
        {"the wall clock set forward 120 s during the due read", 120, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(set_wall_clock_off(0));
        reset_request_clock();
        std::string killed;
        double cash_before = 0;
        std::unique_ptr<Engine> e = holding_under_the_stop(killed, cash_before);
        if (step.during_read) {
            step_during_due_read(step.seconds, [&] { check_stop_losses(*e, moment_now(), client, today_date()); });
        } else {
            // The request clock read as the program reads it.
            ASSERT_TRUE(client->get_balance().ok);
            ASSERT_EQ(requests_to(status_path), 1u);
            // The step, then the sale at once.
            ASSERT_TRUE(set_wall_clock_off(step.seconds));
            ASSERT_NEAR(wall_clock_off(), step.seconds, 1.0) << "the wall clock was not stepped: is libfaketime preloaded?";
            check_stop_losses(*e, moment_now(), client, today_date());
            // Read again at once after a step, and only then.
            EXPECT_EQ(requests_to(status_path), step.seconds == 0 ? 1u : 2u);
        }

        // The sale went out once, its stamp taken.
        auto sends = kalshi_requests_to(kalshi.exchange, orders_path);
        ASSERT_EQ(sends.size(), 1u) << "not sent, or sent again after its stamp was refused";
        EXPECT_EQ(sends.back().status, 201);
        expect_sale_saved_as_made(killed);
        expect_sale_booked_after_start(killed, cash_before);
    }
}

// A real bid's top-up makes the due read of the exchange's time, and the wall clock is stepped
// while it is answered: the bid still expires on the exchange its rest plus 10 s after it was
// made there.
TEST_F(SteppedWallClock, ARealBidWhoseReadOfTheExchangesTimeMeetsAStepExpiresAfterItsRest)
{
    const Step steps[] = {
        {"the wall clock set forward 120 s", 120},
        {"the wall clock set back 120 s", -120},
    };
    const double rest = 60;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(set_wall_clock_off(0));
        reset_request_clock();
        std::unique_ptr<Engine> e = fresh_real_money_engine();
        QueuedBid q = real_bid_of(ticker, 2, 0.50);
        q.rest_s = rest;
        step_during_due_read(step.seconds, [&] { place_bids(*e, moment_now(), client, {q}); });

        with_exchange([&](FakeKalshiExchange& k) {
            ASSERT_EQ(k.orders.size(), 1u);
            const json& order = k.orders.begin()->second;
            EXPECT_EQ(order["status"], "resting");
            EXPECT_NEAR(order["expiration_time"].get<double>(), k.order_times.begin()->second + rest + 10, 2.0)
                << "the expiry sent against the exchange's own time of the order";
        });
        std::lock_guard<std::mutex> lock(e->mutex);
        EXPECT_EQ(e->resting_bids.size(), 1u);
    }
}
