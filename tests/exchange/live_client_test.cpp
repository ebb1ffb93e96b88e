#include "tests/exchange/exchange_fixture.h"

#include "common/clock.h"
#include "common/http_request.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using namespace kalshi::live;

using LiveClientTest = ExchangeTest;

TEST_F(LiveClientTest, QueryIsSentButNotSigned)
{
    HttpResponse res = client->send_request("GET", "/trade-api/v2/portfolio/fills?limit=5", "");
    EXPECT_EQ(res.error, "");
    EXPECT_EQ(res.status, 200);  // the fake checked the signature over the path without the query
    auto fills = kalshi_requests_to(kalshi, fills_path);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].target, "/trade-api/v2/portfolio/fills?limit=5");
    EXPECT_TRUE(verify_pss(rsa2048_key().public_pem, fills[0].timestamp + "GET/trade-api/v2/portfolio/fills",
                           fills[0].signature));
}

TEST_F(LiveClientTest, EveryMethodCarriesTheSignedHeaders)
{
    struct {
        std::string method, path, body, expect_body;
    } cases[] = {
        {"GET", balance_path, "", ""},
        {"POST", transfer_path, R"({"amount":1})", R"({"amount":1})"},
        {"DELETE", orders_path + "/abc", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        client->send_request(c.method, c.path, c.body);
        auto seen = kalshi_requests_to(kalshi, c.path);
        ASSERT_EQ(seen.size(), 1u);
        const FakeKalshiRequest& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.body, c.expect_body);
        EXPECT_EQ(r.key, "test-key-id");
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.user_agent, "orvanedesk/1.0");
        EXPECT_NE(r.status, 401);  // signature and stamp accepted (the route may still refuse the content)
        EXPECT_TRUE(verify_pss(rsa2048_key().public_pem, r.timestamp + c.method + c.path, r.signature));
    }
}

TEST_F(LiveClientTest, TimestampRefusalResyncsAndRetriesOnce)
{
    ASSERT_TRUE(client->get_balance().ok);  // synced
    with_fake([](FakeKalshiExchange& k) { k.timestamp_refusals = 1; });
    HttpResponse res = client->send_request("GET", balance_path, "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.error, "");
    auto balance = kalshi_requests_to(kalshi, balance_path);
    ASSERT_EQ(balance.size(), 3u);
    EXPECT_EQ(balance[1].status, 401);
    EXPECT_EQ(balance[2].status, 200);
    EXPECT_NE(balance[1].timestamp, balance[2].timestamp);
    EXPECT_EQ(count_to(status_path), 2u);  // the first sync, then one forced
}

TEST_F(LiveClientTest, SecondRefusalIsReturnedWithoutAThirdTry)
{
    with_fake([](FakeKalshiExchange& k) { k.timestamp_refusals = 5; });
    HttpResponse res = client->send_request("GET", balance_path, "");
    EXPECT_EQ(res.status, 401);
    EXPECT_NE(res.body.find("timestamp"), std::string::npos);
    EXPECT_EQ(count_to(balance_path), 2u);
    EXPECT_EQ(count_to(status_path), 2u);
}

TEST_F(LiveClientTest, ExchangeClockJumpIsCaughtByTheRetry)
{
    ASSERT_TRUE(client->get_balance().ok);
    // The exchange's clock moves two minutes while our offset is fresh (no probe is due).
    with_fake([](FakeKalshiExchange& k) { k.clock_offset += 120; });
    BalanceResult b = client->get_balance();
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_NEAR(request_clock_offset(), 420.0, 1.5);
}

TEST_F(LiveClientTest, OtherRefusalsAreNotRetried)
{
    // Signed with a key the exchange does not know: 401 without "timestamp".
    auto stranger = client_for(other_rsa2048_key().pkcs8, "test-key-id", kalshi_host_url);
    HttpResponse res = stranger->send_request("GET", balance_path, "");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body.find("timestamp"), std::string::npos);
    EXPECT_EQ(count_to(balance_path), 1u);

    with_fake([](FakeKalshiExchange& k) { k.canned["GET " + balance_path] = {500, "timestamp"}; });
    res = client->send_request("GET", balance_path, "");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(count_to(balance_path), 2u);
}

TEST_F(LiveClientTest, SigningFailureSendsNothing)
{
    LiveClient keyless("test-key-id", Signer(), kalshi_host_url);
    HttpResponse res = keyless.send_request("GET", balance_path, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.error, "signing failed: no key loaded");
    EXPECT_TRUE(res.not_sent);
    EXPECT_EQ(count_to(balance_path), 0u);
}

TEST_F(LiveClientTest, TransportFailureHasStatusZeroAndCurlsText)
{
    server.stop();
    HttpResponse res = client->send_request("GET", balance_path, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.error, "Couldn't connect to server");
    EXPECT_TRUE(res.not_sent);
}

TEST_F(LiveClientTest, TwoThreadsShareOneClient)
{
    with_fake([](FakeKalshiExchange& k) {
        k.pots = {{0, 100000, true}, {1, 50000, false}};
        k.fills = nlohmann::json::parse(R"([{"exchange_index": 1}])");
    });
    std::atomic<int> failures{0};
    auto work = [&](int id) {
        for (int i = 0; i < 6; i++) {
            BalanceResult b = client->get_balance();
            if (!b.ok)
                failures++;
            OrderRequest o;
            o.ticker = "KXBTC15M-26DEC141215-T90000";
            o.side = "yes";
            o.action = "buy";
            o.count = 1;
            o.price_cents = 90;
            o.ioc = true;
            o.client_order_id = "t" + std::to_string(id) + "-" + std::to_string(i);
            if (!client->place_order(o).ok)
                failures++;
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_to(fills_path), 1u);  // the pot is asked for once per client
    int32_t pot;
    {
        std::lock_guard<std::mutex> lock(client->state_mutex);
        pot = client->pot_index_cache;
    }
    EXPECT_EQ(pot, 1);
}

TEST_F(LiveClientTest, ASignedReplyPastTheLimitFailsTheRequest)
{
    // A reply the exchange checked the signature for, eight times larger than any it sends.
    with_fake([](FakeKalshiExchange& k) {
        k.canned["GET " + balance_path] = {200, "{\"balance\":1,\"pad\":\"" + std::string(32 * mebibyte, 'x') + "\"}"};
    });
    BalanceResult b = client->get_balance();
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "reply too large (over 4 MiB)");
    EXPECT_EQ(kalshi_requests_to(kalshi, balance_path).at(0).status, 200);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A gate the fake's server thread waits at, before its routes, for the requests of one path.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::string path;    // held path; empty: nothing is held
    int arrived = 0;     // requests of that path that reached the gate

    void hold(const std::string& p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        path = p;
        arrived = 0;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        path.clear();
        changed.notify_all();
    }
    // On the server's thread; at most 20 s, so a failed test still ends.
    void pass(const std::string& p)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (p != path)
            return;
        arrived++;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return path != p; });
    }
    bool wait_arrived(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= n; });
    }
};

// The exchange as the program meets it at shutdown: it takes a request and never answers,
// until the test opens the gate.
struct ClosingTest : ExchangeTest {
    Gate gate;

    void SetUp() override
    {
        server.server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            gate.pass(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        ExchangeTest::SetUp();
        ASSERT_TRUE(client->get_balance().ok);  // the clock is synced: no probe before what follows
    }
    void TearDown() override
    {
        gate.open();
        exchange_reads_allowed = true;
    }
};

}  // namespace

TEST_F(ClosingTest, AReadInFlightStopsWithinASecondAndNoneIsSentAfter)
{
    gate.hold(balance_path);
    BalanceResult held;
    double took = 0;
    std::thread reader([&] {
        held = client->get_balance();
    });
    ASSERT_TRUE(gate.wait_arrived(1));
    auto stopped_at = std::chrono::steady_clock::now();
    stop_exchange_reads();
    reader.join();
    took = seconds_since(stopped_at);
    EXPECT_FALSE(held.ok);
    EXPECT_FALSE(held.error.empty());
    EXPECT_LT(took, 1.5);

    // A later read, its clock probe and its retry are not sent at all. The held read goes on
    // to the fake's routes once the gate opens: wait until it is recorded before the log is
    // cleared, so that it is not taken for a later one.
    gate.open();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_to(balance_path) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_to(balance_path), 2u);
    with_fake([](FakeKalshiExchange& k) {
        k.timestamp_refusals = 1;
        k.requests.clear();
    });
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        last_clock_sync = Moment{};  // a probe would be due
    }
    BalanceResult later = client->get_balance();
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.error, exchange_closing_text);
    OrderStatus order = client->get_order("o-1");
    EXPECT_EQ(order.error, exchange_closing_text);
    HttpResponse refused = client->send_request("GET", balance_path, "");
    EXPECT_EQ(refused.error, exchange_closing_text);
    EXPECT_TRUE(refused.not_sent);
    OrderLookup lookup = client->find_order("KXBTC15M-26DEC141215-T90000", now_seconds(), 0, "vlt-1");
    EXPECT_FALSE(lookup.answered);
    EXPECT_EQ(lookup.error, exchange_closing_text);
    EXPECT_TRUE(kalshi_requests(kalshi).empty());
}

TEST_F(ClosingTest, AnOrderOnItsWayGetsItsAnswer)
{
    // A read to a host that never answers shows when reads have been stopped.
    FakeHttpServer silent;
    Gate silent_gate;
    silent.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        silent_gate.pass(req.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    silent.start();
    silent_gate.hold("/never");

    gate.hold(orders_path);
    OrderRequest o;
    o.ticker = "KXBTC15M-26DEC141215-T90000";
    o.side = "yes";
    o.action = "buy";
    o.count = 2;
    o.price_cents = 90;
    o.ioc = true;
    o.client_order_id = "closing-1";
    OrderResult placed;
    std::thread buyer([&] { placed = client->place_order(o); });
    ASSERT_TRUE(gate.wait_arrived(1));

    HttpCall read;
    read.url = silent.url() + "/never";
    read.keep_going = &exchange_reads_allowed;
    HttpReply stopped_read;
    std::thread reader([&] { stopped_read = http_request(read); });
    ASSERT_TRUE(silent_gate.wait_arrived(1));
    auto stopped_at = std::chrono::steady_clock::now();
    stop_exchange_reads();
    reader.join();
    EXPECT_FALSE(stopped_read.error.empty());
    // The order is held well past the time a stopped transfer takes to end (a tenth of a second);
    // only then does the exchange answer it.
    while (seconds_since(stopped_at) < 1.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
    buyer.join();
    EXPECT_TRUE(placed.ok) << placed.error;
    EXPECT_EQ(placed.filled, 2);

    // An order after the stop still goes out: nothing about it is left unknown.
    o.client_order_id = "closing-2";
    OrderResult later = client->place_order(o);
    EXPECT_TRUE(later.ok) << later.error;
    silent_gate.open();
}
