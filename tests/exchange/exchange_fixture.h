// A client on the test key, talking to a fake exchange whose clock runs five minutes off
// the machine's, with the process-wide request clock reset (never synced).
#pragma once
#include "common/build_settings.h"
#include "exchange/live_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_exchange.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>

inline void reset_request_clock()
{
    std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
    kalshi::live::clock_offset = 0;
    kalshi::live::last_clock_sync = Moment{};
}

inline double request_clock_offset()
{
    std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
    return kalshi::live::clock_offset;
}

// A client for the key in pem (written to a file and loaded as the program does).
inline std::shared_ptr<kalshi::live::LiveClient> client_for(const std::string& pem, const std::string& key_id,
                                                            const std::string& base_url)
{
    static int files = 0;
    std::string path = "key" + std::to_string(++files) + ".pem";
    write_test_file(path, pem);
    std::string error;
    std::optional<kalshi::live::Signer> signer = kalshi::live::load_private_key(path, error);
    EXPECT_TRUE(signer.has_value()) << error;
    if (!signer)
        return nullptr;
    return std::make_shared<kalshi::live::LiveClient>(key_id, std::move(*signer), base_url);
}

struct ExchangeTest : ::testing::Test {
    FakeKalshiExchange kalshi;  // outlives the server that calls into it
    FakeHttpServer server;
    TempDir dir;
    std::shared_ptr<kalshi::live::LiveClient> client;

    void SetUp() override
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        reset_request_clock();
        set_public_key(kalshi, rsa2048_key().public_pem);
        add_kalshi_account_routes(server.server, kalshi);
        server.start();
        set_kalshi_host(server.url());
        client = client_for(rsa2048_key().pkcs8, kalshi.key_id, kalshi_host_url);
        ASSERT_TRUE(client);
    }

    // Runs f on the fake's state under its lock.
    template <class F>
    void with_fake(F f)
    {
        std::lock_guard<std::mutex> lock(kalshi.mutex);
        f(kalshi);
    }

    size_t count_to(const std::string& path) { return kalshi_requests_to(kalshi, path).size(); }
};

inline const std::string status_path = "/trade-api/v2/exchange/status";
inline const std::string balance_path = "/trade-api/v2/portfolio/balance";
inline const std::string fills_path = "/trade-api/v2/portfolio/fills";
inline const std::string transfer_path = "/trade-api/v2/portfolio/intra_exchange_instance_transfer";
inline const std::string orders_path = "/trade-api/v2/portfolio/events/orders";
inline const std::string order_list_path = "/trade-api/v2/portfolio/orders";

// A market whose book fills an immediate buy of 2 YES at 92 as 1 @ 90 and 1 @ 92: an average
// of 0.91 and a taker fee of 0.07 x (0.90 x 0.10 + 0.92 x 0.08) = 0.011452 dollars, rounded up
// to 2 cents over the order, so 0.01 a contract. Call with the fake's mutex held.
inline const std::string book_ticker = "KXBTC15M-26DEC141215-T90000";
inline void stock_book(FakeKalshiExchange& k)
{
    k.balance_cents = 100000;
    k.books[book_ticker] = FakeBook{{}, {{90, 1}, {92, 5}}};
}

inline kalshi::live::OrderRequest buy_two_at_92(const std::string& client_order_id)
{
    kalshi::live::OrderRequest o;
    o.ticker = book_ticker;
    o.side = "yes";
    o.action = "buy";
    o.count = 2;
    o.price_cents = 92;
    o.ioc = true;
    o.client_order_id = client_order_id;
    return o;
}

// Orders the fake holds with this client order id.
inline int orders_with_client_id(FakeKalshiExchange& k, const std::string& client_order_id)
{
    std::lock_guard<std::mutex> lock(k.mutex);
    int n = 0;
    for (const auto& [id, order] : k.orders)
        n += order.value("client_order_id", "") == client_order_id;
    return n;
}
