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
//   GET    /trade-api/v2/portfolio/orders?ticker=T&min_ts=S[&cursor=C] the account's orders
//   DELETE /trade-api/v2/portfolio/events/orders/{id}                 cancels a resting order
//   POST bodies must be JSON objects sent as "Content-Type: application/json" (else 400), and
//   every member the client sends is checked for its form (else 400).
// Unsigned:
//   GET    /trade-api/v2/exchange/status   with a Date header on the fake's clock (or date_text);
//                                          on_status_read is called as it is answered
//
// Orders on a market with a book (set_book) trade as on the real exchange:
//   - an immediate order takes the book levels it crosses, best first and at their own prices,
//     up to its count, and the rest is cancelled; the average fill price is a YES price;
//   - the fee is the taker fee on what filled: 0.07 x contracts x P x (1 - P), rounded up to
//     a whole cent over the order, reported per contract ("average_fee_paid") and in total;
//   - cash: the order pot (order_pot), or balance_cents when there are no pots, pays for new
//     contracts and the fee and receives what closing contracts bring; an order whose new
//     contracts and fee at its limit price the cash cannot pay is refused (400
//     "insufficient_balance") before anything trades;
//   - positions are kept per ticker (+ YES, - NO); a reduce-only order fills at most what
//     reduces the position, and is refused (400) when it would reduce nothing;
//   - each fill is put at the front of `fills` with the order pot's exchange index;
//   - settle_position pays one dollar per winning contract and closes the position.
// Markets without a book keep a simpler rule: an immediate order fills up to fill_limit at its
// own price with fee_per_contract, and no cash or position moves.
//
// An order that is not immediate rests ("resting") until it is cancelled, filled by
// fill_resting_order (a seller meets it; resting orders never trade against later book
// changes) or its "expiration_time" passes on the fake's clock, which cancels it. On a market
// with a book a post-only order that would cross the other side is refused (400
// "post_only_cross"), as is one whose contracts the cash cannot pay at its price; the cash
// moves when it fills, with the maker fee 0.0175 x contracts x P x (1 - P) rounded up to a
// whole cent ("maker_fees_dollars").
//
// Reading or cancelling an order the fake never made answers 404 "not_found", as the real
// exchange does for an order it does not know.
//
// Every order carries "created_time" (ISO 8601 UTC on the fake's clock, whole seconds) and its
// "client_order_id" when one was sent; order_times keeps the creation time as a number. The
// order list takes "ticker" and "min_ts" (whole seconds; both required, else 400) and answers
// {"orders": [...], "cursor": "..."}: the orders on that ticker made at min_ts or later, newest
// first, list_page_size to a page, each as the fake holds it (no read overrides) but without
// "average_fee_paid" (the list gives fees in total only). "cursor" names the next page ("" on
// the last); it holds characters that must be percent-encoded, and a cursor the fake did not
// give answers 400. An order put into `orders` by hand is listed once order_times has it.
//
// The next order_read_html_404s reads of an order answer a proxy's HTML 404 page (text/html),
// not the exchange's JSON, whether or not the order exists.
//
// Replies that go astray, for the next order_reply_losses create-order requests that pass the
// signature checks (order_reply_loss says how; canned replies take no loss):
//   gateway_page        the order is made; a gateway answers 504 with its HTML page (text/html)
//   connection_closed   the order is made; the connection closes with no reply at all
//   late_reply          the order is made; the reply comes late_reply_seconds later, past the
//                       client's time-out (the fake's mutex is free meanwhile, but the server
//                       answers nothing else: keep it short)
//   no_order_id         the order is made; its 201 reply lacks "order_id"
//   fixed_point_counts  the order is made; its 201 reply gives the counts only as
//                       "fill_count_fp" and "remaining_count_fp"
//   lost_before_made    the gateway's 504 page, and nothing is made
// A refused order (400) is refused all the same; gateway_page, connection_closed and
// late_reply then lose the refusal instead.
//
// The server answers one request at a time (two clients' requests queue), since cpp-httplib's
// worker threads race with each other inside the library.
// Every request is recorded. Handlers run on the server's thread: once the server runs, read
// or change the fake only while holding `mutex`, or through the functions below.
#pragma once
#include <httplib.h>

#include <cstdint>
#include <functional>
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

// One price level of a market's YES book: contracts on offer at a price in cents.
struct FakeLevel {
    int cents = 0;
    int64_t count = 0;
};

// A market's YES book: bids are buyers of YES (a NO seller meets them), asks are sellers of YES.
struct FakeBook {
    std::vector<FakeLevel> bids;
    std::vector<FakeLevel> asks;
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

// How a create-order reply goes astray (see above).
enum class FakeReplyLoss {
    gateway_page,
    connection_closed,
    late_reply,
    no_order_id,
    fixed_point_counts,
    lost_before_made,
};

struct FakeKalshiExchange {
    std::mutex mutex;

    // Who may sign.
    std::string key_id = "test-key-id";
    std::shared_ptr<EVP_PKEY> public_key;

    // The fake's clock: the machine's clock (the kernel's, whatever a preloaded library makes the
    // test process read) plus clock_offset seconds.
    double clock_offset = 300.0;
    double timestamp_tolerance = 5.0;   // seconds either side
    int timestamp_refusals = 0;         // the next n signed requests get the "timestamp" 401 anyway

    // Exchange status.
    int status_code = 200;
    std::string date_text;              // sent as the Date header verbatim when not empty
    // Called as each status request is answered, its Date taken, before the reply leaves (with
    // `mutex` held): a test can step its own process's wall clock while the client waits.
    std::function<void()> on_status_read;

    // Account.
    int64_t balance_cents = 0;          // the balance when no pots are set
    std::vector<FakePot> pots;          // the balance is their sum; sent as "balance_breakdown"
    nlohmann::json fills = nlohmann::json::array();

    // Orders. An immediate order fills up to fill_limit contracts (-1: all) at its price.
    int fill_limit = -1;
    double fee_per_contract = 0.02;
    std::map<std::string, nlohmann::json> orders;  // by order id: the order object that GET returns
    std::map<std::string, double> order_times;     // by order id: when it was made, on the fake's clock
    int orders_made = 0;
    size_t list_page_size = 100;                   // orders per page of the order list (1 or more)

    // Markets with a book trade against it (see above).
    std::map<std::string, FakeBook> books;         // by ticker
    std::map<std::string, int64_t> positions;      // by ticker: + YES contracts, - NO contracts
    int32_t order_pot = 0;                          // exchange index of the pot that pays for orders

    // "METHOD /raw/path" -> a canned reply for that route.
    std::map<std::string, FakeReply> canned;

    // An exchange that answers badly now and then (after the signature checks, like canned):
    int order_read_failures = 0;    // the next n order reads answer 503, whatever the order
    int order_read_html_404s = 0;   // the next n order reads answer a proxy's HTML 404 page
    int cancel_failures = 0;        // the next n cancels answer 503, and the order goes on resting
    // Create-order replies that go astray (see above).
    int order_reply_losses = 0;
    FakeReplyLoss order_reply_loss = FakeReplyLoss::gateway_page;
    double late_reply_seconds = 13.0;  // past the client's own 12 s
    // Members laid over the order object of each create-order reply and of each order read,
    // standing for an exchange that misreports them; the order itself keeps its true values.
    nlohmann::json order_reply_overrides = nlohmann::json::object();
    nlohmann::json order_read_overrides = nlohmann::json::object();
    // Called with each order the moment it is made, before its reply leaves (with `mutex`
    // held): what a client killed then has left behind can be taken here.
    std::function<void(const nlohmann::json& order)> on_order_made;

    std::vector<FakeKalshiRequest> requests;
};

// Sets the public key that signatures are checked against (a "-----BEGIN PUBLIC KEY-----" PEM).
void set_public_key(FakeKalshiExchange& fake, const std::string& public_pem);
// Adds the routes above to a server that has not started yet and makes it answer one request
// at a time. The fake must outlive the server.
void add_kalshi_account_routes(httplib::Server& server, FakeKalshiExchange& fake);

// Gives a market a book (replacing its old one); its orders then trade against it.
void set_book(FakeKalshiExchange& fake, const std::string& ticker, std::vector<FakeLevel> bids,
              std::vector<FakeLevel> asks);
// Settles a market: each contract of the account's position on the winning side pays one
// dollar into the order's cash; the position closes.
void settle_position(FakeKalshiExchange& fake, const std::string& ticker, const std::string& result);
// A seller meets count contracts of a resting order at its price (see above); false when the
// order is unknown, not resting or has fewer contracts left.
bool fill_resting_order(FakeKalshiExchange& fake, const std::string& order_id, int64_t count);
// The account's cash in ten-thousandths of a dollar: all pots, or balance_cents without pots.
int64_t account_cash(FakeKalshiExchange& fake);
// Contracts held on a ticker: + YES, - NO.
int64_t fake_position(FakeKalshiExchange& fake, const std::string& ticker);

// Copies taken under the fake's mutex.
std::vector<FakeKalshiRequest> kalshi_requests(FakeKalshiExchange& fake);
// Requests whose raw path (without query) equals path.
std::vector<FakeKalshiRequest> kalshi_requests_to(FakeKalshiExchange& fake, const std::string& path);
// The fake's clock in seconds since 1970.
double fake_exchange_now(const FakeKalshiExchange& fake);
