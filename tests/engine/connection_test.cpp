/*
 * Tests the engine's Test connection path against a fake signed exchange served over loopback
 * HTTP. Each test's fixture resets the shared request clock, gives the fake the test RSA public
 * key, starts the server, points the client's host at it and writes the matching private key to a
 * file. load_key saves a key through the engine, test_connection asks the fake for the balance,
 * and status reads the resulting key_status under the engine's lock. The cases cover a missing
 * key, the balance wording across pots, refused and unreachable requests, secrets kept out of the
 * visible text, and a client shared across threads.
 */
#include "common/build_settings.h"
#include "common/clock.h"
#include "engine/engine.h"
#include "exchange/live_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_exchange.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <atomic>
#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Ends the balance text only in the shown cases where all the cash sits in the trading pot or no
// pot is known.
const std::string hint_tail =
    " Money you just deposited counts once the deposit clears; if a sum looks wrong, check kalshi.com.";

struct ConnectionTest : ::testing::Test {
    FakeKalshiExchange kalshi;  // outlives the server
    FakeHttpServer server;
    TempDir dir;
    // Declared last, so it is destroyed first, before the server and the fake it talks to.
    Engine engine;

    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        {
            // The clock offset and last sync are shared across tests, so a sync left by an earlier
            // test must not shift this one's request stamps.
            std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
            kalshi::live::clock_offset = 0;
            kalshi::live::last_clock_sync = Moment{};
        }
        set_public_key(kalshi, rsa2048_key().public_pem);
        add_kalshi_account_routes(server.server, kalshi);
        server.start();
        set_kalshi_host(server.url());
        std::filesystem::create_directories("config");
        write_test_file("keys/k.pem", rsa2048_key().pkcs8);
    }

    void load_key(const std::string& key_id = "test-key-id")
    {
        ASSERT_EQ(engine.save_api_key(key_id, "keys/k.pem"),
                  "Key loaded - press Test connection to check it with Kalshi.");
    }
    // The server thread reads the fake while tests run, so every change to it is made under its
    // mutex.
    template <class F>
    void with_fake(F f)
    {
        std::lock_guard<std::mutex> lock(kalshi.mutex);
        f(kalshi);
    }
    std::string status()
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.key_status;
    }
};

}  // namespace

TEST_F(ConnectionTest, WithoutAClient)
{
    engine.test_connection();
    EXPECT_EQ(status(), "Save your Key ID and key file first.");

    engine.save_api_key("id", "keys/missing.pem");
    engine.test_connection();  // the key's own problem stays in view
    EXPECT_EQ(status(), "Couldn't find a file at that location. Use Browse to pick the key file Kalshi downloaded.");
    // Neither failure got as far as sending a request.
    EXPECT_TRUE(kalshi_requests(kalshi).empty());
}

TEST_F(ConnectionTest, BalanceTexts)
{
    // Pot amounts are in ten-thousandths of a dollar: 300000 + 500000 gives $80.00, and a fill's
    // exchange_index of 1 marks pot 1 ($50.00) as the trading pot. With no pots, balance_cents
    // 8000 gives the $80.00.
    struct {
        const char* name;
        std::vector<FakePot> pots;
        int64_t cents;
        std::string fills;
        std::string text;
        double total;
    } cases[] = {
        {"all cash in the trading pot", {{0, 500000, true}}, 0, R"([{"exchange_index": 0}])",
         "Connected. Kalshi cash $50.00." + hint_tail, 50.0},
        {"cash in two pots", {{0, 300000, true}, {1, 500000, false}}, 0, R"([{"exchange_index": 1}])",
         "Connected. Kalshi cash $80.00 ($50.00 of it is in the pot these markets trade on).", 80.0},
        {"trading pot unknown", {}, 8000, "[]", "Connected. Kalshi cash $80.00." + hint_tail, 80.0},
        {"one cent outside the trading pot", {{0, 100000, true}, {1, 100, true}}, 0, R"([{"exchange_index": 0}])",
         "Connected. Kalshi cash $10.01 ($10.00 of it is in the pot these markets trade on).", 10.01},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_fake([&](FakeKalshiExchange& k) {
            k.pots = c.pots;
            k.balance_cents = c.cents;
            k.fills = nlohmann::json::parse(c.fills);
        });
        load_key();  // a fresh client learns its pot afresh
        // Taken before the call, so the check shows last_balance_time was refreshed by this test.
        SteadyTime before = steady_now();
        engine.test_connection();
        EXPECT_EQ(status(), c.text);
        std::lock_guard<std::mutex> lock(engine.mutex);
        EXPECT_DOUBLE_EQ(engine.real_cash, c.total);
        EXPECT_GE(engine.last_balance_time, before);
    }
}

TEST_F(ConnectionTest, RefusalShowsAtMostTwoHundredBytes)
{
    // The body alone is over 500 bytes, so the status keeps only the first 200 characters of "HTTP
    // 403: " plus the body.
    const std::string body = "{\"error\":\"" + std::string(500, 'r') + "\"}";
    with_fake([&](FakeKalshiExchange& k) { k.canned["GET /trade-api/v2/portfolio/balance"] = {403, body}; });
    load_key();
    engine.test_connection();
    EXPECT_EQ(status(), "Kalshi said no: " + ("HTTP 403: " + body).substr(0, 200));
    std::lock_guard<std::mutex> lock(engine.mutex);
    // A refused read leaves real_cash at -1.
    EXPECT_EQ(engine.real_cash, -1.0);
}

TEST_F(ConnectionTest, WrongKeyIdIsRefusedByTheExchange)
{
    load_key("someone-else");
    engine.test_connection();
    // rfind at position 0 is a prefix check; the rest of the 401 text is not pinned.
    EXPECT_EQ(status().rfind("Kalshi said no: HTTP 401: ", 0), 0u) << status();
}

TEST_F(ConnectionTest, UnreachableExchange)
{
    load_key();
    // Stopped after the key loads, so only the request itself fails.
    server.stop();
    engine.test_connection();
    EXPECT_EQ(status(), "Kalshi said no: Couldn't connect to server");
}

TEST_F(ConnectionTest, SignatureAndKeyNeverShow)
{
    load_key();
    engine.test_connection();
    auto seen = kalshi_requests_to(kalshi, "/trade-api/v2/portfolio/balance");
    ASSERT_FALSE(seen.empty());
    std::lock_guard<std::mutex> lock(engine.mutex);
    std::string visible = engine.key_status;
    for (const std::string& l : engine.log)
        visible += l;
    EXPECT_TRUE(visible.find(seen[0].signature) == std::string::npos) << "signature is visible";
    EXPECT_TRUE(visible.find(pem_body(rsa2048_key().pkcs8).substr(0, 64)) == std::string::npos) << "key is visible";
}

// Run under ThreadSanitizer: the connection test, a worker using its own copy of the same
// client, and a key reload on the main thread, all at once.
TEST_F(ConnectionTest, RunsBesideAnotherUserOfTheSameClient)
{
    with_fake([](FakeKalshiExchange& k) {
        k.pots = {{0, 300000, true}, {1, 500000, false}};
        k.fills = nlohmann::json::parse(R"([{"exchange_index": 1}])");
    });
    load_key();
    std::shared_ptr<kalshi::live::LiveClient> worker_copy;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // The worker keeps its own shared_ptr, so the old client stays alive after load_key
        // replaces engine.client.
        worker_copy = engine.client;
    }
    std::atomic<int> worker_failures{0};
    std::thread worker([&] {
        for (int i = 0; i < 5; i++) {
            if (!worker_copy->get_balance().ok)
                worker_failures++;
            kalshi::live::OrderRequest o;
            o.ticker = "KXETH15M-26DEC141215-T3000";
            o.side = "no";
            o.action = "buy";
            o.price_cents = 92;
            o.ioc = true;
            if (!worker_copy->place_order(o).ok)
                worker_failures++;
        }
    });
    std::thread tester([&] {
        for (int i = 0; i < 3; i++)
            engine.test_connection();
    });
    std::thread settings([&] { load_key(); });  // replaces the client while both run
    settings.join();
    tester.join();
    worker.join();
    EXPECT_EQ(worker_failures.load(), 0);
    engine.test_connection();
    // The status after the threads end comes from the client the reload installed.
    EXPECT_EQ(status().rfind("Connected. Kalshi cash $80.00", 0), 0u) << status();
}
