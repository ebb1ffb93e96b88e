#include "engine/buys.h"

#include "tests/engine/real_money_fixture.h"
#include "tests/engine/tick_fixture.h"

#include <gtest/gtest.h>

static QueuedBuy paper_buy(const std::string& bot, const std::string& ticker, const std::string& side, double ask,
                           int32_t count, bool hourly = false)
{
    QueuedBuy q;
    q.bot = bot;
    q.ticker = ticker;
    q.side = side;
    q.ask = ask;
    q.close_ts = kT0 + 300;
    q.count = count;
    q.hourly = hourly;
    q.limit = ask;
    return q;
}

TEST(PaperBuy, FillsOneCentOverTheAskAndPaysTheFee)
{
    struct Case {
        double ask;
        int32_t count;
        double price;
        double fee;  // kalshi_fee(count, price)
        const char* log;
    } cases[] = {
        // 2 x 0.07 x 0.94 x 0.06 = 0.79 cents, rounded up to 1
        {0.93, 2, 0.94, 0.01, "BTC-15m: paper buy 2 YES @ 94c on KXBTC15M-T"},
        // never above 99 cents
        {0.985, 1, 0.99, 0.01, "BTC-15m: paper buy 1 YES @ 99c on KXBTC15M-T"},
        // 10 x 0.07 x 0.85 x 0.15 = 8.925 cents, rounded up to 9
        {0.84, 10, 0.85, 0.09, "BTC-15m: paper buy 10 YES @ 85c on KXBTC15M-T"},
    };
    for (const Case& c : cases) {
        Engine e;
        execute_buys(e, at(kT0), nullptr, {paper_buy("BTC-15m", "KXBTC15M-T", "yes", c.ask, c.count)});
        ASSERT_EQ(e.positions.size(), 1u);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.bot, "BTC-15m");
        EXPECT_EQ(p.ticker, "KXBTC15M-T");
        EXPECT_EQ(p.side, "yes");
        EXPECT_EQ(p.count, c.count);
        EXPECT_NEAR(p.price, c.price, 1e-12) << c.ask;
        EXPECT_NEAR(p.fee, c.fee, 1e-12) << c.ask;
        EXPECT_DOUBLE_EQ(p.close_ts, kT0 + 300);
        EXPECT_DOUBLE_EQ(p.opened, kT0);
        EXPECT_FALSE(p.live);
        EXPECT_TRUE(p.order_id.empty());
        EXPECT_NEAR(e.paper_cash, 100 - c.count * c.price - c.fee, 1e-9) << c.ask;
        ASSERT_FALSE(e.log.empty());
        EXPECT_EQ(e.log.front().substr(9), c.log);
        EXPECT_TRUE(e.dirty);
    }
}

TEST(PaperBuy, RecordsTheWindowAndKeepsItsFirstSide)
{
    Engine e;
    execute_buys(e, at(kT0), nullptr, {paper_buy("BTC-1h", "KXBTCD-27JAN1509-T99250", "yes", 0.90, 2, true)});
    execute_buys(e, at(kT0 + 70), nullptr, {paper_buy("BTC-1h", "KXBTCD-27JAN1509-T99500", "no", 0.91, 1, true)});
    const Bot& b = *engine_bot(e, "BTC-1h");
    // Both strikes belong to one hourly window.
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries.at("KXBTCD-27JAN1509"), 2u);
    EXPECT_EQ(e.first_side.at("BTC-1h|KXBTCD-27JAN1509"), "yes");
    EXPECT_EQ(e.last_buy_time.at("BTC-1h|KXBTCD-27JAN1509"), SteadyTime{kT0 + 70});
    EXPECT_EQ(e.positions.size(), 2u);
    EXPECT_EQ(e.log.front().substr(9), "BTC-1h: paper buy 1 NO @ 92c on KXBTCD-27JAN1509-T99500");
}

TEST(PaperBuy, RealBuyWithoutAClientLeavesNoTrace)
{
    Engine e;
    QueuedBuy q = paper_buy("BTC-15m", "KXBTC15M-T", "yes", 0.90, 2);
    q.live = true;
    execute_buys(e, at(kT0), nullptr, {q});
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(e.log.empty());
    EXPECT_TRUE(engine_bot(e, "BTC-15m")->entries.empty());
    EXPECT_TRUE(e.first_side.empty());
    EXPECT_DOUBLE_EQ(e.paper_cash, 100);
    EXPECT_FALSE(e.dirty);
}

// Real buys, against the fake exchange.

namespace {

// 1800000123.456 s: the client order id carries 1800000123456 ms and 123 s modulo 1000.
constexpr double kNow = kT0 + 123.456;

QueuedBuy real_buy(const std::string& ticker, const std::string& side, double ask, double limit, int32_t count)
{
    QueuedBuy q = paper_buy("BTC-15m", ticker, side, ask, count);
    q.live = true;
    q.limit = limit;
    return q;
}

struct RealBuy : RealMoneyFixture {
    std::unique_ptr<Engine> e = std::make_unique<Engine>();

    // A fresh engine holding 50.00 of real cash, and an exchange whose trading pot holds 50.00.
    void reset(const std::string& ticker, FakeBook book, std::vector<FakePot> pots = {{0, 500000, true}})
    {
        e = std::make_unique<Engine>();
        e->real_cash = 50;
        with_exchange([&](FakeKalshiExchange& k) {
            k.books.clear();
            k.positions.clear();
            k.canned.clear();
            k.orders.clear();  // a fresh exchange: the cases share their order ids
            k.pots = pots;
            k.books[ticker] = book;
        });
    }
};

}  // namespace

TEST_F(RealBuy, ImmediateOrCancelOrderAndWhatItsFillBooks)
{
    const std::string refusal =
        R"(HTTP 400: {"error":{"code":"insufficient_balance","message":"not enough cash to pay for this order"}})";
    struct Case {
        const char* what;
        QueuedBuy buy;
        FakeBook book;
        std::vector<FakePot> pots;
        std::string canned;      // order reply given instead of the book's
        const char* book_side;   // "bid" or "ask" on the YES book
        const char* price_text;  // limit sent, YES cents
        int32_t filled;          // 0: no position
        double price;            // booked per contract, of the side bought
        double fee;
        std::string log;
        bool looked_up = false;  // the reply did not tell: the order awaits its look-up
    } cases[] = {
        // 2 x 0.07 x 0.90 x 0.10 = 1.26 cents, rounded up to 0.02
        {"YES at the ask", real_buy("KXBTC15M-A", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}}, {{0, 500000, true}}, "",
         "bid", "0.9000", 2, 0.90, 0.02, "BTC-15m: REAL buy 2 YES @ 90c on KXBTC15M-A"},
        // Sent at the 97c limit; fills 1 at 93c and 1 at 95c: average 0.94, fee
        // 0.07 x (0.93 x 0.07 + 0.95 x 0.05) = 0.79 cents, rounded up to 0.01
        {"limit above the ask", real_buy("KXBTC15M-B", "yes", 0.93, 0.97, 2), {{}, {{95, 5}, {93, 1}}},
         {{0, 500000, true}}, "", "bid", "0.9700", 2, 0.94, 0.01, "BTC-15m: REAL buy 2 YES @ 94c on KXBTC15M-B"},
        {"limit under the ask", real_buy("KXBTC15M-C", "yes", 0.93, 0.90, 1), {{}, {{93, 5}}}, {{0, 500000, true}},
         "", "bid", "0.9300", 1, 0.93, 0.01, "BTC-15m: REAL buy 1 YES @ 93c on KXBTC15M-C"},
        // NO at 93c is a YES ask at 7c; the fill is reported at the YES price 0.07.
        {"NO through the YES book", real_buy("KXBTC15M-D", "no", 0.93, 0.93, 2), {{{7, 5}}, {}}, {{0, 500000, true}},
         "", "ask", "0.0700", 2, 0.93, 0.01, "BTC-15m: REAL buy 2 NO @ 93c on KXBTC15M-D"},
        {"partial fill", real_buy("KXBTC15M-E", "yes", 0.90, 0.90, 3), {{}, {{90, 1}}}, {{0, 500000, true}}, "", "bid",
         "0.9000", 1, 0.90, 0.01, "BTC-15m: REAL buy 1 YES @ 90c on KXBTC15M-E"},
        // No average price: the ask; no fee: kalshi_fee(2, 0.90)
        {"reply without price or fee", real_buy("KXBTC15M-F", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}},
         {{0, 500000, true}}, R"({"order":{"order_id":"o-1","fill_count":"2.00","remaining_count":"0.00"}})", "bid",
         "0.9000", 2, 0.90, 0.02, "BTC-15m: REAL buy 2 YES @ 90c on KXBTC15M-F"},
        {"nothing on the book", real_buy("KXBTC15M-G", "yes", 0.90, 0.90, 2), {{{88, 5}}, {}}, {{0, 500000, true}}, "",
         "bid", "0.9000", 0, 0, 0, "BTC-15m: real order didn't fill"},
        // 1.00 in the trading pot, nothing elsewhere: no top-up, and the exchange refuses.
        {"refused", real_buy("KXBTC15M-H", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}}, {{0, 10000, true}}, "", "bid",
         "0.9000", 0, 0, 0, "BTC-15m: real order didn't fill (" + refusal + ")"},
        // Hostile replies: a fill is never booked above the count ordered, and counts no order
        // can have, or that are no number, fail the reply. Fee of the capped fill: 2 x 0.01.
        {"fill count far above the order", real_buy("KXBTC15M-I", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}},
         {{0, 500000, true}},
         R"({"order":{"order_id":"o-2","fill_count":1000000,"average_fill_price":0.9,"average_fee_paid":0.01}})",
         "bid", "0.9000", 2, 0.90, 0.02, "BTC-15m: REAL buy 2 YES @ 90c on KXBTC15M-I"},
        {"fill count 1e300", real_buy("KXBTC15M-J", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}}, {{0, 500000, true}},
         R"({"order":{"order_id":"o-3","fill_count":1e300}})", "bid", "0.9000", 0, 0, 0,
         R"(BTC-15m: Kalshi didn't confirm the order on KXBTC15M-J (parse error: "fill_count" is out of range) - looking it up)",
         true},
        {"fill count inf", real_buy("KXBTC15M-K", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}}, {{0, 500000, true}},
         R"({"order":{"order_id":"o-4","fill_count":"inf"}})", "bid", "0.9000", 0, 0, 0,
         R"(BTC-15m: Kalshi didn't confirm the order on KXBTC15M-K (parse error: "fill_count" is unreadable) - looking it up)",
         true},
        // A price no fill can have is refused, not the fill: the order's limit and the fee formula.
        {"fill price 1e200", real_buy("KXBTC15M-L", "yes", 0.90, 0.90, 2), {{}, {{90, 5}}}, {{0, 500000, true}},
         R"({"order":{"order_id":"o-5","fill_count":2,"average_fill_price":1e200}})", "bid", "0.9000", 2, 0.90, 0.02,
         "BTC-15m: REAL buy 2 YES @ 90c on KXBTC15M-L"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset(c.buy.ticker, c.book, c.pots);
        if (!c.canned.empty())
            with_exchange([&](FakeKalshiExchange& k) { k.canned["POST " + orders_path] = {201, c.canned}; });
        size_t orders_before = order_bodies().size();
        execute_buys(*e, at(kNow), client, {c.buy});

        std::vector<nlohmann::json> sent = order_bodies();
        ASSERT_EQ(sent.size(), orders_before + 1);
        const nlohmann::json& body = sent.back();
        EXPECT_EQ(body["client_order_id"], "vlt-1800000123456-123");
        EXPECT_EQ(body["time_in_force"], "immediate_or_cancel");
        EXPECT_EQ(body["reduce_only"], false);
        EXPECT_EQ(body["side"], c.book_side);
        EXPECT_EQ(body["price"], c.price_text);
        EXPECT_EQ(body["count"], std::to_string(c.buy.count) + ".00");
        EXPECT_EQ(body["ticker"], c.buy.ticker);
        EXPECT_TRUE(kalshi_requests_to(kalshi.exchange, transfer_path).empty());

        Engine& en = *e;
        ASSERT_FALSE(en.log.empty());
        EXPECT_EQ(en.log.front().substr(9), c.log);
        EXPECT_EQ(en.pending_orders.size(), c.looked_up ? 1u : 0u);
        if (c.looked_up) {
            EXPECT_TRUE(en.positions.empty());
            EXPECT_DOUBLE_EQ(en.real_cash, 50);
            continue;
        }
        // Filled or not, the order is a bet of its window.
        const std::string bet_key = "BTC-15m|" + c.buy.ticker;
        EXPECT_EQ(engine_bot(en, "BTC-15m")->entries.at(c.buy.ticker), 1u);
        EXPECT_EQ(en.last_buy_time.at(bet_key), SteadyTime{kNow});
        EXPECT_TRUE(en.dirty);
        if (c.filled == 0) {
            EXPECT_TRUE(en.positions.empty());
            EXPECT_EQ(en.first_side.count(bet_key), 0u);
            EXPECT_DOUBLE_EQ(en.real_cash, 50);
            EXPECT_FALSE(en.balance_refresh_wanted);
            continue;
        }
        ASSERT_EQ(en.positions.size(), 1u);
        const Position& p = en.positions[0];
        EXPECT_EQ(p.ticker, c.buy.ticker);
        EXPECT_EQ(p.side, c.buy.side);
        EXPECT_EQ(p.count, c.filled);
        EXPECT_NEAR(p.price, c.price, 1e-9);
        EXPECT_NEAR(p.fee, c.fee, 1e-9);
        EXPECT_TRUE(p.live);
        EXPECT_DOUBLE_EQ(p.opened, kNow);
        EXPECT_DOUBLE_EQ(p.close_ts, c.buy.close_ts);
        EXPECT_FALSE(p.order_id.empty());
        EXPECT_EQ(en.first_side.at(bet_key), c.buy.side);
        EXPECT_NEAR(en.real_cash, 50 - c.filled * c.price - c.fee, 1e-9);
        EXPECT_TRUE(en.balance_refresh_wanted);
        // What the exchange took from the account is what the engine booked.
        if (c.canned.empty()) {
            EXPECT_NEAR(exchange_cash(), 50 - c.filled * c.price - c.fee, 1e-9);
        }
    }
}

TEST_F(RealBuy, UnreadableFillPriceOrFeeBooksTheFillAtTheOrdersLimit)
{
    struct Case {
        const char* what;
        QueuedBuy buy;
        const char* order;  // members of the order reply beside its id
        double price;       // booked, of the side bought
        double fee;         // kalshi_fee(2, price)
    } cases[] = {
        // Sent at the 97c limit over a 93c ask. 2 x 0.07 x 0.97 x 0.03 = 0.41 cents: 0.01.
        {"price in cents", real_buy("KXBTC15M-A", "yes", 0.93, 0.97, 2),
         R"("fill_count":2,"average_fill_price":"95.0000","average_fee_paid":"0.0100")", 0.97, 0.01},
        // A NO buy at 93c goes out as a YES ask at 7c; booked at the NO limit.
        {"negative price", real_buy("KXBTC15M-B", "no", 0.93, 0.93, 2),
         R"("fill_count":2,"average_fill_price":-0.07)", 0.93, 0.01},
        // The fee per contract is past a dollar: the reply's price is not trusted either.
        // 2 x 0.07 x 0.90 x 0.10 = 1.26 cents: 0.02.
        {"fee per contract 1e300", real_buy("KXBTC15M-C", "yes", 0.90, 0.90, 2),
         R"("fill_count":2,"average_fill_price":0.89,"average_fee_paid":1e300)", 0.90, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset(c.buy.ticker, {});
        std::string reply = std::string(R"({"order":{"order_id":"o-1",)") + c.order + "}}";
        with_exchange([&](FakeKalshiExchange& k) { k.canned["POST " + orders_path] = {201, reply}; });
        execute_buys(*e, at(kNow), client, {c.buy});
        ASSERT_EQ(e->positions.size(), 1u);
        const Position& p = e->positions[0];
        EXPECT_EQ(p.count, 2);
        EXPECT_NEAR(p.price, c.price, 1e-12);
        EXPECT_NEAR(p.fee, c.fee, 1e-12);
        EXPECT_EQ(p.order_id, "o-1");
        EXPECT_NEAR(e->real_cash, 50 - 2 * c.price - c.fee, 1e-9);
        ASSERT_EQ(e->log.size(), 2u);
        EXPECT_EQ(e->log[1].substr(9), "BTC-15m: Kalshi's fill price was unreadable - booked at the order's limit price");
        char line[160];
        snprintf(line, sizeof line, "BTC-15m: REAL buy 2 %s @ %.0fc on %s", c.buy.side == "yes" ? "YES" : "NO",
                 c.price * 100, c.buy.ticker.c_str());
        EXPECT_EQ(e->log[0].substr(9), line);
    }
    with_exchange([](FakeKalshiExchange& k) { k.canned.clear(); });
}

TEST_F(RealBuy, FillBeforeAnyBalanceReadLeavesTheBalanceUnknown)
{
    reset("KXBTC15M-A", {{}, {{90, 5}}});
    e->real_cash = -1;
    execute_buys(*e, at(kNow), client, {real_buy("KXBTC15M-A", "yes", 0.90, 0.90, 2)});
    ASSERT_EQ(e->positions.size(), 1u);
    EXPECT_DOUBLE_EQ(e->real_cash, -1);
    EXPECT_TRUE(e->balance_refresh_wanted);
}

TEST_F(RealBuy, ShortTradingPotIsToppedUpBeforeTheOrder)
{
    // 1.00 in the trading pot; the order needs 2 x 0.90 + 0.02 = 1.82: 0.87 comes from pot 2,
    // the fullest other one.
    reset("KXBTC15M-A", {{}, {{90, 5}}}, {{0, 10000, true}, {1, 200000, true}, {2, 300000, true}});
    execute_buys(*e, at(kNow), client, {real_buy("KXBTC15M-A", "yes", 0.90, 0.90, 2)});

    std::vector<std::string> road;
    for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
        if (r.path != "/trade-api/v2/exchange/status")
            road.push_back(r.method + " " + r.path);
    EXPECT_EQ(road, (std::vector<std::string>{"GET " + balance_path, "GET " + fills_path,
                                              "POST " + transfer_path, "POST " + orders_path}));
    auto transfer = nlohmann::json::parse(kalshi_requests_to(kalshi.exchange, transfer_path).at(0).body);
    EXPECT_EQ(transfer["amount"], 8700);
    EXPECT_EQ(transfer["source_exchange_shard"], 2);
    EXPECT_EQ(transfer["destination_exchange_shard"], 0);

    ASSERT_EQ(e->log.size(), 2u);
    EXPECT_EQ(e->log[1].substr(9),
              "Moved $0.87 between your Kalshi pots so this order can be paid (the money stays in your Kalshi "
              "account).");
    EXPECT_EQ(e->log[0].substr(9), "BTC-15m: REAL buy 2 YES @ 90c on KXBTC15M-A");
    // 1.00 + 0.87 - 1.82 left in the trading pot.
    with_exchange([](FakeKalshiExchange& k) { EXPECT_EQ(k.pots[0].amount, 500); });
}

TEST_F(RealBuy, FailedTopUpStillSendsTheOrder)
{
    reset("KXBTC15M-A", {{}, {{90, 5}}}, {{0, 10000, true}, {1, 200000, true}});
    with_exchange([](FakeKalshiExchange& k) { k.canned["POST " + transfer_path] = {503, "busy"}; });
    execute_buys(*e, at(kNow), client, {real_buy("KXBTC15M-A", "yes", 0.90, 0.90, 2)});
    ASSERT_EQ(e->log.size(), 2u);
    EXPECT_EQ(e->log[1].substr(9), "Couldn't move cash between your Kalshi pots (HTTP 503: busy).");
    EXPECT_EQ(e->log[0].substr(9).rfind("BTC-15m: real order didn't fill (HTTP 400: ", 0), 0u) << e->log[0];
    EXPECT_TRUE(e->positions.empty());
}

TEST_F(RealBuy, TradingPotWithAnUnusableBalanceSendsNoOrder)
{
    // The trading pot (0, from the fills) has a balance no account can have: nothing moves,
    // nothing is ordered, and the window counts the attempt so the bot does not retry at once.
    for (const char* pot : {R"("nan")", R"("inf")", R"("1e300")", R"("1e999")", "-1"}) {
        SCOPED_TRACE(pot);
        reset("KXBTC15M-A", {{}, {{90, 5}}});
        client = client_for(rsa2048_key().pkcs8, "test-key-id", kalshi_host_url);  // learns its pot afresh
        std::string body = std::string(R"({"balance": 50000, "balance_breakdown": [{"exchange_index": 0, "balance": )") +
                           pot + R"(}, {"exchange_index": 1, "balance": "500"}]})";
        with_exchange([&](FakeKalshiExchange& k) { k.canned["GET " + balance_path] = {200, body}; });
        size_t orders_before = order_bodies().size();
        execute_buys(*e, at(kNow), client, {real_buy("KXBTC15M-A", "yes", 0.90, 0.90, 2)});
        EXPECT_EQ(order_bodies().size(), orders_before);
        EXPECT_TRUE(kalshi_requests_to(kalshi.exchange, transfer_path).empty());
        ASSERT_EQ(e->log.size(), 1u);
        EXPECT_EQ(e->log[0].substr(9),
                  "BTC-15m: real order not sent (Kalshi gave an unreadable balance for your trading pot)");
        EXPECT_TRUE(e->positions.empty());
        EXPECT_EQ(engine_bot(*e, "BTC-15m")->entries.at("KXBTC15M-A"), 1u);
        EXPECT_TRUE(e->dirty);
        EXPECT_DOUBLE_EQ(e->real_cash, 50);
    }
}

TEST_F(RealBuy, OrdersOfOnePassHaveTheirOwnIds)
{
    reset("KXBTC15M-A", {{}, {{90, 5}}});
    with_exchange([](FakeKalshiExchange& k) { k.books["KXBTCD-27JAN1509-T99250"] = {{}, {{91, 5}}}; });
    execute_buys(*e, at(kNow), client,
                 {real_buy("KXBTC15M-A", "yes", 0.90, 0.90, 1), real_buy("KXBTCD-27JAN1509-T99250", "yes", 0.91, 0.91, 1)});
    std::vector<nlohmann::json> sent = order_bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["client_order_id"], "vlt-1800000123456-123");
    EXPECT_EQ(sent[1]["client_order_id"], "vlt-1800000123457-123");
    // The exchange refuses an id it has seen; both orders went through.
    EXPECT_EQ(e->positions.size(), 2u);
}
