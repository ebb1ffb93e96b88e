/*
 * Drives the live client's order calls against a fake exchange and pins down what each call sends
 * and how each reply is read. Bodies from place_order are compared byte for byte, and its replies
 * are sorted into done, refused and unknown outcomes. get_order, cancel_order and find_order are
 * checked for status, counts, fees, not-found and malformed replies. Each test adjusts the fake
 * through with_fake, often setting a canned status and body for a method and path. It then calls
 * the client and inspects the result and the requests the fake recorded, looping over cases under
 * SCOPED_TRACE.
 */
#include "tests/exchange/exchange_fixture.h"

#include "common/clock.h"

#include <functional>

using namespace kalshi::live;
using nlohmann::json;

using OrdersTest = ExchangeTest;

namespace {

// Builds a request for the one fixed ticker and leaves every other field at its default, so each
// case sets only what it tests. Count defaults to 3, which most expectations below rely on.
OrderRequest order(const std::string& side, const std::string& action, int cents, int count = 3)
{
    OrderRequest o;
    o.ticker = "KXBTC15M-26DEC141215-T90000";
    o.side = side;
    o.action = action;
    o.price_cents = cents;
    o.count = count;
    return o;
}

}  // namespace

TEST_F(OrdersTest, OrderBodies)
{
    // The same tail is spliced into each body because keys go out sorted, which puts ticker
    // between side and time_in_force.
    struct Case {
        const char* name;
        OrderRequest req;
        std::string body;  // exactly as sent: compact, keys in ascending order
    };
    // Takes the base request by value, applies the tweak to that copy and returns it, so each case
    // stays a single expression.
    auto with = [](OrderRequest o, std::function<void(OrderRequest&)> f) {
        f(o);
        return o;
    };
    const std::string tail = R"(,"ticker":"KXBTC15M-26DEC141215-T90000")";
    // Prices go out in dollars with four decimals and counts with two. A no order goes to the
    // other side at 100 minus its price: a no buy at 45 is an ask at 0.5500, and a no sell at 30
    // is a bid at 0.7000. Inputs outside the book are held inside it: price 0 with count 0 becomes
    // 0.0100 and 1.00, price 100 with count -4 becomes 0.9900 and 1.00, and a no buy at 0 ends at
    // 0.9900. Without ioc, reduce-only still goes out immediate_or_cancel. Only post-only without
    // ioc is good_till_canceled; ioc drops both post_only and the expiry.
    const Case cases[] = {
        {"yes buy, ioc, client id",
         with(order("yes", "buy", 45), [](OrderRequest& o) { o.ioc = true; o.client_order_id = "vlt-1765700000000-0"; }),
         R"({"client_order_id":"vlt-1765700000000-0","count":"3.00","post_only":false,"price":"0.4500",)"
         R"("reduce_only":false,"self_trade_prevention_type":"taker_at_cross","side":"bid")" + tail +
             R"(,"time_in_force":"immediate_or_cancel"})"},
        {"no buy", with(order("no", "buy", 45), [](OrderRequest& o) { o.ioc = true; }),
         R"({"count":"3.00","post_only":false,"price":"0.5500","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"ask")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
        {"no sell, reduce-only", with(order("no", "sell", 30), [](OrderRequest& o) { o.reduce_only = true; }),
         R"({"count":"3.00","post_only":false,"price":"0.7000","reduce_only":true,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"bid")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
        {"yes sell", with(order("yes", "sell", 7), [](OrderRequest& o) { o.ioc = true; }),
         R"({"count":"3.00","post_only":false,"price":"0.0700","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"ask")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
        {"price 0, count 0", with(order("yes", "buy", 0, 0), [](OrderRequest& o) { o.ioc = true; }),
         R"({"count":"1.00","post_only":false,"price":"0.0100","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"bid")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
        {"price 100", with(order("yes", "buy", 100, -4), [](OrderRequest& o) { o.ioc = true; }),
         R"({"count":"1.00","post_only":false,"price":"0.9900","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"bid")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
        {"no buy at 0", with(order("no", "buy", 0), [](OrderRequest& o) { o.ioc = true; }),
         R"({"count":"3.00","post_only":false,"price":"0.9900","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"ask")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
        {"post-only with expiry",
         with(order("yes", "buy", 91, 2), [](OrderRequest& o) { o.post_only = true; o.expiration_time = 2000000070; }),
         R"({"count":"2.00","expiration_time":2000000070,"post_only":true,"price":"0.9100","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"bid")" + tail + R"(,"time_in_force":"good_till_canceled"})"},
        {"post-only with expiry and ioc",
         with(order("yes", "buy", 91, 2),
              [](OrderRequest& o) { o.post_only = true; o.expiration_time = 2000000070; o.ioc = true; }),
         R"({"count":"2.00","post_only":false,"price":"0.9100","reduce_only":false,)"
         R"("self_trade_prevention_type":"taker_at_cross","side":"bid")" + tail + R"(,"time_in_force":"immediate_or_cancel"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before each call so the check below sees exactly one new POST per case, whatever
        // earlier cases sent.
        size_t before = count_to(orders_path);
        OrderResult r = client->place_order(c.req);
        EXPECT_TRUE(r.ok) << r.error;  // the fake checked every member's form
        auto sent = kalshi_requests_to(kalshi, orders_path);
        ASSERT_EQ(sent.size(), before + 1);
        // The whole string is compared, so key order, spacing and number formatting all matter.
        EXPECT_EQ(sent.back().body, c.body);
        EXPECT_EQ(sent.back().method, "POST");
    }
}

TEST_F(OrdersTest, ActionMustBeBuyOrSell)
{
    // An action of "hold" is refused by the client itself, with the refused outcome.
    OrderResult r = client->place_order(order("yes", "hold", 50));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, OrderOutcome::refused);
    EXPECT_EQ(r.error, "action must be buy or sell");
    // No request of any kind reached the fake, so the check comes before anything is sent.
    EXPECT_EQ(kalshi_requests(kalshi).size(), 0u);
}

TEST_F(OrdersTest, ImmediateBuyFillsAtTheYesPrice)
{
    // A no buy of 3 at 7 against the fake's book, filled at once.
    OrderRequest o = order("no", "buy", 7);
    o.ioc = true;
    OrderResult r = client->place_order(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.order_id, "5f1c2e7a-0000-4000-8000-000000000001");
    EXPECT_EQ(r.status, "filled");
    EXPECT_EQ(r.filled, 3.0);
    EXPECT_EQ(r.remaining, 0.0);
    EXPECT_DOUBLE_EQ(r.avg_price, 0.93);  // the YES book's price; the caller takes 1 - 0.93
    EXPECT_DOUBLE_EQ(r.fee_per_contract, 0.02);

    // fill_limit caps what the fake fills: 1 of the 3 gives partial with 2 remaining.
    with_fake([](FakeKalshiExchange& k) { k.fill_limit = 1; });
    r = client->place_order(o);
    EXPECT_EQ(r.status, "partial");
    EXPECT_EQ(r.filled, 1.0);
    EXPECT_EQ(r.remaining, 2.0);

    // With nothing filled the call still succeeds and avg_price reads 0.
    with_fake([](FakeKalshiExchange& k) { k.fill_limit = 0; });
    r = client->place_order(o);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, "canceled");  // the reply's own status
    EXPECT_EQ(r.filled, 0.0);
    EXPECT_EQ(r.avg_price, 0.0);
}

TEST_F(OrdersTest, ReplyStatusRules)
{
    // Without a status in the reply, status comes from the counts. Fill 2 with remaining 0 is
    // filled, and 1 with 1 is partial. Fill 0 is unfilled for an immediate order and resting
    // otherwise, while a reply's own canceled stands. The order may also sit at the top level with
    // counts as text, so "1.50" reads as 1.5. An empty or absent order_id makes the call fail, yet
    // status and filled are still read.
    struct {
        std::string reply;
        bool immediate;
        bool ok;
        std::string status;
        double filled;
    } cases[] = {
        {R"({"order":{"order_id":"a","fill_count":2,"remaining_count":0}})", true, true, "filled", 2},
        {R"({"order":{"order_id":"a","fill_count":1,"remaining_count":1}})", true, true, "partial", 1},
        {R"({"order":{"order_id":"a","fill_count":0}})", true, true, "unfilled", 0},
        {R"({"order":{"order_id":"a","fill_count":0}})", false, true, "resting", 0},
        {R"({"order":{"order_id":"a","status":"canceled"}})", true, true, "canceled", 0},
        {R"({"order_id":"a","fill_count":"1.50","remaining_count":"0"})", true, true, "filled", 1.5},
        {R"({"order":{"order_id":"","fill_count":1}})", true, false, "filled", 1},
        {R"({"order":{"fill_count":1}})", true, false, "filled", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        with_fake([&](FakeKalshiExchange& k) { k.canned["POST " + orders_path] = {201, c.reply}; });
        OrderRequest o = order("yes", "buy", 50);
        o.ioc = c.immediate;
        OrderResult r = client->place_order(o);
        EXPECT_EQ(r.ok, c.ok);
        // A 201 without an id means the order may exist, so the outcome is unknown rather than
        // refused.
        EXPECT_EQ(r.outcome, c.ok ? OrderOutcome::done : OrderOutcome::unknown);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.filled, c.filled);
        // The error carries the raw reply after a fixed prefix; success leaves it empty.
        EXPECT_EQ(r.error, c.ok ? "" : "no order_id in response: " + c.reply);
    }
}

TEST_F(OrdersTest, HostileFillNumbersFailTheReplyOrReadAsNone)
{
    // An immediate buy of 3 contracts. Counts that cannot be (negative, past an int32 order) or
    // that are there but no number (null, a text without one, "inf") fail the reply: it does
    // not tell what filled. A price outside a dollar or a fee per contract of a dollar or more
    // is refused but the fill stands: both read as 0 and the result says they were unreadable.
    // A price or fee that is no finite number reads as none; a fill above the count ordered is
    // cut to it.
    static const char* const is_out_of_range = "is out of range";
    static const char* const is_unreadable = "is unreadable";
    // A null refused means the reply must read as ok. The why member defaults to out of range and
    // is overridden for members present but not numbers.
    struct Case {
        const char* order;    // members of the order object beside "order_id"
        const char* refused;  // the member named in the error; null: the reply is read
        double filled, avg_price, fee;
        // The expected fill_price_unreadable flag.
        bool unreadable;
        const char* why = is_out_of_range;
    } cases[] = {
        {R"("fill_count":3,"average_fill_price":"0.45","average_fee_paid":0.02)", nullptr, 3, 0.45, 0.02, false},
        {R"("fill_count":1e300)", "fill_count", 0, 0, 0, false},
        {R"("fill_count":-1)", "fill_count", 0, 0, 0, false},
        {R"("fill_count":"-0.5")", "fill_count", 0, 0, 0, false},
        {R"("fill_count":18446744073709551615)", "fill_count", 0, 0, 0, false},
        {R"("fill_count":3,"remaining_count":-2)", "remaining_count", 0, 0, 0, false},
        {R"("fill_count":3,"remaining_count":1e300)", "remaining_count", 0, 0, 0, false},
        {R"("fill_count":null)", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count":"two")", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count":"inf")", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count":"nan")", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count":"1e999")", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count":[3])", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count_fp":null,"fill_count":3)", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count_fp":"3.00","fill_count":"x")", "fill_count", 0, 0, 0, false, is_unreadable},
        {R"("fill_count":3,"average_fill_price":1e200)", nullptr, 3, 0, 0, true},
        {R"("fill_count":3,"average_fill_price":"1.5","average_fee_paid":0.02)", nullptr, 3, 0, 0, true},
        {R"("fill_count":3,"average_fill_price":-0.1)", nullptr, 3, 0, 0, true},
        {R"("fill_count":3,"average_fill_price":0.45,"average_fee_paid":1e300)", nullptr, 3, 0, 0, true},
        {R"("fill_count":3,"average_fee_paid":-0.01)", nullptr, 3, 0, 0, true},
        {R"("fill_count":3,"average_fee_paid":"2")", nullptr, 3, 0, 0, true},
        {R"("fill_count":3,"average_fill_price":"inf","average_fee_paid":"nan")", nullptr, 3, 0, 0, false},
        {R"("fill_count":2000000,"remaining_count":9)", nullptr, 3, 0, 0, false},
    };
    // A present fill_count_fp that is null fails even beside a good fill_count, and the error
    // still names "fill_count". A fill of 2000000 on an order of 3 is cut to 3. A price or fee of
    // "inf" or "nan" reads as 0 without being marked unreadable.
    for (const Case& c : cases) {
        // The order_id is always "a", so the id check passes and only the members under test
        // decide the result.
        std::string reply = std::string(R"({"order":{"order_id":"a",)") + c.order + "}}";
        SCOPED_TRACE(reply);
        with_fake([&](FakeKalshiExchange& k) { k.canned["POST " + orders_path] = {201, reply}; });
        OrderRequest o = order("yes", "buy", 50, 3);
        o.ioc = true;
        OrderResult r = client->place_order(o);
        if (c.refused) {
            EXPECT_FALSE(r.ok);
            // The exchange answered 201 all the same: the order may stand.
            EXPECT_EQ(r.outcome, OrderOutcome::unknown);
            // The error is parse error:, the member name in quotes, then the reason.
            EXPECT_EQ(r.error, "parse error: \"" + std::string(c.refused) + "\" " + c.why);
        } else {
            EXPECT_TRUE(r.ok) << r.error;
        }
        // On refusal, filled, price and fee all read 0 rather than any part of the bad reply.
        EXPECT_EQ(r.filled, c.filled);
        // Remaining never exceeds the 3 ordered, even when the reply claims 9.
        EXPECT_LE(r.remaining, 3.0);
        EXPECT_EQ(r.avg_price, c.avg_price);
        EXPECT_EQ(r.fee_per_contract, c.fee);
        EXPECT_EQ(r.fill_price_unreadable, c.unreadable);
    }
}

TEST_F(OrdersTest, HostileOrderReadsFailTheReply)
{
    // Counts no order can have, or that are there but no number, fail the read; fees no order
    // can have are refused but the read stands, its fees marked unreadable.
    const std::string id = "5f1c2e7a-0000-4000-8000-000000000010";
    struct Case {
        const char* order;
        const char* refused;  // null: read
        double filled, fees;
        bool fees_unreadable;
        // Overridden with "is unreadable" for members present but not numbers.
        const char* why = "is out of range";
    } cases[] = {
        {R"("status":"executed","fill_count_fp":"2.00","taker_fees_dollars":"0.04")", nullptr, 2, 0.04, false},
        {R"("status":"executed","fill_count_fp":1e300)", "fill_count", 0, 0, false},
        {R"("status":"executed","fill_count_fp":"-1")", "fill_count", 0, 0, false},
        {R"("status":"executed","remaining_count":-1)", "remaining_count", 0, 0, false},
        {R"("status":"executed","fill_count":2,"taker_fees_dollars":-0.01)", nullptr, 2, 0, true},
        {R"("status":"executed","fill_count":2,"taker_fees_dollars":"0.02","maker_fees_dollars":1e300)", nullptr, 2, 0,
         true},
        {R"("status":"executed","fill_count_fp":"inf","fill_count":1)", "fill_count", 0, 0, false, "is unreadable"},
        {R"("status":"executed","fill_count":null)", "fill_count", 0, 0, false, "is unreadable"},
        {R"("status":"executed","taker_fees_dollars":"nan","maker_fees_dollars":"0.01")", nullptr, 0, 0.01, false},
    };
    // A negative or huge fee leaves the read ok, with fees at 0 and fees_unreadable set. A taker
    // fee of "nan" reads as none, so fees equal the maker's 0.01 alone and are not marked. A
    // fill_count_fp of "inf" fails even though fill_count 1 is there.
    for (const Case& c : cases) {
        std::string reply = std::string(R"({"order":{)") + c.order + "}}";
        SCOPED_TRACE(reply);
        // The canned reply answers a GET on this order's own path.
        with_fake([&](FakeKalshiExchange& k) { k.canned["GET /trade-api/v2/portfolio/orders/" + id] = {200, reply}; });
        OrderStatus s = client->get_order(id);
        if (c.refused) {
            EXPECT_FALSE(s.ok);
            EXPECT_EQ(s.error, "parse error: \"" + std::string(c.refused) + "\" " + c.why);
        } else {
            EXPECT_TRUE(s.ok) << s.error;
        }
        EXPECT_DOUBLE_EQ(s.filled, c.filled);
        EXPECT_DOUBLE_EQ(s.fees, c.fees);
        EXPECT_EQ(s.fees_unreadable, c.fees_unreadable);
        // Parse failures never set not_found; only the cases below with a 404 do.
        EXPECT_FALSE(s.not_found);
    }
}

TEST_F(OrdersTest, ReadingAnOrderTheExchangeDoesNotKnowSaysSo)
{
    const std::string path = "GET /trade-api/v2/portfolio/orders/5f1c2e7a-0000-4000-8000-000000000099";
    const struct {
        int status;
        bool not_found;
    } cases[] = {{404, true}, {503, false}, {400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        with_fake([&](FakeKalshiExchange& k) { k.canned[path] = {c.status, R"({"error":{"code":"x"}})"}; });
        OrderStatus s = client->get_order("5f1c2e7a-0000-4000-8000-000000000099");
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.not_found, c.not_found);
        EXPECT_EQ(s.error, "HTTP " + std::to_string(c.status) + R"(: {"error":{"code":"x"}})");
    }
    // A transport failure is no word from the exchange at all.
    with_fake([](FakeKalshiExchange& k) { k.canned.clear(); });
    // A client pointed at port 1 on loopback fails in transport: the read fails, but not_found
    // stays false.
    auto dead = client_for(rsa2048_key().pkcs8, "test-key-id", "http://127.0.0.1:1");
    OrderStatus s = dead->get_order("5f1c2e7a-0000-4000-8000-000000000099");
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.not_found);
}

TEST_F(OrdersTest, RestingOrderIsReadAndCancelled)
{
    // Post-only with an expiry rests, so the read below shows 0 filled and all 4 remaining.
    OrderRequest o = order("yes", "buy", 91, 4);
    o.post_only = true;
    o.expiration_time = 2000000070;
    OrderResult placed = client->place_order(o);
    ASSERT_TRUE(placed.ok) << placed.error;
    EXPECT_EQ(placed.status, "resting");

    OrderStatus s = client->get_order(placed.order_id);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.status, "resting");
    EXPECT_EQ(s.filled, 0.0);
    EXPECT_EQ(s.remaining, 4.0);
    // Exactly one GET reached the order's path, and the fake answered it 200.
    auto reads = kalshi_requests_to(kalshi, "/trade-api/v2/portfolio/orders/" + placed.order_id);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].status, 200);

    std::string error;
    // cancel_order reports success as a bool and writes any failure into error.
    EXPECT_TRUE(client->cancel_order(placed.order_id, error)) << error;
    s = client->get_order(placed.order_id);
    EXPECT_EQ(s.status, "canceled");
    EXPECT_EQ(s.remaining, 0.0);

    // Already closed: the exchange's answer is passed on.
    EXPECT_FALSE(client->cancel_order(placed.order_id, error));
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(error.rfind("HTTP 404: ", 0), 0u) << error;
}

TEST_F(OrdersTest, OrderReadingPrefersFixedPointCountsAndAddsFees)
{
    const std::string id = "5f1c2e7a-0000-4000-8000-000000000009";
    // Fixed-point counts win over legacy ones, so fill_count_fp "2.00" beats fill_count 9. Fees
    // add taker and maker, one given as text and one as a number: 0.04 + 0.01 = 0.05. A top-level
    // object with only a status is accepted. An order object with no known member fails with
    // "unrecognised order response".
    struct {
        std::string reply;
        bool ok;
        std::string status;
        double filled, remaining, fees;
    } cases[] = {
        {R"({"order":{"status":"executed","fill_count_fp":"2.00","fill_count":9,"remaining_count_fp":"1.00",)"
         R"("taker_fees_dollars":"0.0400","maker_fees_dollars":0.01}})",
         true, "executed", 2, 1, 0.05},
        {R"({"order":{"fill_count_fp":"3","fill_count":9,"remaining_count":"0"}})", true, "", 3, 0, 0},
        {R"({"status":"resting"})", true, "resting", 0, 0, 0},
        {R"({"order":{"fill_count":0}})", true, "", 0, 0, 0},
        {R"({"order":{"id":"a"}})", false, "", 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        with_fake([&](FakeKalshiExchange& k) { k.canned["GET /trade-api/v2/portfolio/orders/" + id] = {200, c.reply}; });
        OrderStatus s = client->get_order(id);
        EXPECT_EQ(s.ok, c.ok);
        // get_order leaves status empty when the reply has none, instead of deriving it from
        // counts.
        EXPECT_EQ(s.status, c.status);
        EXPECT_DOUBLE_EQ(s.filled, c.filled);
        EXPECT_DOUBLE_EQ(s.remaining, c.remaining);
        EXPECT_DOUBLE_EQ(s.fees, c.fees);
        EXPECT_EQ(s.error, c.ok ? "" : "unrecognised order response: " + c.reply);
    }
}

TEST_F(OrdersTest, OrderIdsThatWouldChangeThePathAreRefused)
{
    // Empty ids, dot segments, slashes, query and fragment marks, spaces, a percent-encoded slash,
    // CR LF and non-ASCII are all refused for both reading and cancelling.
    const std::string bad[] = {"", ".", "..", "../balance", "a/b", "a?b=1", "a#b", "a b", "a%2Fb", "a\r\nX: y", "é"};
    for (const std::string& id : bad) {
        SCOPED_TRACE(id);
        OrderStatus s = client->get_order(id);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.error, "bad order id");
        std::string error;
        EXPECT_FALSE(client->cancel_order(id, error));
        EXPECT_EQ(error, "bad order id");
    }
    // Refusal comes before any request is sent.
    EXPECT_EQ(kalshi_requests(kalshi).size(), 0u);

    // Real ids pass unchanged.
    for (const std::string id : {"5f1c2e7a-0000-4000-8000-000000000001", "ord_A.b-9"}) {
        client->get_order(id);
        EXPECT_EQ(count_to("/trade-api/v2/portfolio/orders/" + id), 1u) << id;
    }
}

TEST_F(OrdersTest, PlaceOrderTellsDoneRefusedAndUnknownApart)
{
    // Each case is an immediate buy of 2 YES at 92 on the stocked book (fills 2 at 0.91, 0.01 a
    // contract). Whatever the client makes of the reply, the order list says what the exchange
    // holds: an order it may have made (unknown) is looked up and found exactly when it was.
    std::string closed_url;
    {
        // The server is started and then destroyed when the block ends, leaving a URL with nothing
        // behind it.
        FakeHttpServer gone;
        gone.start();
        closed_url = gone.url();
    }
    auto impatient = client_for(rsa2048_key().pkcs8, kalshi.key_id, kalshi_host_url);
    // One second against the fake's two-second late reply.
    impatient->timeout_seconds = 1;
    auto nowhere = client_for(rsa2048_key().pkcs8, kalshi.key_id, closed_url);
    // A default Signer holds no key, so placing fails at signing before any request.
    auto keyless = std::make_shared<LiveClient>(kalshi.key_id, Signer(), kalshi_host_url);
    const std::string gateway = "HTTP 504: <html>";
    const std::string exchange_json = R"({"error":{"code":"service_unavailable","message":"try again"}})";

    // made: whether the fake holds an order with this case's client id afterwards.
    struct Case {
        const char* name;
        std::function<void(FakeKalshiExchange&)> setup;
        std::shared_ptr<LiveClient> placer;  // null: the fixture's client
        OrderOutcome outcome;
        std::string error_start;  // "": no error
        bool made;
    };
    // Makes the fake lose exactly one order reply in the given way. Every kind but
    // lost_before_made still creates the order.
    auto lose = [](FakeReplyLoss loss) {
        return [loss](FakeKalshiExchange& k) {
            k.order_reply_losses = 1;
            k.order_reply_loss = loss;
            k.late_reply_seconds = 2;  // the impatient client gives up after 1
        };
    };
    // Answers the order POST with a fixed status and body, so no order is created.
    auto canned = [](int status, std::string body) {
        return [status, body](FakeKalshiExchange& k) { k.canned["POST " + orders_path] = {status, body}; };
    };
    // Refused appears only where nothing could have been made: the exchange's own JSON error on a
    // 400, a failed connection, or failed signing. A 503 even with the exchange's JSON, a proxy's
    // 400, an error that is no object, an unparseable 2xx and a 302 all stay unknown.
    const Case cases[] = {
        {"answered", nullptr, nullptr, OrderOutcome::done, "", true},
        {"counts only in fixed-point form", lose(FakeReplyLoss::fixed_point_counts), nullptr, OrderOutcome::done, "",
         true},
        {"made, then a gateway's 504 page", lose(FakeReplyLoss::gateway_page), nullptr, OrderOutcome::unknown, gateway,
         true},
        {"made, then the connection closed", lose(FakeReplyLoss::connection_closed), nullptr, OrderOutcome::unknown,
         curl_easy_strerror(CURLE_GOT_NOTHING), true},
        {"made, then a reply past the time-out", lose(FakeReplyLoss::late_reply), impatient, OrderOutcome::unknown,
         "Timeout was reached", true},
        {"made, then a 201 without its id", lose(FakeReplyLoss::no_order_id), nullptr, OrderOutcome::unknown,
         "no order_id in response: ", true},
        {"a gateway's 504 page, nothing made", lose(FakeReplyLoss::lost_before_made), nullptr, OrderOutcome::unknown,
         gateway, false},
        {"the exchange's own 400", [](FakeKalshiExchange& k) { k.balance_cents = 0; }, nullptr,
         OrderOutcome::refused, R"(HTTP 400: {"error":{"code":"insufficient_balance")", false},
        {"a 503 with the exchange's JSON", canned(503, exchange_json), nullptr, OrderOutcome::unknown, "HTTP 503: ",
         false},
        {"a 400 page of a proxy", canned(400, "<html><body>Bad Request</body></html>"), nullptr, OrderOutcome::unknown,
         "HTTP 400: <html>", false},
        {"a 400 whose error is no object", canned(400, R"({"error":"bad"})"), nullptr, OrderOutcome::unknown,
         "HTTP 400: ", false},
        {"a 200 that is not JSON", canned(200, "OK"), nullptr, OrderOutcome::unknown, "parse error: ", false},
        {"a 201 that is no object", canned(201, "[1]"), nullptr, OrderOutcome::unknown, "parse error: ", false},
        {"a 302 to elsewhere", canned(302, ""), nullptr, OrderOutcome::unknown, "parse error: ", false},
        {"no connection: nothing listens", nullptr, nowhere, OrderOutcome::refused, "Couldn't connect to server",
         false},
        {"never signed", nullptr, keyless, OrderOutcome::refused, "signing failed: ", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client id per case keeps the lookup from matching an order made by an earlier
        // case.
        std::string id = "vlt-outcome-" + std::to_string(++n);
        // Clears earlier canned replies and restocks the book before each case's own setup.
        with_fake([&](FakeKalshiExchange& k) {
            k.canned.clear();
            stock_book(k);
            if (c.setup)
                c.setup(k);
        });
        // Taken before placing and passed to find_order as the time to search from.
        double sent_at = now_seconds();
        OrderResult r = (c.placer ? c.placer : client)->place_order(buy_two_at_92(id));
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        EXPECT_EQ(r.ok, c.outcome == OrderOutcome::done);
        // The error must start with the expected prefix and be empty exactly when none is
        // expected.
        EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
        EXPECT_EQ(r.error.empty(), c.error_start.empty()) << r.error;
        if (r.ok) {
            EXPECT_EQ(r.status, "filled");
            EXPECT_EQ(r.filled, 2.0);
            EXPECT_EQ(r.remaining, 0.0);
            EXPECT_DOUBLE_EQ(r.avg_price, 0.91);
            EXPECT_DOUBLE_EQ(r.fee_per_contract, 0.01);
        }
        EXPECT_EQ(orders_with_client_id(kalshi, id), c.made ? 1 : 0);

        // Canned replies are cleared so the lookup reads the fake's real order list.
        with_fake([](FakeKalshiExchange& k) { k.canned.clear(); });
        OrderLookup look = client->find_order(book_ticker, sent_at, 0, id);
        ASSERT_TRUE(look.answered) << look.error;
        EXPECT_EQ(look.found, c.made);
        if (look.found) {
            EXPECT_EQ(look.order.outcome, OrderOutcome::done);
            EXPECT_TRUE(look.order.ok);
            EXPECT_EQ(look.order.status, "filled");
            EXPECT_EQ(look.order.filled, 2.0);
            EXPECT_EQ(look.order.remaining, 0.0);
            EXPECT_DOUBLE_EQ(look.order.avg_price, 0.91);
            EXPECT_DOUBLE_EQ(look.order.fee_per_contract, 0.01);  // the list's 0.02 in total over 2
        }
    }
}

TEST_F(OrdersTest, OnlyTheExchangesOwn404SaysItDoesNotKnowTheOrder)
{
    // A proxy's page or a path the exchange moved answers 404 too: that says nothing of the
    // order, which may have filled.
    OrderRequest o = order("yes", "buy", 91, 2);
    o.post_only = true;
    OrderResult placed = client->place_order(o);
    ASSERT_TRUE(placed.ok) << placed.error;
    const std::string path = "GET /trade-api/v2/portfolio/orders/" + placed.order_id;
    // Only a JSON body whose error is an object with a text code marks the order as not found, as
    // the fake's own 404 for an unknown id does.
    const struct {
        const char* name;
        std::function<void(FakeKalshiExchange&)> setup;
        std::string id;
        bool not_found;
    } cases[] = {
        {"an order the exchange never made", nullptr, "5f1c2e7a-0000-4000-8000-000000000999", true},
        {"a proxy's HTML 404", [](FakeKalshiExchange& k) { k.order_read_html_404s = 1; }, placed.order_id, false},
        {"a 404 without a body", [&](FakeKalshiExchange& k) { k.canned[path] = {404, ""}; }, placed.order_id, false},
        {"an error that is a text",
         [&](FakeKalshiExchange& k) { k.canned[path] = {404, R"({"error":"not found"})"}; }, placed.order_id, false},
        {"an error without a code",
         [&](FakeKalshiExchange& k) { k.canned[path] = {404, R"({"error":{"message":"gone"}})"}; }, placed.order_id,
         false},
        {"a code that is no text",
         [&](FakeKalshiExchange& k) { k.canned[path] = {404, R"({"error":{"code":404}})"}; }, placed.order_id, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_fake([&](FakeKalshiExchange& k) {
            k.canned.clear();
            if (c.setup)
                c.setup(k);
        });
        OrderStatus s = client->get_order(c.id);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.not_found, c.not_found);
        // Every case still reports the 404 in its error; only the not_found flag tells them apart.
        EXPECT_EQ(s.error.rfind("HTTP 404: ", 0), 0u) << s.error;
    }
    // The order is there all along: the next read finds it resting.
    with_fake([](FakeKalshiExchange& k) { k.canned.clear(); });
    OrderStatus s = client->get_order(placed.order_id);
    EXPECT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.status, "resting");
}

TEST_F(OrdersTest, ThePlacedTheReadAndTheListedOrderReadAlike)
{
    // One order object as each of the three replies carries it: the counts, the price and the
    // fees come out the same whichever read it.
    struct Case {
        const char* name;
        std::string members;  // beside "order_id", "client_order_id" and "status"
        double filled, remaining, fees, fee_per_contract;
    } cases[] = {
        {"fixed-point counts only", R"("fill_count_fp":"2.00","remaining_count_fp":"1.00","average_fee_paid":"0.0100")",
         2, 1, 0, 0.01},
        {"fixed-point counts over the legacy ones",
         R"("fill_count_fp":"2.00","fill_count":3,"remaining_count_fp":"1.00","remaining_count":0)", 2, 1, 0, 0},
        {"legacy counts only", R"("fill_count":1,"remaining_count":2)", 1, 2, 0, 0},
        // 0.03 + 0.01 over 2 contracts
        {"fees in total only", R"("fill_count_fp":"2.00","remaining_count_fp":"1.00",)"
                               R"("taker_fees_dollars":"0.0300","maker_fees_dollars":"0.0100")",
         2, 1, 0.04, 0.02},
        {"fees in total and per contract", R"("fill_count_fp":"2.00","taker_fees_dollars":"0.0300",)"
                                           R"("average_fee_paid":"0.0150")",
         2, 0, 0.03, 0.015},
    };
    const std::string id = "5f1c2e7a-0000-4000-8000-000000000042";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string object = R"({"order_id":")" + id + R"(","client_order_id":"vlt-alike","status":"executed",)" +
                             c.members + "}";
        // The one object answers the POST, the single-order GET and the order list alike.
        with_fake([&](FakeKalshiExchange& k) {
            k.canned["POST " + orders_path] = {201, R"({"order":)" + object + "}"};
            k.canned["GET /trade-api/v2/portfolio/orders/" + id] = {200, R"({"order":)" + object + "}"};
            k.canned["GET " + order_list_path] = {200, R"({"orders":[)" + object + R"(],"cursor":""})"};
        });
        // The canned reply decides the counts, whatever this request asks for.
        OrderResult placed = client->place_order(order("yes", "buy", 50, 3));
        OrderStatus read = client->get_order(id);
        // Looked up by the object's client id "vlt-alike".
        OrderLookup listed = client->find_order(order("yes", "buy", 50).ticker, now_seconds(), 0, "vlt-alike");
        ASSERT_TRUE(placed.ok) << placed.error;
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_TRUE(listed.found) << listed.error;
        // Placed and listed results derive status from remaining, so the object's "executed"
        // becomes partial or filled.
        for (const OrderResult* r : {&placed, &listed.order}) {
            EXPECT_EQ(r->order_id, id);
            EXPECT_DOUBLE_EQ(r->filled, c.filled);
            EXPECT_DOUBLE_EQ(r->remaining, c.remaining);
            EXPECT_DOUBLE_EQ(r->fee_per_contract, c.fee_per_contract);
            EXPECT_EQ(r->status, c.remaining > 0 ? "partial" : "filled");
        }
        // The single read reports total fees rather than a per-contract figure.
        EXPECT_DOUBLE_EQ(read.filled, c.filled);
        EXPECT_DOUBLE_EQ(read.remaining, c.remaining);
        EXPECT_DOUBLE_EQ(read.fees, c.fees);
    }
}
