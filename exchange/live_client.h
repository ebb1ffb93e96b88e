// The Kalshi exchange client: signed account requests timed on the exchange's clock, and the
// account operations (balance and pots, transfers between pots, orders).
#pragma once
#include "common/clock.h"
#include "exchange/signer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalshi::live {

// User agent of the signed requests and the clock probe.
inline constexpr const char* exchange_user_agent = "orvanedesk/1.0";

// One signed exchange.
struct HttpResponse {
    int32_t status = 0;     // HTTP status; 0 when no reply came
    std::string body;
    std::string error;      // empty when the transfer completed, whatever the status
    // The request surely never reached the exchange: it could not be signed, it was a read
    // refused at shutdown, the host was not found, or no connection could be opened. Anything
    // else (a time-out, a reset, a reply cut off) may have reached it.
    bool not_sent = false;
};

// An order as the engine builds it.
struct OrderRequest {
    std::string ticker;
    std::string side;              // "yes" or "no": the contract side bought or sold
    std::string action;            // "buy" or "sell"
    int32_t count = 1;
    int32_t price_cents = 0;       // limit price of the chosen side
    std::string client_order_id;   // sent only when not empty
    int64_t expiration_time = 0;   // seconds since 1970; 0 = no expiry
    bool ioc = false;              // immediate-or-cancel
    bool reduce_only = false;      // also makes the order immediate
    bool post_only = false;        // only on an order that is not immediate
};

// What is known of an order place_order sent.
enum class OrderOutcome {
    done,       // a readable reply: the order was made, and what it filled is in the result
    refused,    // nothing was made: the exchange refused it with its own error (a 4xx with its
                // JSON error), or it was never sent
    unknown,    // it may have been made: no reply, a time-out, a 5xx, a reply that is not the
                // exchange's JSON, or a 2xx reply without a readable order. Look it up
                // (find_order) before taking it for unfilled.
};

struct OrderResult {
    OrderOutcome outcome = OrderOutcome::refused;
    bool ok = false;               // outcome is done: the reply carried an order id
    std::string order_id;
    std::string status;            // "filled", "partial", the reply's status, "unfilled" or "resting"
    std::string error;
    double filled = 0;
    double remaining = 0;
    double avg_price = 0;          // dollars, a YES-side price; 0 when the reply has none
    // Dollars: "average_fee_paid", else the order's fees over what filled (an order of the
    // list gives its fees in total only); 0 when the reply has neither.
    double fee_per_contract = 0;
    // The reply's average price or fee per contract was a number no fill can have: both read
    // as 0 and the fill stands; the caller books it at its own limit price and the fee formula.
    bool fill_price_unreadable = false;
};

struct OrderStatus {
    bool ok = false;
    std::string status;            // as the exchange gives it ("resting", ...)
    double filled = 0;
    double remaining = 0;
    double fees = 0;               // taker plus maker fees, dollars
    // The reply's fees were amounts no order can have: fees reads as 0 and the fill stands.
    bool fees_unreadable = false;
    // The exchange answered 404 with its own JSON error: it does not know the order (ok is
    // false). A 404 without it (a proxy's page, a moved path) is no answer: both are false.
    bool not_found = false;
    std::string error;
};

// What the account's order list says of one order the program sent.
struct OrderLookup {
    bool answered = false;         // every page asked for came back readable
    bool found = false;            // the list holds the order (answered is set too)
    OrderResult order;             // the order, read as a create-order reply is (outcome done); when found
    std::string error;             // why the list was not answered: a page's failure as every
                                   // operation words it, or what was wrong with the list
};

struct BalanceResult {
    bool ok = false;
    double pot_balance = 0;        // the trading pot; the total when that pot is unknown
    double total = 0;              // the account's cash, dollars
    int32_t pot_index = -1;        // the trading pot; -1 when unknown
    std::vector<std::pair<int32_t, double>> pots;  // (exchange index, dollars), reply order; usable pots only
    // The trading pot's balance came as "nan", "inf", a negative or an absurd amount: the pot
    // reads as unknown (pot_index -1) and no order may be paid from it.
    bool pot_unusable = false;
    std::string error;
};

// One client per loaded key, shared by the engine worker and connection tests: every member
// operation may run on two threads at once.
struct LiveClient {
    int32_t pot_index_cache = -1;  // state_mutex: -1 not asked, -2 asked and none found, else the pot
    std::string key_id;
    Signer signer;                 // its last_error: state_mutex
    std::string base_url;          // scheme and host; paths begin "/trade-api/v2/"
    long timeout_seconds = 12;     // the whole of one request; set before the client is shared
    std::mutex state_mutex;

    LiveClient(std::string key_id, Signer signer, std::string base_url);
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;

    // method "GET", "POST" or "DELETE"; path with an optional query (never signed); body for
    // POST. Resyncs the clock and tries once more after a 401 that mentions "timestamp".
    HttpResponse send_request(const std::string& method, const std::string& path, const std::string& body);
    // One signed transfer.
    HttpResponse perform_signed(const std::string& method, const std::string& sign_path,
                                const std::string& url, const std::string& body);

    BalanceResult get_balance();
    // The trading pot's index, or -2 when none is known. Asks the exchange once per client.
    int32_t trading_pot_index();
    bool transfer_between_pots(int32_t source, int32_t destination, double dollars, std::string& error);
    OrderResult place_order(const OrderRequest& request);
    // Looks for the order with this client order id among the account's orders on the ticker
    // that the exchange made from a minute before its send, following the list's cursor page
    // by page. The send is sent_at_exchange (seconds on the exchange's clock), whatever the
    // machine's clock did since; when that is 0 (not known), sent_at (local seconds) turned to
    // the exchange's clock with the offset of the look-up. A read: at shutdown it is not sent.
    // An empty ticker or id, or an implausible time: "bad order look-up".
    OrderLookup find_order(const std::string& ticker, double sent_at, double sent_at_exchange,
                           const std::string& client_order_id);
    OrderStatus get_order(const std::string& order_id);
    bool cancel_order(const std::string& order_id, std::string& error);
};

// The largest reply of the exchange taken (a signed request's or the status request's): each is
// a few kilobytes.
constexpr size_t exchange_reply_limit = 4 * 1024 * 1024;

// Cleared once, at shutdown: reads (GET) and clock probes in flight stop within about a
// second and none is sent any more, so no exchange that does not answer holds the close up.
// Orders, cancels and transfers are never cut off: one already on its way runs to its end, so
// what it did is known.
extern std::atomic<bool> exchange_reads_allowed;
void stop_exchange_reads();
// The error of a read that was not sent because the program is closing.
extern const char* const exchange_closing_text;

// Process-wide request clock, shared by every client.
extern double clock_offset;          // clock_mutex: exchange time minus local time, seconds
extern Moment last_clock_sync;       // clock_mutex: both clocks at the last good sync; default: never
extern std::mutex clock_mutex;       // never held during a request

// Now on the exchange's clock, seconds since 1970: the offset is brought up to date first
// (sync_clock), then the wall clock is read and the offset added, in one hold of clock_mutex.
// Every time meant for the exchange (a request's stamp, an order's send, a bid's expiry) comes
// from here, never from a wall time read before the offset could change.
double exchange_clock_now();
// The offset alone (synced first when it is stale), for a wall time saved by an earlier run.
double exchange_clock_offset();

// Whether the offset read at `last` must be read again at `now`: 45 s of real time on, or at
// once when the wall clock has since moved more than a second other than the steady clock (a
// step either way).
bool clock_sync_due(const Moment& last, const Moment& now);
// Reads the exchange status's Date header into clock_offset when clock_sync_due, or always when
// forced. Failures change nothing, nor does a date outside the times the program stamps
// (plausible_stamp_time).
void sync_clock(bool force);
// libcurl header callback: keeps the value of a Date header in the std::string behind target.
size_t capture_date_header(char* data, size_t size, size_t count, void* target);
// Seconds since 1970 of a Date header's value ("Tue, 14 Nov 2023 22:13:20 GMT"); 0 when it is
// unreadable, names an impossible time or lies outside the years 2000 to 2200.
int64_t http_date_seconds(const std::string& text);

// A value as a double: a number, or the number at the start of a text; nullopt for anything
// else, a text without a number or one that is not finite included.
std::optional<double> json_number_value(const nlohmann::json& value);
// A member as a double: a number, or the number at the start of a text; 0 for anything else,
// a text without a number or one that is not finite ("inf", "nan", "1e999") included.
double json_number_field(const nlohmann::json& value, const std::string& key);
// The first of the two keys that gives a number (as json_number_field); 0 when none does.
double json_number_first_of(const nlohmann::json& value, const std::string& key1, const std::string& key2 = "");

// Whether an order id may go into a request path: letters, digits, "-", "_" and "." only,
// and not empty, "." or "..".
bool order_id_is_safe(const std::string& order_id);

}  // namespace kalshi::live
