// The real engine worker trading one 15-minute bot on real money against a loopback Kalshi
// (public market routes and signed account routes on one host), Coinbase and Kraken.
//
// The account: 1.00 in the trading pot (0), 20.00 in pot 1 and 30.00 in pot 2: 51.00 in all.
// The bot's starter rules stake 2.00 at a 90c ask: 2 contracts, needing 2 x 0.90 + fee
// 0.02 (2 x 0.07 x 0.90 x 0.10 = 1.26 cents, rounded up) = 1.82, so 0.87 moves from pot 2.
#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/detached.h"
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
const std::string moved_line =
    "Moved $0.87 between your Kalshi pots so this order can be paid (the money stays in your Kalshi account).";

bool digits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<prefix>-<milliseconds, 13 digits>-<number>"; the number's digits when the form holds,
// else empty.
std::string order_id_number(const std::string& id, const std::string& prefix)
{
    if (id.compare(0, prefix.size() + 1, prefix + "-") != 0)
        return "";
    std::string rest = id.substr(prefix.size() + 1);
    size_t dash = rest.find('-');
    if (dash != 13 || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)))
        return "";
    return rest.substr(dash + 1);
}

struct RealMoneyEndToEnd : ::testing::Test {
    TempDir dir;
    BtcFeeds feeds;
    ShortSettlementDelay settlement;
    FakeKalshi kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    MakerServerNotFound maker;
    Engine e;           // last: stopped before the fakes go away

    void SetUp() override
    {
        serve_kalshi(kalshi, http);
        {
            std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
            kalshi.exchange.pots = {{0, 10000, true}, {1, 200000, true}, {2, 300000, false}};
        }
        write_test_file("keys/k.pem", rsa2048_key().pkcs8);
        ASSERT_TRUE(write_file_atomic("config/kalshi.json",
                                      json{{"api_key_id", "test-key-id"}, {"private_key_path", "keys/k.pem"}}.dump()));
    }

    // As main ends: the worker stopped, then the live-fill reports still on their way waited for.
    void TearDown() override
    {
        stop_engine(e);
        wait_for_detached_jobs();
    }

    // BTC-15m off, buying up to the close (t0 0); then, once the connection test has read the
    // balance, switched to real money as the Bots page does.
    void start(bool stop_loss_on, json trades = json::array(), bool share_results = false)
    {
        json rules = {{"t0", 0.0}, {"stop_loss_on", stop_loss_on}};
        json state = {{"bots", {{"BTC-15m", {{"on", false}, {"rules", rules}}}}},
                      {"trades", trades},
                      {"share_results", share_results}};
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", state.dump()));
        start_engine(e);
        e.test_connection();  // beside the worker's first pass, on the same client
        ASSERT_EQ(e.set_real_money("BTC-15m", true), "");
    }

    // The market, with the exchange's book and the public quote at 88c bid, 90c ask.
    void open_market(double close_ts, bool book_matches_quote = true)
    {
        kalshi.markets.set_market(fake_market(ticker, "KXBTC15M", close_ts, 99000, 0, 0));
        if (book_matches_quote) {
            kalshi.set_book(ticker, {{88, 10}}, {{90, 5}});
        } else {
            // Someone took the 90c offer after the quote was published.
            set_book(kalshi.exchange, ticker, {{88, 10}}, {});
            kalshi.markets.set_quote(ticker, 0.88, 0.90);
        }
    }

    // The real buy: top-up, immediate-or-cancel order, position, cash and log line.
    void expect_real_buy()
    {
        ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }));
        auto transfers = kalshi_requests_to(kalshi.exchange, transfer_path);
        ASSERT_EQ(transfers.size(), 1u);
        EXPECT_EQ(transfers[0].body, R"({"amount":8700,"destination":"event_contract","destination_exchange_shard":0,)"
                                     R"("source":"event_contract","source_exchange_shard":2})");
        std::vector<json> sent = order_bodies(kalshi.exchange);
        ASSERT_EQ(sent.size(), 1u);
        // The pass's seconds modulo 1000 after its milliseconds.
        std::string seconds = order_id_number(sent[0]["client_order_id"], "vlt");
        EXPECT_TRUE(!seconds.empty() && seconds.size() <= 3) << sent[0]["client_order_id"];
        EXPECT_EQ(sent[0]["time_in_force"], "immediate_or_cancel");
        EXPECT_EQ(sent[0]["side"], "bid");
        EXPECT_EQ(sent[0]["price"], "0.9000");
        EXPECT_EQ(sent[0]["count"], "2.00");

        std::lock_guard<std::mutex> lock(e.mutex);
        ASSERT_EQ(e.positions.size(), 1u);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.ticker, ticker);
        EXPECT_EQ(p.side, "yes");
        EXPECT_EQ(p.count, 2);
        EXPECT_NEAR(p.price, 0.90, 1e-12);
        EXPECT_NEAR(p.fee, 0.02, 1e-12);
        EXPECT_TRUE(p.live);
        EXPECT_EQ(p.order_id, "5f1c2e7a-0000-4000-8000-000000000001");
        EXPECT_TRUE(logged(e, moved_line));
        EXPECT_TRUE(logged(e, "BTC-15m: REAL buy 2 YES @ 90c on " + ticker));
        // Lowered by the fill, then read back from the exchange in the same pass.
        EXPECT_NEAR(e.real_cash, 51.00 - 1.82, 1e-9);
        EXPECT_NEAR(exchange_cash(kalshi.exchange), 51.00 - 1.82, 1e-9);
        EXPECT_DOUBLE_EQ(e.paper_cash, 100);
        EXPECT_EQ(e.bots[0].status.status_text, "BUY 2 YES @ 90c (real money)");
    }
};

// With results sharing on, the fill is reported right after the pass that books it: the
// maker's server has the report before the worker's 3 s sleep, so well before the next pass
// asks Coinbase for the coin's price.
TEST_F(RealMoneyEndToEnd, WithSharingOnTheFillIsReportedRightAfterItsPass)
{
    open_market(std::floor(now_seconds()) + 90);
    start(false, json::array(), true);
    expect_real_buy();
    Position p;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        p = e.positions[0];
    }

    // Each pass asks for BTC's price first; the first ask at or after the pass's clock read is
    // the fill's own pass, the second the next one.
    auto ticker_asks_since = [&](double t) {
        std::vector<RecordedRequest> asks;
        for (const RecordedRequest& r : feeds.coinbase.log.requests())
            if (r.path == "/products/BTC-USD/ticker" && r.time >= t)
                asks.push_back(r);
        return asks;
    };
    auto reports = [&] {
        std::vector<RecordedRequest> fills;
        for (const RecordedRequest& r : maker.server.log.requests())
            if (r.path == "/v1/live_fill")
                fills.push_back(r);
        return fills;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ticker_asks_since(p.opened).size() < 2 || reports().empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<RecordedRequest> fills = reports();
    ASSERT_EQ(fills.size(), 1u);
    std::vector<RecordedRequest> asks = ticker_asks_since(p.opened);
    ASSERT_GE(asks.size(), 2u);
    EXPECT_GT(asks[1].time - fills[0].time, 2.0) << "the report waited for the worker's sleep or a later pass";
    json j = json::parse(fills[0].body);
    EXPECT_EQ(j["bot"], "BTC-15m");
    EXPECT_EQ(j["ticker"], ticker);
    EXPECT_EQ(j["side"], "yes");
    EXPECT_EQ(j["count"], 2);
    EXPECT_EQ(j["price"], p.price);
    EXPECT_EQ(j["fee"], p.fee);
    EXPECT_EQ(j["order_id"], p.order_id);
    EXPECT_EQ(j["ts"], p.opened);
    std::lock_guard<std::mutex> lock(e.mutex);
    EXPECT_TRUE(e.live_fills_to_report.empty());
}

// 2 contracts at 0.90 with 0.02 fees, real cash after settlement.
struct RealSettles : RealMoneyEndToEnd, ::testing::WithParamInterface<SettleOutcome> {};

TEST_P(RealSettles, BuysThenSettlesAfterTheClose)
{
    const SettleOutcome& o = GetParam();
    double close = std::floor(now_seconds()) + 10;
    open_market(close);
    start(false);
    expect_real_buy();

    kalshi.settle(ticker, o.result);
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        const Trade& t = e.trades.back();
        EXPECT_EQ(t.result, o.word);
        EXPECT_TRUE(t.live);
        EXPECT_EQ(t.count, 2);
        EXPECT_NEAR(t.pnl, o.pnl, 1e-9);
        EXPECT_GT(t.ts, close + settlement_delay);
        EXPECT_TRUE(e.positions.empty());
        // The payout credited on the engine's side is what the exchange paid.
        EXPECT_NEAR(e.real_cash, o.cash, 1e-9);
        EXPECT_NEAR(exchange_cash(kalshi.exchange), o.cash, 1e-9);
        char line[160];
        snprintf(line, sizeof line, "BTC-15m: REAL %s %s %+.2f", o.word, ticker.c_str(), o.pnl);
        EXPECT_TRUE(logged(e, line)) << line;
        const BotStatus& s = e.bots[0].status;
        EXPECT_EQ(s.real_wins + s.real_losses, 1u);
        EXPECT_EQ(s.real_wins, std::string(o.word) == "WIN" ? 1u : 0u);
        EXPECT_NEAR(s.real_pnl, o.pnl, 1e-9);
        EXPECT_TRUE(e.bots[0].entries.empty());
    }
    json t = saved_trade();
    EXPECT_EQ(t["result"], o.word);
    EXPECT_EQ(t["live"], true);
    EXPECT_NEAR(t["pnl"].get<double>(), o.pnl, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(RealMoneyEndToEnd, RealSettles,
                         ::testing::Values(
                             // WIN: 2 - 1.80 - 0.02 = 0.18; 49.18 + 2.00
                             SettleOutcome{"yes", "WIN", 0.18, 51.18},
                             // LOSS: -1.80 - 0.02 = -1.82; nothing paid
                             SettleOutcome{"no", "LOSS", -1.82, 49.18}),
                         settle_case_name);

TEST_F(RealMoneyEndToEnd, SellsOnItsStopLossWithAReduceOnlyOrder)
{
    open_market(std::floor(now_seconds()) + 90);
    start(true);
    expect_real_buy();

    // The YES bid falls to 60c, under the 70c stop: seen on one pass, sold on a later one
    // with a limit 3c under the bid, filled at the 60c bid. Sell fee 2 x 0.07 x 0.60 x 0.40
    // = 3.36 cents, rounded up to 0.04. pnl = 1.20 - 1.80 - 0.02 - 0.04 = -0.66.
    kalshi.set_book(ticker, {{60, 10}}, {{65, 10}});
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }));
    std::vector<json> sent = order_bodies(kalshi.exchange);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(order_id_number(sent[1]["client_order_id"], "vlts"), "1") << sent[1]["client_order_id"];  // first try
    EXPECT_EQ(sent[1]["reduce_only"], true);
    EXPECT_EQ(sent[1]["time_in_force"], "immediate_or_cancel");
    EXPECT_EQ(sent[1]["side"], "ask");
    EXPECT_EQ(sent[1]["price"], "0.5700");
    EXPECT_EQ(fake_position(kalshi.exchange, ticker), 0);
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        const Trade& t = e.trades.back();
        EXPECT_EQ(t.result, "STOP");
        EXPECT_TRUE(t.live);
        EXPECT_EQ(t.count, 2);
        EXPECT_NEAR(t.fee, 0.06, 1e-12);
        EXPECT_NEAR(t.pnl, -0.66, 1e-9);
        EXPECT_TRUE(e.positions.empty());
        EXPECT_TRUE(logged(e, "BTC-15m: REAL STOP-LOSS sold 2 YES @ 60c (bid under 70c) pnl -0.66 on " + ticker));
        // 49.18 + 1.20 - 0.04, read back from the exchange.
        EXPECT_NEAR(e.real_cash, 50.34, 1e-9);
        EXPECT_NEAR(exchange_cash(kalshi.exchange), 50.34, 1e-9);
    }
    json t = saved_trade();
    EXPECT_EQ(t["result"], "STOP");
    EXPECT_EQ(t["live"], true);
}

// The exchange fills an order but reports its average price in cents, a number no fill can
// have: the contracts are held all the same, and the program books them at the order's limit
// price (here the price the book filled at) with the fee formula.
TEST_F(RealMoneyEndToEnd, BuyWhoseFillPriceIsUnreadableIsBookedAtItsLimit)
{
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.order_reply_overrides = {{"average_fill_price", "90.0000"}};
    }
    double cash_before = exchange_cash(kalshi.exchange);
    open_market(std::floor(now_seconds()) + 90);
    start(false);
    ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }, 60));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.count, 2);
        EXPECT_NEAR(p.price, 0.90, 1e-12);
        EXPECT_NEAR(p.fee, 0.02, 1e-12);
        EXPECT_TRUE(logged(e, "BTC-15m: Kalshi's fill price was unreadable - booked at the order's limit price"));
        EXPECT_TRUE(logged(e, "BTC-15m: REAL buy 2 YES @ 90c on " + ticker));
    }
    expect_books_match_exchange(e, kalshi.exchange, cash_before);
}

TEST_F(RealMoneyEndToEnd, StopLossSaleWhoseFillPriceIsUnreadableIsBookedAtItsLimit)
{
    double cash_before = exchange_cash(kalshi.exchange);
    open_market(std::floor(now_seconds()) + 90);
    start(true);
    expect_real_buy();

    // The public quote shows a 63c bid, so the sale goes out at 60c, where the exchange's book
    // fills it; its reply gives the price in cents.
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.order_reply_overrides = {{"average_fill_price", "60.0000"}};
    }
    set_book(kalshi.exchange, ticker, {{60, 10}}, {{66, 10}});
    kalshi.markets.set_quote(ticker, 0.63, 0.66);
    ASSERT_TRUE(wait_until(e, [&] { return !e.trades.empty() && !e.dirty; }, 60));
    EXPECT_EQ(order_bodies(kalshi.exchange).back()["price"], "0.6000");
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_TRUE(e.positions.empty());
        const Trade& t = e.trades.back();
        EXPECT_EQ(t.result, "STOP");
        EXPECT_EQ(t.count, 2);
        // Sell fee 2 x 0.07 x 0.60 x 0.40 = 3.36 cents, rounded up to 0.04:
        // 1.20 - 1.80 - 0.02 - 0.04 = -0.66.
        EXPECT_NEAR(t.fee, 0.06, 1e-12);
        EXPECT_NEAR(t.pnl, -0.66, 1e-9);
        EXPECT_TRUE(logged(e, "BTC-15m: Kalshi's fill price was unreadable - booked at the order's limit price"));
    }
    expect_books_match_exchange(e, kalshi.exchange, cash_before);
}

struct Unfilled {
    const char* name;
    bool offer_taken;       // the 90c offer is gone from the book when the order comes
    bool transfer_refused;
    std::vector<std::string> lines;  // newest first, after the buy's evaluation
};

void PrintTo(const Unfilled& u, std::ostream* os)
{
    *os << u.name;
}

struct RealOrderDidNotFill : RealMoneyEndToEnd, ::testing::WithParamInterface<Unfilled> {};

TEST_P(RealOrderDidNotFill, IsLoggedAndCountsAsTheWindowsBet)
{
    const Unfilled& u = GetParam();
    if (u.transfer_refused) {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.canned["POST " + transfer_path] = {400, R"({"error":{"code":"transfers_paused"}})"};
    }
    open_market(std::floor(now_seconds()) + 90, !u.offer_taken);
    start(true);
    // The bot's next look at the market finds its window's one bet already made.
    ASSERT_TRUE(wait_until(e, [&] { return e.bots[0].status.status_text == "already bought this window"; }));
    std::lock_guard<std::mutex> lock(e.mutex);
    for (const std::string& line : u.lines)
        EXPECT_TRUE(logged(e, line)) << line;
    EXPECT_TRUE(e.positions.empty());
    EXPECT_EQ(e.bots[0].entries.at(ticker), 1u);
    EXPECT_EQ(e.first_side.count("BTC-15m|" + ticker), 0u);
    EXPECT_NEAR(e.real_cash, 51.00, 1e-9);
    EXPECT_EQ(order_bodies(kalshi.exchange).size(), 1u);
    json saved = json::parse(read_file("data/bot_state.json"));
    EXPECT_EQ(saved["bots"]["BTC-15m"]["entries"][ticker], 1);
}

INSTANTIATE_TEST_SUITE_P(
    RealMoneyEndToEnd, RealOrderDidNotFill,
    ::testing::Values(
        Unfilled{"NothingLeftOnTheBook", true, false, {moved_line, "BTC-15m: real order didn't fill"}},
        // Without the top-up the trading pot cannot pay, and the exchange refuses the order.
        Unfilled{"TransferAndOrderRefused",
                 false,
                 true,
                 {R"(Couldn't move cash between your Kalshi pots (HTTP 400: {"error":{"code":"transfers_paused"}}).)",
                  R"(BTC-15m: real order didn't fill (HTTP 400: {"error":{"code":"insufficient_balance",)"
                  R"("message":"not enough cash to pay for this order"}}))"}}),
    [](const ::testing::TestParamInfo<Unfilled>& info) { return std::string(info.param.name); });

TEST_F(RealMoneyEndToEnd, DailyLossStopMovesTheBetToPaper)
{
    // A real loss of 10.00 today reaches the starter rules' daily stop of 10.00.
    std::string today = today_date();
    json loss = {{"bot", "BTC-15m"}, {"count", 10},     {"day", today},  {"fee", 0.1},
                 {"live", true},     {"pnl", -10.0},    {"price", 0.99}, {"result", "LOSS"},
                 {"side", "yes"},    {"ticker", "KXBTC15M-OLD"}, {"ts", now_seconds() - 600}};
    open_market(std::floor(now_seconds()) + 90);
    start(true, json::array({loss}));
    ASSERT_TRUE(wait_until(e, [&] { return !e.positions.empty() && !e.dirty; }));
    if (today_date() != today)
        GTEST_SKIP() << "the local day changed during the test";
    std::lock_guard<std::mutex> lock(e.mutex);
    EXPECT_FALSE(e.positions[0].live);
    EXPECT_TRUE(logged(e, "BTC-15m: paper buy 2 YES @ 91c on " + ticker));
    const BotStatus& s = e.bots[0].status;
    EXPECT_TRUE(s.live);
    EXPECT_TRUE(s.daily_stop_hit);
    EXPECT_EQ(s.status_text, "BUY 2 YES @ 90c (paper)");
    EXPECT_TRUE(order_bodies(kalshi.exchange).empty());
    EXPECT_TRUE(kalshi_requests_to(kalshi.exchange, transfer_path).empty());
    EXPECT_NEAR(e.real_cash, 51.00, 1e-9);
}

}  // namespace
