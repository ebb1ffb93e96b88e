#include "tests/exchange/exchange_fixture.h"

#include "common/clock.h"
#include "common/http_request.h"

#include <cmath>
#include <functional>

using namespace kalshi::live;

using OrderListTest = ExchangeTest;

namespace {

// The min_ts a list request asked for.
int64_t min_ts_of(const FakeKalshiRequest& r)
{
    size_t at = r.target.find("&min_ts=");
    return at == std::string::npos ? -1 : std::stoll(r.target.substr(at + 8));
}

}  // namespace

TEST_F(OrderListTest, FindsALostOrderPagesDeep)
{
    // One order a page: the lost order has two newer ones on its ticker above it, and the
    // list walks the cursor down to it.
    with_fake([](FakeKalshiExchange& k) {
        stock_book(k);
        k.books["KXETH15M-26DEC141215-T3000"] = FakeBook{{}, {{50, 10}}};
        k.list_page_size = 1;
    });
    OrderRequest other = buy_two_at_92("vlt-other-ticker");
    other.ticker = "KXETH15M-26DEC141215-T3000";
    other.price_cents = 50;
    ASSERT_TRUE(client->place_order(other).ok);
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-before")).ok);

    double sent_at = now_seconds();
    with_fake([](FakeKalshiExchange& k) {
        stock_book(k);
        k.order_reply_losses = 1;
        k.order_reply_loss = FakeReplyLoss::gateway_page;
    });
    OrderResult lost = client->place_order(buy_two_at_92("vlt-lost"));
    ASSERT_EQ(lost.outcome, OrderOutcome::unknown);
    with_fake([](FakeKalshiExchange& k) { k.books[book_ticker].asks = {{93, 10}}; });
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-after-1")).ok);  // rests on no level: fills nothing
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-after-2")).ok);

    with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
    OrderLookup look = client->find_order(book_ticker, sent_at, 0, "vlt-lost");
    ASSERT_TRUE(look.answered) << look.error;
    ASSERT_TRUE(look.found);
    EXPECT_EQ(look.order.order_id, "5f1c2e7a-0000-4000-8000-000000000003");
    EXPECT_EQ(look.order.status, "filled");
    EXPECT_EQ(look.order.filled, 2.0);
    EXPECT_EQ(look.order.remaining, 0.0);
    EXPECT_DOUBLE_EQ(look.order.avg_price, 0.91);
    EXPECT_DOUBLE_EQ(look.order.fee_per_contract, 0.01);
    EXPECT_EQ(fake_position(kalshi, book_ticker), 4);  // "vlt-before" and the lost one

    auto pages = kalshi_requests_to(kalshi, order_list_path);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].status, 200);  // the fake checked the signature over the path alone
        EXPECT_EQ(pages[i].method, "GET");
        EXPECT_EQ(pages[i].target.rfind(order_list_path + "?ticker=" + book_ticker + "&min_ts=", 0), 0u);
        EXPECT_EQ(min_ts_of(pages[i]), min_ts_of(pages[0]));
    }
    EXPECT_EQ(pages[0].target.find("cursor"), std::string::npos);
    // The fake's cursors hold "+", "/" and "=", which must travel encoded.
    EXPECT_NE(pages[1].target.find("&cursor=next%2B1%2F%3D"), std::string::npos) << pages[1].target;
    EXPECT_NE(pages[2].target.find("&cursor=next%2B2%2F%3D"), std::string::npos) << pages[2].target;
}

TEST_F(OrderListTest, AnAnsweredListWithoutTheOrderSaysNotFound)
{
    with_fake([](FakeKalshiExchange& k) {
        stock_book(k);
        k.list_page_size = 1;
    });
    double sent_at = now_seconds();
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-1")).ok);
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-2")).ok);
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-old")).ok);
    // Made two minutes before the send, on the exchange's clock: outside the window.
    with_fake([](FakeKalshiExchange& k) { k.order_times["5f1c2e7a-0000-4000-8000-000000000003"] -= 120; });

    const struct {
        const char* name;
        std::string ticker, client_order_id;
        size_t pages;
        std::string sent_ticker;  // as the query carries it
    } cases[] = {
        {"a client order id the exchange does not have", book_ticker, "vlt-9", 2, book_ticker},
        {"a ticker without orders", "KXBTC15M-26DEC141230-T90000", "vlt-1", 1, "KXBTC15M-26DEC141230-T90000"},
        {"a ticker with characters a query must not take raw", "KX&min_ts=0 +x", "vlt-1", 1,
         "KX%26min_ts%3D0%20%2Bx"},
        {"an order made before the window", book_ticker, "vlt-old", 2, book_ticker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
        OrderLookup look = client->find_order(c.ticker, sent_at, 0, c.client_order_id);
        EXPECT_TRUE(look.answered) << look.error;
        EXPECT_FALSE(look.found);
        EXPECT_EQ(look.error, "");
        auto seen = kalshi_requests_to(kalshi, order_list_path);
        ASSERT_EQ(seen.size(), c.pages);
        EXPECT_EQ(seen[0].target.rfind(order_list_path + "?ticker=" + c.sent_ticker + "&min_ts=", 0), 0u)
            << seen[0].target;
    }
}

TEST_F(OrderListTest, AListThatCannotBeReadIsNoAnswer)
{
    const std::string want = R"("client_order_id":"vlt-want")";
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string error_start;
        bool answered;
    } cases[] = {
        {"a gateway's page", 502, "<html><body>Bad Gateway</body></html>", "HTTP 502: <html>", false},
        {"a proxy's 404", 404, "<html><body>Not Found</body></html>", "HTTP 404: <html>", false},
        {"the exchange's own refusal", 400, R"({"error":{"code":"invalid_parameters"}})", "HTTP 400: ", false},
        {"not JSON", 200, "orders", "parse error: ", false},
        {"not an object", 200, "[]", "unrecognised order list: []", false},
        {"no orders", 200, R"({"cursor":""})", "unrecognised order list: ", false},
        {"orders that are no list", 200, R"({"orders":{},"cursor":""})", "unrecognised order list: ", false},
        {"an order that is no object", 200, R"({"orders":[1],"cursor":""})", "unrecognised order list: ", false},
        {"a client order id that is no text", 200, R"({"orders":[{"client_order_id":7}],"cursor":""})",
         "unrecognised order list: ", false},
        {"a cursor that is no text", 200, R"({"orders":[],"cursor":5})", "unrecognised order list: ", false},
        {"the order with counts no order can have", 200,
         R"({"orders":[{"order_id":"o1",)" + want + R"(,"status":"executed","fill_count_fp":"-1"}],"cursor":""})",
         R"(parse error: "fill_count" is out of range)", false},
        {"the order without its id", 200, R"({"orders":[{)" + want + R"(,"status":"executed"}],"cursor":""})",
         R"(unrecognised order in the list: no "order_id")", false},
        // 200 KB, under the reply limit, nested as deep as a reply is read: the error names the
        // key rather than quoting the order.
        {"the order without its id, 200 KB nested 128 deep", 200,
         R"({"orders":[{)" + want + R"(,"status":"executed","note":")" + std::string(200000, 'x') + R"(","deep":)" +
             std::string(125, '[') + std::string(125, ']') + R"(}],"cursor":""})",
         R"(unrecognised order in the list: no "order_id")", false},
        // 200 KB, under the reply limit, but nested deeper than any reply is read.
        {"the order without its id, nested 100,000 deep", 200,
         R"({"orders":[{)" + want + R"(,"status":"executed","deep":)" + std::string(100000, '[') +
             std::string(100000, ']') + R"(}],"cursor":""})",
         "parse error: ", false},
        {"the order with an id no request could carry", 200,
         R"({"orders":[{"order_id":"o/1",)" + want + R"(,"status":"executed"}],"cursor":""})",
         R"(parse error: "order_id" is no order id)", false},
        {"the order with a count that is no number", 200,
         R"({"orders":[{"order_id":"o1",)" + want + R"(,"status":"executed","fill_count":null}],"cursor":""})",
         R"(parse error: "fill_count" is unreadable)", false},
        {"the order without its status", 200, R"({"orders":[{"order_id":"o1",)" + want + R"(}],"cursor":""})",
         R"(unrecognised order in the list: no "status")", false},
        {"a cursor that comes back for ever", 200, R"({"orders":[],"cursor":"again"})",
         "the order list's cursor never ended", false},
        // Orders the program did not send may carry no client order id at all.
        {"others' orders only", 200, R"({"orders":[{"order_id":"o1"},{"client_order_id":null}],"cursor":""})", "",
         true},
        {"no cursor on the last page", 200, R"({"orders":[]})", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_fake([&](FakeKalshiExchange& k) { k.canned["GET " + order_list_path] = {c.status, c.body}; });
        OrderLookup look = client->find_order(book_ticker, now_seconds(), 0, "vlt-want");
        EXPECT_EQ(look.answered, c.answered);
        EXPECT_FALSE(look.found);
        EXPECT_EQ(look.error.rfind(c.error_start, 0), 0u) << look.error;
        EXPECT_EQ(look.error.empty(), c.error_start.empty()) << look.error;
    }
    // The endless cursor was asked for once more, then no more.
    with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
    with_fake([](FakeKalshiExchange& k) {
        k.canned["GET " + order_list_path] = {200, R"({"orders":[],"cursor":"again"})"};
    });
    client->find_order(book_ticker, now_seconds(), 0, "vlt-want");
    EXPECT_EQ(count_to(order_list_path), 2u);

    // No connection at all.
    auto nowhere = client_for(rsa2048_key().pkcs8, kalshi.key_id, "http://127.0.0.1:1");
    OrderLookup look = nowhere->find_order(book_ticker, now_seconds(), 0, "vlt-want");
    EXPECT_FALSE(look.answered);
    EXPECT_EQ(look.error, "Couldn't connect to server");

    // Nothing to look for is no question to ask.
    for (double sent_at : {0.0, -1.0, 1e19, std::nan(""), HUGE_VAL}) {
        look = client->find_order(book_ticker, sent_at, 0, "vlt-want");
        EXPECT_FALSE(look.answered) << sent_at;
        EXPECT_EQ(look.error, "bad order look-up");
        if (sent_at == 0)
            continue;  // a send on the exchange's clock that is not known
        look = client->find_order(book_ticker, now_seconds(), sent_at, "vlt-want");
        EXPECT_EQ(look.error, "bad order look-up") << sent_at;
    }
    EXPECT_EQ(client->find_order(book_ticker, now_seconds(), 0, "").error, "bad order look-up");
    EXPECT_EQ(client->find_order("", now_seconds(), 0, "vlt-want").error, "bad order look-up");
}

TEST_F(OrderListTest, TheWindowOpensAMinuteBeforeTheSendOnTheExchangesClock)
{
    // The exchange stamps an order on its own clock. With that clock 300 s behind the
    // machine's, a window opened on the local clock would begin four minutes after the order.
    for (double exchange_ahead : {300.0, -300.0}) {
        SCOPED_TRACE(exchange_ahead);
        reset_request_clock();
        std::string id = "vlt-clock" + std::to_string((int)exchange_ahead);
        with_fake([&](FakeKalshiExchange& k) {
            stock_book(k);
            k.clock_offset = exchange_ahead;
            k.requests.clear();
        });
        double sent_at = now_seconds();
        ASSERT_TRUE(client->place_order(buy_two_at_92(id)).ok);
        OrderLookup look = client->find_order(book_ticker, sent_at, 0, id);
        EXPECT_TRUE(look.found) << look.error;
        auto seen = kalshi_requests_to(kalshi, order_list_path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(min_ts_of(seen[0]), (int64_t)std::floor(sent_at + request_clock_offset()) - 60);
        // The request clock reads the exchange's Date header in whole seconds.
        EXPECT_NEAR((double)min_ts_of(seen[0]), sent_at + exchange_ahead - 60, 2.0);
    }
}

TEST_F(OrderListTest, ASendKeptOnTheExchangesClockOpensTheWindowWhateverTheMachinesClockDid)
{
    // The machine's clock ran 120 s fast at the send and is right now: the local send time,
    // turned with today's offset, would open the window a minute after the order was made.
    with_fake([](FakeKalshiExchange& k) {
        stock_book(k);
        k.clock_offset = 0;
    });
    double sent_at_exchange = now_seconds();
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-kept")).ok);
    with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
    OrderLookup look = client->find_order(book_ticker, sent_at_exchange + 120, sent_at_exchange, "vlt-kept");
    EXPECT_TRUE(look.found) << look.error;
    auto seen = kalshi_requests_to(kalshi, order_list_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(min_ts_of(seen[0]), (int64_t)std::floor(sent_at_exchange) - 60);

    // What the look-up reckons from the local time alone misses it.
    look = client->find_order(book_ticker, sent_at_exchange + 120, 0, "vlt-kept");
    EXPECT_TRUE(look.answered) << look.error;
    EXPECT_FALSE(look.found);
}

TEST_F(OrderListTest, AClockResyncDuringTheLookUpOpensTheWindowAgain)
{
    // The request clock still holds a 300 s offset from an earlier sync when the exchange's
    // clock agrees with the machine's: the first page is refused for its stamp, the resync
    // follows, and the list answered from the stale window is asked again from the true one.
    with_fake([](FakeKalshiExchange& k) {
        stock_book(k);
        k.clock_offset = 0;
    });
    double sent_at = std::floor(now_seconds());  // whole: the seconds added below are exact
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-resync")).ok);
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        clock_offset = 300;
        last_clock_sync = moment_now();
    }
    with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
    OrderLookup look = client->find_order(book_ticker, sent_at, 0, "vlt-resync");
    EXPECT_TRUE(look.found) << look.error;
    auto seen = kalshi_requests_to(kalshi, order_list_path);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].status, 401);
    EXPECT_EQ(seen[1].status, 200);
    EXPECT_EQ(seen[2].status, 200);
    EXPECT_EQ(min_ts_of(seen[1]), (int64_t)std::floor(sent_at + 300) - 60);
    EXPECT_NEAR((double)min_ts_of(seen[2]), sent_at - 60, 2.0);
}

TEST_F(OrderListTest, TheFakesListChecksItsQueryAsTheExchangeDoes)
{
    // The list stands in for the exchange's in every test above: what it refuses matters.
    with_fake([](FakeKalshiExchange& k) { stock_book(k); });
    ASSERT_TRUE(client->place_order(buy_two_at_92("vlt-1")).ok);
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"?ticker=" + book_ticker + "&min_ts=100", 200},
        {"?min_ts=100", 400},
        {"?ticker=" + book_ticker, 400},
        {"?ticker=" + book_ticker + "&min_ts=100.5", 400},
        {"?ticker=" + book_ticker + "&min_ts=-5", 400},
        {"?ticker=" + book_ticker + "&min_ts=100&cursor=bogus", 400},
        {"?ticker=" + book_ticker + "&min_ts=100&cursor=next%2B5%2F%3D", 400},  // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        HttpResponse res = client->send_request("GET", order_list_path + c.query, "");
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status == 400) {
            EXPECT_EQ(res.body.find(R"({"error":{"code":)"), 0u) << res.body;
        }
    }
    // Unsigned: refused before anything is listed.
    HttpCall call;
    call.url = kalshi_host_url + order_list_path + "?ticker=" + book_ticker + "&min_ts=100";
    HttpReply unsigned_reply = http_request(call);
    EXPECT_EQ(unsigned_reply.status, 401);
    EXPECT_EQ(unsigned_reply.body.find("\"orders\""), std::string::npos);
}
