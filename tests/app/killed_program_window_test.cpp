// The program killed outright (SIGKILL: no shutdown, no save) while a real order it sent is on
// its way: the order was saved before it went out, so the next start looks it up on the
// exchange and books it as the exchange holds it.
#include "tests/app/window_session.h"

#include "common/clock.h"
#include "tests/engine/end_to_end_fixture.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/support/test_keys.h"

#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

using nlohmann::json;

TEST(KilledProgram, AnOrderSentJustBeforeAKillIsBookedAfterTheNextStart)
{
    const std::string ticker = "KXBTC15M-27JAN150815-15";
    BtcFeeds feeds;
    FakeKalshi kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    serve_kalshi(kalshi, http);
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.pots = {{0, 510000, true}};
        // The exchange makes the order, and its reply would come only after the kill.
        kalshi.exchange.order_reply_losses = 1;
        kalshi.exchange.order_reply_loss = FakeReplyLoss::late_reply;
        kalshi.exchange.late_reply_seconds = 4;
    }
    // Closing in four minutes: BTC at 100000 lies far above the 99000 strike, at a 90c ask.
    kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", std::floor(now_seconds()) + 240, 99000, 0, 0));
    kalshi.set_book(ticker, {{88, 10}}, {{90, 5}});
    double cash_before = exchange_cash(kalshi.exchange);

    Installation inst;
    inst.settings({{"address", http.url()}, {"coinbase_address", feeds.coinbase.url()}});
    inst.kalshi_key("test-key-id", rsa2048_key().pkcs8);
    // BTC-15m was on real money at the last close, buying up to its market's close.
    inst.write_state(json{{"bots", {{"BTC-15m", {{"on", true}, {"was_live", true}, {"rules", {{"t0", 0.0}}}}}}}});

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard first{inst.start(xvfb.display)};
    ASSERT_TRUE(poll_until(
        [&] {
            std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
            return kalshi.exchange.orders_made >= 1;
        },
        start_ms))
        << "no order was made: " << inst.log();
    ASSERT_EQ(kill(first.pid, SIGKILL), 0);
    int code = -1;
    ASSERT_TRUE(wait_for_exit(first.pid, step_ms, code));
    first.pid = -1;
    EXPECT_EQ(code, 128 + SIGKILL);

    // What the kill left on the disk: the order, saved before it was sent, and no position.
    json killed = inst.state();
    ASSERT_TRUE(killed.is_object());
    ASSERT_EQ(killed["orders"].size(), 1u) << killed.dump(1);
    EXPECT_EQ(killed["orders"][0]["kind"], "buy");
    EXPECT_EQ(killed["orders"][0]["ticker"], ticker);
    EXPECT_TRUE(killed["open"].empty());

    ProgramGuard second{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, second.pid);
    ASSERT_TRUE(w) << inst.log();
    json saved;
    ASSERT_TRUE(poll_until(
        [&] {
            saved = inst.state();
            return saved.is_object() && saved["open"].size() == 1 && !saved.contains("orders");
        },
        start_ms))
        << saved.dump(1) << inst.log();
    close_and_expect_clean_exit(x, w, second.pid, inst);
    second.pid = -1;

    // The books the program kept equal the exchange's: the contracts and what they cost.
    saved = inst.state();
    ASSERT_EQ(saved["open"].size(), 1u);
    const json& p = saved["open"][0];
    EXPECT_EQ(p["ticker"], ticker);
    EXPECT_TRUE(p["live"].get<bool>());
    EXPECT_EQ(p["count"].get<int64_t>(), fake_position(kalshi.exchange, ticker));
    double cost = p["count"].get<double>() * p["price"].get<double>() + p["fee"].get<double>();
    EXPECT_EQ(std::llround(cost * 100), std::llround((cash_before - exchange_cash(kalshi.exchange)) * 100));
}
