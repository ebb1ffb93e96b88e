// A fake Kalshi exchange for tests: the account routes of trade API v2 and the exchange
// status, checked the way the real exchange checks them, as routes on a FakeHttpServer.
// Other routes (the public market requests) can be added to the same server.
//
//   FakeHttpServer server;
//   FakeKalshiExchange kalshi;               // settings first, then:
//   set_public_key(kalshi, rsa2048_key().public_pem);
//   add_kalshi_account_routes(server.server, kalshi);
//   server.start();
//   set_kalshi_host(server.url());
//
// Signed routes, each answered only when all of these hold (else 401, nothing changes):
//   - KALSHI-ACCESS-KEY equals key_id;
//   - KALSHI-ACCESS-TIMESTAMP (milliseconds) lies within timestamp_tolerance of the fake's own
//     clock, which runs clock_offset seconds off the machine's; else the 401 body names the
//     "timestamp" (as the real exchange's does);
//   - KALSHI-ACCESS-SIGNATURE verifies: RSA-PSS, SHA-256, MGF1 SHA-256, salt 32, over the
//     timestamp digits + method + the raw request path without its query, against the public key.
//   GET    /trade-api/v2/portfolio/balance      {"balance": cents, "balance_breakdown": [pots]}
//   GET    /trade-api/v2/portfolio/fills        {"fills": fills}
//   POST   /trade-api/v2/portfolio/intra_exchange_instance_transfer   moves money between pots
//   POST   /trade-api/v2/portfolio/events/orders                      creates an order
//   GET    /trade-api/v2/portfolio/orders/{id}                        reads it
//   DELETE /trade-api/v2/portfolio/events/orders/{id}                 cancels a resting order
//   POST bodies must be JSON objects sent as "Content-Type: application/json" (else 400), and
//   every member the client sends is checked for its form (else 400).
// Unsigned:
//   GET    /trade-api/v2/exchange/status   with a Date header on the fake's clock (or date_text)
//
// The server answers one request at a time (two clients' requests queue), since cpp-httplib's
// worker threads race with each other inside the library.
// Every request is recorded. Handlers run on the server's thread: once the server runs, read
// or change the fake only while holding `mutex`, or through the functions below.
#pragma once
#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// One pot of the account's cash, in ten-thousandths of a dollar (as transfers count it).
struct FakePot {
    int32_t index = 0;
    int64_t amount = 0;
    bool as_text = true;  // its balance is sent as a decimal text ("12.5000"), else a number
};

struct FakeKalshiRequest {
    std::string method;
    std::string target;        // raw path with its query
    std::string path;          // raw path without the query
    std::string body;
    std::string key;           // KALSHI-ACCESS-KEY
    std::string timestamp;     // KALSHI-ACCESS-TIMESTAMP
    std::string signature;     // KALSHI-ACCESS-SIGNATURE
    std::string content_type;
    std::string user_agent;
    int status = 0;            // what the fake answered
};

// A reply given instead of the route's own, after the signature checks passed.
struct FakeReply {
    int status = 200;
    std::string body;
};

struct FakeKalshiExchange {
    std::mutex mutex;

    // Who may sign.
    std::string key_id = "test-key-id";
    std::shared_ptr<EVP_PKEY> public_key;

    // The fake's clock: the machine's clock plus clock_offset seconds.
    double clock_offset = 300.0;
    double timestamp_tolerance = 5.0;   // seconds either side
    int timestamp_refusals = 0;         // the next n signed requests get the "timestamp" 401 anyway

    // Exchange status.
    int status_code = 200;
    std::string date_text;              // sent as the Date header verbatim when not empty

    // Account.
    int64_t balance_cents = 0;          // the balance when no pots are set
    std::vector<FakePot> pots;          // the balance is their sum; sent as "balance_breakdown"
    nlohmann::json fills = nlohmann::json::array();

    // Orders. An immediate order fills up to fill_limit contracts (-1: all) at its price.
    int fill_limit = -1;
    double fee_per_contract = 0.02;
    std::map<std::string, nlohmann::json> orders;  // by order id: the order object that GET returns
    int orders_made = 0;

    // "METHOD /raw/path" -> a canned reply for that route.
    std::map<std::string, FakeReply> canned;

    std::vector<FakeKalshiRequest> requests;
};

// Sets the public key that signatures are checked against (a "-----BEGIN PUBLIC KEY-----" PEM).
void set_public_key(FakeKalshiExchange& fake, const std::string& public_pem);
// Adds the routes above to a server that has not started yet and makes it answer one request
// at a time. The fake must outlive the server.
void add_kalshi_account_routes(httplib::Server& server, FakeKalshiExchange& fake);

// Copies taken under the fake's mutex.
std::vector<FakeKalshiRequest> kalshi_requests(FakeKalshiExchange& fake);
// Requests whose raw path (without query) equals path.
std::vector<FakeKalshiRequest> kalshi_requests_to(FakeKalshiExchange& fake, const std::string& path);
// The fake's clock in seconds since 1970.
double fake_exchange_now(const FakeKalshiExchange& fake);
