/*
 * Runs LiveClient's account calls against the fixture's fake exchange: get_balance,
 * trading_pot_index, transfer_between_pots, and the failure texts of every signed operation. A
 * balance arrives in whole cents and is reported in dollars. Pots come from balance_breakdown,
 * each with a dollar balance. The client finds its trading pot from the fills route, asking once
 * and keeping the answer (-2 when no fill names a pot). pot_balance is that pot's balance, or the
 * total when pot_index is -1. Transfers are checked before sending, and their amounts travel in
 * ten-thousandths of a dollar.
 */
#include "tests/exchange/exchange_fixture.h"

#include <cmath>
#include <functional>
#include <tuple>

using namespace kalshi::live;
using nlohmann::json;

using AccountTest = ExchangeTest;

TEST_F(AccountTest, BalanceWithoutPots)
{
    // 12345 cents makes 123.45 dollars. With no pots, both the total and pot_balance carry it.
    with_fake([](FakeKalshiExchange& k) { k.balance_cents = 12345; });
    BalanceResult b = client->get_balance();
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_DOUBLE_EQ(b.total, 123.45);
    EXPECT_DOUBLE_EQ(b.pot_balance, 123.45);
    EXPECT_EQ(b.pot_index, -1);
    EXPECT_TRUE(b.pots.empty());
    // With no pots to choose from, the client never asks the fills route.
    EXPECT_EQ(count_to(fills_path), 0u);
}

TEST_F(AccountTest, BalanceSplitByPots)
{
    with_fake([](FakeKalshiExchange& k) {
        // The fake holds pot amounts in ten-thousandths of a dollar, so 125000 reads 12.5 and
        // 31000 reads 3.1, which together make the total of 15.60.
        k.pots = {{0, 125000, true}, {1, 31000, false}};  // "12.5000" and 3.1
        // The first fill names no pot and is passed over; the second names pot 1, which becomes
        // the trading pot, so pot_balance is 3.1.
        k.fills = json::parse(R"([{"ticker": "X"}, {"exchange_index": 1}, {"exchange_index": 0}])");
    });
    BalanceResult b = client->get_balance();
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_DOUBLE_EQ(b.total, 15.60);
    ASSERT_EQ(b.pots.size(), 2u);
    EXPECT_EQ(b.pots[0], std::make_pair(0, 12.5));
    EXPECT_EQ(b.pots[1], std::make_pair(1, 3.1));
    EXPECT_DOUBLE_EQ(b.pot_balance, 3.1);
    EXPECT_EQ(b.pot_index, 1);
    auto fills = kalshi_requests_to(kalshi, fills_path);
    ASSERT_EQ(fills.size(), 1u);
    // One request with limit=5 is enough to find a pot.
    EXPECT_EQ(fills[0].target, "/trade-api/v2/portfolio/fills?limit=5");

    client->get_balance();
    // A second balance read reuses the known pot and leaves the fills count at 1.
    EXPECT_EQ(count_to(fills_path), 1u);
}

TEST_F(AccountTest, PotThatNoElementNamesLeavesTheTotal)
{
    with_fake([](FakeKalshiExchange& k) {
        k.pots = {{0, 125000, true}, {2, 31000, true}};
        // Fills name pot 1, but the breakdown has only pots 0 and 2, so no pot matches and
        // pot_balance falls back to the total.
        k.fills = json::parse(R"([{"exchange_index": 1}])");
    });
    BalanceResult b = client->get_balance();
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.pots.size(), 2u);
    EXPECT_EQ(b.pot_index, -1);
    EXPECT_DOUBLE_EQ(b.pot_balance, b.total);
}

TEST_F(AccountTest, ClientThatFindsNoPotNeverAsksAgain)
{
    // Without fills the pot stays unknown: each read lists no pots, and pot_balance is the total
    // of 1.00 + 2.00.
    with_fake([](FakeKalshiExchange& k) { k.pots = {{0, 10000, true}, {1, 20000, true}}; });  // no fills
    for (int i = 0; i < 3; i++) {
        BalanceResult b = client->get_balance();
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(b.pot_index, -1);
        EXPECT_TRUE(b.pots.empty());
        EXPECT_DOUBLE_EQ(b.pot_balance, 3.0);
    }
    // The -2 found on the first read is kept, so three reads make one fills request.
    EXPECT_EQ(count_to(fills_path), 1u);
    EXPECT_EQ(client->trading_pot_index(), -2);
}

TEST_F(AccountTest, BalanceRepliesThatCannotBeRead)
{
    struct {
        std::string body;
        // An empty prefix means the read succeeds; otherwise b.error must start with that prefix.
        std::string error_prefix;  // "" = ok
        double total;
    } cases[] = {
        {R"({})", "", 0.0},
        {R"({"balance": 700, "balance_breakdown": []})", "", 7.0},
        {R"({"balance": "700"})", "parse error: ", 0},
        {R"([1, 2])", "parse error: ", 0},
        {"", "parse error: ", 0},
        {"<html>", "parse error: ", 0},
        {R"({"balance": 1, "balance_breakdown": [{"exchange_index": 0, "balance": "abc"}]})", "parse error: stod", 0},
    };
    // Fills name pot 0, so the breakdown rows are read as well and a bad pot balance is reached.
    with_fake([](FakeKalshiExchange& k) { k.fills = json::parse(R"([{"exchange_index": 0}])"); });
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case swaps the balance route's reply for its own body; the fake answers it with
        // status 200.
        with_fake([&](FakeKalshiExchange& k) { k.canned["GET " + balance_path] = {200, c.body}; });
        BalanceResult b = client->get_balance();
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(b.ok) << b.error;
            EXPECT_DOUBLE_EQ(b.total, c.total);
        } else {
            EXPECT_FALSE(b.ok);
            EXPECT_EQ(b.error.rfind(c.error_prefix, 0), 0u) << b.error;
        }
    }
}

// Every accepted case has a total of 10 dollars from 1000 cents, and when the trading pot drops
// out, pot_balance is that 10.
TEST_F(AccountTest, HostileBalancesAndPots)
{
    // The client's trading pot is 0. A balance that is no whole number of cents from 0 up
    // fails the read; a pot whose balance is no finite amount from 0 to max_dollars is left
    // out, and when it is the trading pot that pot reads as unknown and unusable; a row that
    // names no pot readably is skipped.
    using Pots = std::vector<std::pair<int32_t, double>>;
    struct Case {
        std::string body;
        bool ok;
        int32_t pot_index;
        double pot_balance;
        bool unusable;
        Pots pots;
    } cases[] = {
        {R"({"balance": 1e300})", false, -1, 0, false, {}},
        {R"({"balance": 18446744073709551615})", false, -1, 0, false, {}},
        {R"({"balance": 9223372036854775807})", false, -1, 0, false, {}},  // past max_dollars
        {R"({"balance": -5})", false, -1, 0, false, {}},
        {R"({"balance": 12.5})", false, -1, 0, false, {}},
        {R"({"balance": null})", false, -1, 0, false, {}},
        {R"({"balance": true})", false, -1, 0, false, {}},
        {R"({"balance": 1250.0})", true, -1, 12.5, false, {}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": "2.5"}, {"exchange_index": 1, "balance": 7.5}]})",
         true, 0, 2.5, false, {{0, 2.5}, {1, 7.5}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": "nan"}, {"exchange_index": 1, "balance": "5"}]})",
         true, -1, 10, true, {{1, 5}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": "inf"}, {"exchange_index": 1, "balance": "5"}]})",
         true, -1, 10, true, {{1, 5}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": "1e300"}, {"exchange_index": 1, "balance": "5"}]})",
         true, -1, 10, true, {{1, 5}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": "1e999"}, {"exchange_index": 1, "balance": "5"}]})",
         true, -1, 10, true, {{1, 5}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": -2}, {"exchange_index": 1, "balance": "5"}]})",
         true, -1, 10, true, {{1, 5}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0, "balance": "3"}, {"exchange_index": 1, "balance": "-inf"}]})",
         true, 0, 3, false, {{0, 3}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 1e300, "balance": "3"}, {"exchange_index": 0, "balance": "4"}]})",
         true, 0, 4, false, {{0, 4}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 0.5, "balance": "3"}, {"exchange_index": 0, "balance": "4"}]})",
         true, 0, 4, false, {{0, 4}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": "0", "balance": "3"}, {"exchange_index": 0, "balance": "4"}]})",
         true, 0, 4, false, {{0, 4}}},
        {R"({"balance": 1000, "balance_breakdown": [{"exchange_index": 9223372036854775808, "balance": "3"}]})",
         true, -1, 10, false, {}},
        {R"({"balance": 1000, "balance_breakdown": [7, null, {"balance": "1"}, {"exchange_index": 0, "balance": "4"}]})",
         true, 0, 4, false, {{-1, 1}, {0, 4}}},
    };
    // Fills name pot 0, so pot 0 is the trading pot for every case below.
    with_fake([](FakeKalshiExchange& k) { k.fills = json::parse(R"([{"exchange_index": 0}])"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        with_fake([&](FakeKalshiExchange& k) { k.canned["GET " + balance_path] = {200, c.body}; });
        BalanceResult b = client->get_balance();
        EXPECT_EQ(b.ok, c.ok) << b.error;
        if (!c.ok) {
            EXPECT_EQ(b.error.rfind("parse error: ", 0), 0u) << b.error;
            continue;
        }
        // The expected total is read from the case's own body: balance cents / 100.
        EXPECT_DOUBLE_EQ(b.total, json::parse(c.body)["balance"].get<double>() / 100);
        EXPECT_EQ(b.pot_index, c.pot_index);
        EXPECT_DOUBLE_EQ(b.pot_balance, c.pot_balance);
        EXPECT_EQ(b.pot_unusable, c.unusable);
        EXPECT_EQ(b.pots, c.pots);
    }
}

TEST_F(AccountTest, HostileFillsNameNoTradingPot)
{
    struct Case {
        const char* fills;
        int32_t pot;
    } cases[] = {
        {R"({"fills": [{"exchange_index": 1e300}, {"exchange_index": 0.5}, {"exchange_index": "2"},
                       {"exchange_index": -1}, {"exchange_index": 9223372036854775808},
                       {"exchange_index": 4294967296}, 7, null, {"exchange_index": 3}]})",
         3},
        {R"({"fills": [{"exchange_index": 1e300}, {"exchange_index": -9223372036854775808}, "x"]})", -2},
        {R"({"fills": {"exchange_index": 1}})", -2},
        {R"([1])", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fills);
        with_fake([&](FakeKalshiExchange& k) { k.canned["GET " + fills_path] = {200, c.fills}; });
        // A fresh client has no pot found yet, so trading_pot_index reads this case's canned
        // fills.
        std::shared_ptr<LiveClient> fresh = client_for(rsa2048_key().pkcs8, kalshi.key_id, kalshi_host_url);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->trading_pot_index(), c.pot);
    }
}

TEST_F(AccountTest, TransferMovesCashBetweenPots)
{
    with_fake([](FakeKalshiExchange& k) { k.pots = {{0, 50000, true}, {1, 20000, true}}; });
    std::string error;
    // 0.015 dollars travels as 150 ten-thousandths; the body's keys come out in alphabetical
    // order.
    ASSERT_TRUE(client->transfer_between_pots(0, 1, 0.015, error)) << error;
    auto sent = kalshi_requests_to(kalshi, transfer_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"amount":150,"destination":"event_contract","destination_exchange_shard":1,)"
              R"("source":"event_contract","source_exchange_shard":0})");
    // 1.23 dollars (12300) goes back from pot 1 to pot 0, which leaves the sums checked below.
    ASSERT_TRUE(client->transfer_between_pots(1, 0, 1.23, error)) << error;
    with_fake([](FakeKalshiExchange& k) {
        EXPECT_EQ(k.pots[0].amount, 50000 - 150 + 12300);
        EXPECT_EQ(k.pots[1].amount, 20000 + 150 - 12300);
    });
}

TEST_F(AccountTest, BadTransfersAreRefusedUnsent)
{
    struct {
        int32_t from, to;
        double dollars;
    } cases[] = {{1, 1, 1.0},  {-1, 1, 1.0},  {0, -2, 1.0},           {0, 1, 0.0},
                 {0, 1, -3.0}, {0, 1, 1e300}, {0, 1, std::nan("")}, {0, 1, INFINITY}};
    for (auto& c : cases) {
        std::string error;
        EXPECT_FALSE(client->transfer_between_pots(c.from, c.to, c.dollars, error));
        EXPECT_EQ(error, "bad transfer request");
    }
    // None of them reaches the exchange.
    EXPECT_EQ(count_to(transfer_path), 0u);
}

TEST_F(AccountTest, TransferRefusedByTheExchangeCarriesItsText)
{
    // Pot 0 holds 100 ten-thousandths, a cent, so moving 5 dollars is refused with status 400.
    with_fake([](FakeKalshiExchange& k) { k.pots = {{0, 100, true}, {1, 0, true}}; });
    std::string error;
    EXPECT_FALSE(client->transfer_between_pots(0, 1, 5.0, error));
    // The error is "HTTP 400: " followed by the exchange's reply body.
    EXPECT_EQ(error.rfind("HTTP 400: {\"error\":{\"code\":\"insufficient_balance\"", 0), 0u) << error;
}

// Every operation's failure texts: transport, status of 400 or more, unreadable replies.
TEST_F(AccountTest, FailureTextsOfEveryOperation)
{
    // A 1000-character body shows how much of a failure reply each operation keeps in its error
    // text.
    const std::string long_body(1000, 'e');
    const std::string order_id = "5f1c2e7a-0000-4000-8000-000000000001";
    struct Op {
        const char* name;
        std::string route;  // "METHOD path" of the canned reply
        std::function<std::pair<bool, std::string>(LiveClient&)> run;
        bool reads_json;    // a status-200 reply that is not JSON is a failure
    };
    auto balance = [](LiveClient& c) {
        BalanceResult b = c.get_balance();
        return std::make_pair(b.ok, b.error);
    };
    auto transfer = [](LiveClient& c) {
        std::string e;
        bool ok = c.transfer_between_pots(0, 1, 1.0, e);
        return std::make_pair(ok, e);
    };
    auto place = [](LiveClient& c) {
        OrderRequest o;
        o.ticker = "KXETH15M-26DEC141215-T3000";
        o.side = "no";
        o.action = "buy";
        o.ioc = true;
        OrderResult r = c.place_order(o);
        return std::make_pair(r.ok, r.error);
    };
    auto read = [order_id](LiveClient& c) {
        OrderStatus s = c.get_order(order_id);
        return std::make_pair(s.ok, s.error);
    };
    auto cancel = [order_id](LiveClient& c) {
        std::string e;
        bool ok = c.cancel_order(order_id, e);
        return std::make_pair(ok, e);
    };
    const Op ops[] = {
        {"balance", "GET " + balance_path, balance, true},
        {"transfer", "POST " + transfer_path, transfer, false},
        {"place", "POST " + orders_path, place, true},
        {"read", "GET /trade-api/v2/portfolio/orders/" + order_id, read, true},
        {"cancel", "DELETE " + orders_path + "/" + order_id, cancel, false},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        with_fake([&](FakeKalshiExchange& k) {
            // Clearing the canned replies first stops the previous operation's reply from
            // answering this one.
            k.canned.clear();
            k.canned[op.route] = {404, long_body};
        });
        auto [ok, error] = op.run(*client);
        EXPECT_FALSE(ok);
        // A transfer keeps the first 300 characters of the body; the other operations keep all
        // 1000.
        size_t kept = std::string(op.name) == "transfer" ? 300 : 1000;
        EXPECT_EQ(error, "HTTP 404: " + long_body.substr(0, kept));

        with_fake([&](FakeKalshiExchange& k) { k.canned[op.route] = {200, "not json"}; });
        std::tie(ok, error) = op.run(*client);
        // Transfer and cancel never read their reply body, so "not json" with status 200 still
        // succeeds; the other three fail with the JSON library's parse error text.
        if (op.reads_json) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.rfind("parse error: [json.exception.parse_error", 0), 0u) << error;
        } else {
            EXPECT_TRUE(ok) << error;
        }
    }

    // With the server gone, each operation fails with the transport's own text.
    server.stop();
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        auto [ok, error] = op.run(*client);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "Couldn't connect to server");
    }
}
