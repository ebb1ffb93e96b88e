// The real engine worker trading BTC-15m on Dev rules with resting bids, on paper and on real
// money, against loopback fakes of Coinbase, Kraken, Kalshi (public market routes and the
// signed exchange on one host) and the maker's server (which has no pack for us: every request
// is answered 404, and the bot's pack state is set here directly).
#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "engine/engine.h"
#include "tests/engine/end_to_end_fixture.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/exchange/exchange_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using nlohmann::json;

namespace {

const std::string ticker = "KXBTC15M-27JAN150815-15";

struct DevRulesEndToEnd : ::testing::Test {
    TempDir dir;
    BtcFeeds feeds;
    ShortSettlementDelay settlement;
    FakeMakerServer maker;
    FakeKalshi kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    Engine e;           // last: stopped before the fakes go away
    std::string saved_server_url = server_url_setting;

    void SetUp() override
    {
        server_url_setting = maker.url();
        serve_kalshi(kalshi, http);
    }

    void TearDown() override
    {
        stop_engine(e);
        server_url_setting = saved_server_url;
    }

    // BTC-15m follows a preset with resting bids: 80-99c with 0-10 minutes left, safety 1.5.
    // Set before the worker's first pass, so the bot is never judged on its own rules.
    Rules& follow_pack()
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        Bot& b = e.bots[0];
        b.use_preset = true;
        b.in_pack = true;
        Rules& p = b.preset_rules;
        p.r = true;
        p.lo = 0.80, p.hi = 0.99, p.t0 = 0, p.t1 = 10, p.zmin = 1.5;
        return p;
    }

    void write_state(bool on, json rules, json open = json::array())
    {
        json state = {{"bots", {{"BTC-15m", {{"on", on}, {"rules", rules}}}}}, {"open", open}};
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", state.dump()));
    }

    void open_market(double close_ts)
    {
        kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", close_ts, 99000, 0, 0));
    }

    // The bid once it rests in the engine.
    RestingBid wait_for_bid()
    {
        RestingBid b;
        EXPECT_TRUE(wait_until(e, [&] {
            if (e.resting_bids.empty())
                return false;
            b = e.resting_bids[0];
            return true;
        }));
        return b;
    }
};

TEST_F(DevRulesEndToEnd, PaperBidAtAMinuteMarkFillsFromAPublicTradeAndSettles)
{
    // Minute-mark mode (vp 1.5; the history ratio of 1 is no obstacle): the market closes in
    // 4 to 5 s, within 6 s of minute mark 0, so the first pass bids.
    follow_pack().vp = 1.5;
    double close = std::floor(now_seconds()) + 5;
    open_market(close);
    kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
    write_state(true, {{"stop_loss_on", false}});
    start_engine(e);

    // 2 / 0.88 = 2.27: 2 contracts at the 88c bid, resting 60 s.
    RestingBid b = wait_for_bid();
    EXPECT_EQ(b.ticker, ticker);
    EXPECT_EQ(b.side, "yes");
    EXPECT_EQ(b.count, 2);
    EXPECT_DOUBLE_EQ(b.price, 0.88);
    EXPECT_FALSE(b.live);
    EXPECT_DOUBLE_EQ(b.cancel_at, b.placed_at + 60);
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(logged(e, "BTC-15m: Dev rules paper bid 2 YES @ 88c - waiting for a seller"));
        EXPECT_EQ(e.dev_acted_minute.at("BTC-15m|" + ticker), 0);
        EXPECT_TRUE(e.positions.empty());
    }
    // Minute-mark mode made the bot's feed a history feed: its 25 hours were asked for, in
    // five windows.
    size_t windows = 0;
    for (const RecordedRequest& r : feeds.coinbase.log.requests())
        windows += r.path == "/products/BTC-USD/candles" && r.has("start");
    EXPECT_EQ(windows, 5u);

    // Someone sells YES at 87c a second after the bid was placed.
    kalshi.markets.add_trade({ticker, std::floor(b.placed_at) + 1, 0.87, "no"});
    ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(e.resting_bids.empty());
        const Position& p = e.positions[0];
        EXPECT_EQ(p.count, 2);
        EXPECT_DOUBLE_EQ(p.price, 0.88);
        EXPECT_DOUBLE_EQ(p.fee, 0);
        EXPECT_FALSE(p.live);
        EXPECT_NEAR(e.paper_cash, 100 - 1.76, 1e-9);
        EXPECT_TRUE(logged(e, "BTC-15m: Dev rules paper bid FILLED - 2 YES @ 88c on " + ticker));
        EXPECT_EQ(e.bots[0].entries.at(ticker), 1u);
    }
    std::vector<RecordedRequest> trades;
    for (const RecordedRequest& r : kalshi.markets.log.requests())
        if (r.path == "/trade-api/v2/markets/trades")
            trades.push_back(r);
    ASSERT_FALSE(trades.empty());
    EXPECT_EQ(trades[0].param("ticker"), ticker);
    EXPECT_EQ(trades[0].param("min_ts"), std::to_string((long long)b.placed_at));

    // WIN: 2 - 1.76 = +0.24; paper cash 98.24 + 2.00.
    kalshi.markets.set_result(ticker, "yes");
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_EQ(e.trades.back().result, "WIN");
        EXPECT_NEAR(e.trades.back().pnl, 0.24, 1e-9);
        EXPECT_NEAR(e.paper_cash, 100.24, 1e-9);
        EXPECT_TRUE(logged(e, "BTC-15m: paper WIN " + ticker + " +0.24"));
        EXPECT_TRUE(e.bots[0].entries.empty());
    }
    json t = saved_trade();
    EXPECT_EQ(t["result"], "WIN");
    EXPECT_NEAR(t["pnl"].get<double>(), 0.24, 1e-9);
}

TEST_F(DevRulesEndToEnd, PaperBidRestingAtACloseFillsAfterTheStart)
{
    follow_pack();
    open_market(std::floor(now_seconds()) + 55);
    kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
    write_state(true, {{"stop_loss_on", false}});
    start_engine(e);
    RestingBid b = wait_for_bid();
    stop_engine(e);

    // Someone sells YES at 87c while the program is closed.
    kalshi.markets.add_trade({ticker, std::floor(b.placed_at) + 1, 0.87, "no"});
    Engine next;
    start_engine(next);
    {
        // The bid is back before the first pass: the bot waits for its seller.
        std::lock_guard<std::mutex> lock(next.mutex);
        ASSERT_EQ(next.resting_bids.size(), 1u);
        EXPECT_EQ(next.resting_bids[0].placed_at, b.placed_at);
    }
    ASSERT_TRUE(wait_until(next, [&] { return !next.positions.empty() && !next.dirty; }, 60));
    std::lock_guard<std::mutex> lock(next.mutex);
    EXPECT_TRUE(next.resting_bids.empty());
    EXPECT_EQ(next.positions[0].count, 2);
    EXPECT_DOUBLE_EQ(next.positions[0].price, 0.88);
    EXPECT_NEAR(next.paper_cash, 100 - 1.76, 1e-9);
    EXPECT_TRUE(logged(next, "BTC-15m: Dev rules paper bid FILLED - 2 YES @ 88c on " + ticker));
}

// On real money: the account holds 50.00 in its trading pot; the exchange's clock agrees with
// the machine's, so the bids' expiration times lie ahead on it.
struct RealDevRules : DevRulesEndToEnd {
    void SetUp() override
    {
        DevRulesEndToEnd::SetUp();
        {
            std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
            kalshi.exchange.pots = {{0, 500000, true}};
            kalshi.exchange.clock_offset = 0;
        }
        write_test_file("keys/k.pem", rsa2048_key().pkcs8);
        ASSERT_TRUE(write_file_atomic("config/kalshi.json",
                                      json{{"api_key_id", "test-key-id"}, {"private_key_path", "keys/k.pem"}}.dump()));
    }

    // The market closes in about 55 s: minute mark 1 passed 5 s ago, so the first look bids.
    // Once the connection test has read the balance, the bot goes on real money.
    void start(json rules, json open = json::array())
    {
        write_state(false, rules, open);
        start_engine(e);
        e.test_connection();
        ASSERT_EQ(e.set_real_money("BTC-15m", true), "");
    }

    // An open real position of 2 YES at 90c (0.02 fee) bought before, on a market closing in
    // about 55 s, with the stop-loss on; returns the bid of 2 at 88c that the bot then rests on it.
    RestingBid start_holding_with_a_bid()
    {
        double close = std::floor(now_seconds()) + 55;
        json open = json::array({{{"bot", "BTC-15m"}, {"ticker", ticker}, {"side", "yes"}, {"count", 2},
                                  {"price", 0.90}, {"fee", 0.02}, {"close_ts", close},
                                  {"opened", now_seconds() - 60}, {"live", true}, {"order_id", "earlier-buy"}}});
        {
            std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
            kalshi.exchange.positions[ticker] = 2;
        }
        follow_pack();
        open_market(close);
        kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
        start({{"stop_loss_on", true}}, open);
        return wait_for_bid();
    }

    // The methods of the requests that name one order: its reads and its cancel, in order.
    std::vector<std::string> order_road(const std::string& order_id)
    {
        std::vector<std::string> road;
        const std::string tail = "/" + order_id;
        for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
            if (r.path.size() > tail.size() && r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0)
                road.push_back(r.method);
        return road;
    }
};

TEST_F(RealDevRules, BidRestsPostOnlyAndIsCancelledAtItsRestEnd)
{
    follow_pack().rs = 5;
    open_market(std::floor(now_seconds()) + 55);
    kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
    // Synced before the engine starts, the request clock keeps this offset for 45 s unless a
    // stamp is refused; after such a resync the bid may have gone out on either offset.
    kalshi::live::sync_clock(true);
    double offset_before;
    {
        std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
        ASSERT_GT(kalshi::live::last_clock_sync.steady, SteadyTime{});
        offset_before = kalshi::live::clock_offset;
    }
    start({{"stop_loss_on", false}});

    RestingBid b = wait_for_bid();
    double offset_after = request_clock_offset();
    EXPECT_TRUE(b.live);
    EXPECT_EQ(b.order_id, "5f1c2e7a-0000-4000-8000-000000000001");
    EXPECT_DOUBLE_EQ(b.cancel_at, b.placed_at + 5);
    std::vector<json> sent = order_bodies(kalshi.exchange);
    ASSERT_EQ(sent.size(), 1u);
    std::string id = sent[0]["client_order_id"];
    char prefix[64];
    snprintf(prefix, sizeof prefix, "vltx-%.0f-", b.placed_at * 1000);
    EXPECT_EQ(id.substr(0, id.rfind('-') + 1), prefix);
    EXPECT_EQ(id.substr(id.rfind('-') + 1), std::to_string((long long)b.placed_at % 1000));
    EXPECT_EQ(sent[0]["post_only"], true);
    EXPECT_EQ(sent[0]["time_in_force"], "good_till_canceled");
    // 10 s past its rest end on the exchange's clock as the client held it at the send, which
    // comes after the pass began: that clock knows the exchange's only to the Date header's whole
    // second.
    long long expiry = sent[0]["expiration_time"];
    EXPECT_GE(expiry, (long long)(b.placed_at + std::min(offset_before, offset_after) + 5 + 10));
    double made_at;
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        made_at = kalshi.exchange.order_times.at(b.order_id);
    }
    EXPECT_NEAR((double)expiry, made_at + 5 + 10, 2.0);
    EXPECT_EQ(sent[0]["side"], "bid");
    EXPECT_EQ(sent[0]["price"], "0.8800");
    EXPECT_EQ(sent[0]["count"], "2.00");
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(logged(e, "BTC-15m: Dev rules REAL bid 2 YES @ 88c - waiting for a seller"));
    }

    // First looked at on the first pass past its rest end: still resting, so it is
    // cancelled and read again; nothing filled, so it ends without a trace.
    ASSERT_TRUE(wait_until(e, [&] { return e.resting_bids.empty(); }));
    EXPECT_EQ(order_road(b.order_id), (std::vector<std::string>{"GET", "DELETE", "GET"}));
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        EXPECT_EQ(kalshi.exchange.orders[b.order_id]["status"], "canceled");
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(e.bots[0].entries.empty());
    EXPECT_NEAR(e.real_cash, 50, 1e-9);
}

TEST_F(RealDevRules, BidReportedExecutedBooksThePositionWithTheExchangesFees)
{
    // A $5 stake at a 50c bid: 10 contracts.
    follow_pack().lo = 0.40;
    open_market(std::floor(now_seconds()) + 55);
    kalshi.set_book(ticker, {{50, 10}}, {{55, 10}});
    start({{"stop_loss_on", false}, {"stake", 5.0}});

    RestingBid b = wait_for_bid();
    ASSERT_EQ(b.count, 10);
    // A seller meets the whole bid. Maker fee 0.0175 x 10 x 0.50 x 0.50 = 4.375 cents,
    // rounded up to 0.05 (the taker fee would have been 0.18).
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 10));
    ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }));
    std::lock_guard<std::mutex> lock(e.mutex);
    EXPECT_TRUE(e.resting_bids.empty());
    const Position& p = e.positions[0];
    EXPECT_EQ(p.count, 10);
    EXPECT_DOUBLE_EQ(p.price, 0.50);
    EXPECT_NEAR(p.fee, 0.05, 1e-12);
    EXPECT_TRUE(p.live);
    EXPECT_EQ(p.order_id, b.order_id);
    EXPECT_TRUE(logged(e, "BTC-15m: Dev rules REAL bid FILLED - 10 YES @ 50c on " + ticker));
    EXPECT_EQ(e.bots[0].entries.at(ticker), 1u);
    EXPECT_EQ(e.first_side.at("BTC-15m|" + ticker), "yes");
    // 50 - 5.00 - 0.05, the engine's and the exchange's alike.
    EXPECT_NEAR(e.real_cash, 44.95, 1e-9);
    EXPECT_NEAR(exchange_cash(kalshi.exchange), 44.95, 1e-9);
    EXPECT_EQ(order_road(b.order_id), (std::vector<std::string>{"GET"}));
}

TEST_F(RealDevRules, StopLossSaleCancelsTheTickersLiveRestingBidsFirst)
{
    RestingBid b = start_holding_with_a_bid();

    // The YES bid falls to 60c, under the 70c stop: seen on one pass, sold on a later one.
    // Sell fee 2 x 0.07 x 0.60 x 0.40 = 3.36 cents, rounded up to 0.04; pnl = 1.20 - 1.80 -
    // 0.02 - 0.04 = -0.66.
    kalshi.set_book(ticker, {{60, 10}}, {{66, 10}});
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }));
    std::vector<std::string> road;
    for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
        if (r.method != "GET" && r.path.rfind(orders_path, 0) == 0)
            road.push_back(r.method + " " + r.path);
    EXPECT_EQ(road, (std::vector<std::string>{"POST " + orders_path, "DELETE " + orders_path + "/" + b.order_id,
                                              "POST " + orders_path}));
    EXPECT_EQ(order_bodies(kalshi.exchange).back()["reduce_only"], true);
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        EXPECT_EQ(kalshi.exchange.orders[b.order_id]["status"], "canceled");
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    EXPECT_TRUE(e.resting_bids.empty());
    EXPECT_TRUE(e.positions.empty());
    EXPECT_EQ(e.trades.back().result, "STOP");
    EXPECT_NEAR(e.trades.back().pnl, -0.66, 1e-9);
    EXPECT_TRUE(logged(e, "BTC-15m: REAL STOP-LOSS sold 2 YES @ 60c (bid under 70c) pnl -0.66 on " + ticker));
}

TEST_F(RealDevRules, StopLossSaleBooksWhatItsCancelledBidFilled)
{
    double cash_before = exchange_cash(kalshi.exchange);
    RestingBid b = start_holding_with_a_bid();
    ASSERT_EQ(b.count, 2);

    // A seller meets 1 of the bid; then the YES bid falls to 60c, under the 70c stop, and the
    // sale cancels the rest of the bid. The contract it bought is booked, and sold in its turn.
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 1));
    kalshi.set_book(ticker, {{60, 10}}, {{66, 10}});
    ASSERT_TRUE(wait_until(
        e, [&] { return e.trades.size() == 2 && e.positions.empty() && e.resting_bids.empty() && !e.dirty; }, 60));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(logged(e, "BTC-15m: Dev rules REAL bid FILLED - 1 YES @ 88c on " + ticker));
        // 2 x 0.60 - 1.80 - 0.02 - 0.04 = -0.66.
        EXPECT_EQ(e.trades[0].count, 2);
        EXPECT_NEAR(e.trades[0].pnl, -0.66, 1e-9);
        // The bid's contract: maker fee 0.0175 x 0.88 x 0.12 = 0.18 cents, rounded up to 0.01;
        // sold at 60c with a fee of 0.07 x 0.60 x 0.40 = 1.68 cents, rounded up to 0.02:
        // 0.60 - 0.88 - 0.01 - 0.02 = -0.31.
        EXPECT_EQ(e.trades[1].count, 1);
        EXPECT_DOUBLE_EQ(e.trades[1].price, 0.88);
        EXPECT_NEAR(e.trades[1].fee, 0.03, 1e-9);
        EXPECT_NEAR(e.trades[1].pnl, -0.31, 1e-9);
    }
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        EXPECT_EQ(kalshi.exchange.orders[b.order_id]["status"], "canceled");
    }
    expect_books_match_exchange(e, kalshi.exchange, cash_before, 1.82);
}

TEST_F(RealDevRules, BidWhoseCancelFailsIsWatchedUntilKalshiSaysWhatBecameOfIt)
{
    follow_pack().rs = 5;
    open_market(std::floor(now_seconds()) + 55);
    kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
    double cash_before = exchange_cash(kalshi.exchange);
    start({{"stop_loss_on", false}});
    RestingBid b = wait_for_bid();
    ASSERT_EQ(b.count, 2);
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.cancel_failures = 1000;
    }

    // At the rest end the cancel fails and the read after it finds the order still resting.
    auto cancel_failed_and_read = [&] {
        bool failed = false;
        for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange)) {
            if (r.method == "DELETE" && r.status == 503)
                failed = true;
            else if (failed && r.method == "GET" && r.path == "/trade-api/v2/portfolio/orders/" + b.order_id)
                return true;
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cancel_failed_and_read() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(cancel_failed_and_read());

    // The order goes on resting on the exchange, and a seller meets it.
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 2));
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.cancel_failures = 0;
    }
    ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && e.resting_bids.empty() && !e.dirty; }, 60));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.count, 2);
        EXPECT_DOUBLE_EQ(p.price, 0.88);
        // Maker fee 0.0175 x 2 x 0.88 x 0.12 = 0.37 cents, rounded up to 0.01.
        EXPECT_NEAR(p.fee, 0.01, 1e-12);
        EXPECT_TRUE(logged(e, "BTC-15m: Dev rules REAL bid FILLED - 2 YES @ 88c on " + ticker));
    }
    expect_books_match_exchange(e, kalshi.exchange, cash_before);
}

TEST_F(RealDevRules, BidFillWithUnreadableFeesIsBookedWithTheUsualFee)
{
    // A $1 stake at an 88c bid: 1 contract.
    follow_pack();
    open_market(std::floor(now_seconds()) + 55);
    kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
    double cash_before = exchange_cash(kalshi.exchange);
    start({{"stop_loss_on", false}, {"stake", 1.0}});
    RestingBid b = wait_for_bid();
    ASSERT_EQ(b.count, 1);

    // The exchange reports the fill with fees no order can have.
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.order_read_overrides = {{"maker_fees_dollars", "-0.0100"}};
    }
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 1));
    ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }, 60));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(e.resting_bids.empty());
        // 0.07 x 0.88 x 0.12 = 0.74 cents, rounded up to 0.01: what the maker fee came to.
        EXPECT_NEAR(e.positions[0].fee, 0.01, 1e-12);
        EXPECT_TRUE(logged(e, "BTC-15m: Kalshi's fees for the Dev rules bid were unreadable - booked the usual fee"));
        EXPECT_TRUE(logged(e, "BTC-15m: Dev rules REAL bid FILLED - 1 YES @ 88c on " + ticker));
    }
    expect_books_match_exchange(e, kalshi.exchange, cash_before);
}

TEST_F(RealDevRules, BidRestingAtACloseIsLookedAtAgainAfterTheStart)
{
    follow_pack().rs = 5;
    open_market(std::floor(now_seconds()) + 55);
    kalshi.set_book(ticker, {{88, 10}}, {{92, 10}});
    double cash_before = exchange_cash(kalshi.exchange);
    start({{"stop_loss_on", false}});
    RestingBid b = wait_for_bid();
    ASSERT_EQ(b.count, 2);
    stop_engine(e);
    json saved = json::parse(read_file("data/bot_state.json"));
    ASSERT_EQ(saved["bids"].size(), 1u);
    EXPECT_EQ(saved["bids"][0]["order_id"], b.order_id);

    // While the program is closed a seller meets 1 of the 2 contracts, and the bid's rest ends.
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 1));
    while (now_seconds() <= b.cancel_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The next start finds the bid past its rest end: cancelled, read again, and what filled booked.
    Engine next;
    start_engine(next);
    ASSERT_TRUE(wait_until(next, [&] { return !next.positions.empty() && !next.dirty; }, 60));
    {
        std::lock_guard<std::mutex> lock(next.mutex);
        EXPECT_TRUE(next.resting_bids.empty());
        const Position& p = next.positions[0];
        EXPECT_EQ(p.count, 1);
        EXPECT_DOUBLE_EQ(p.price, 0.88);
        // Maker fee 0.0175 x 0.88 x 0.12 = 0.18 cents, rounded up to 0.01.
        EXPECT_NEAR(p.fee, 0.01, 1e-12);
        EXPECT_EQ(p.order_id, b.order_id);
        EXPECT_TRUE(logged(next, "BTC-15m: Dev rules REAL bid FILLED - 1 YES @ 88c on " + ticker));
    }
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        EXPECT_EQ(kalshi.exchange.orders[b.order_id]["status"], "canceled");
    }
    expect_books_match_exchange(next, kalshi.exchange, cash_before);
    stop_engine(next);
    EXPECT_FALSE(json::parse(read_file("data/bot_state.json")).contains("bids"));
}

}  // namespace
