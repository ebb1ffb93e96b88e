/*
 * Tests that plan_top_up covers the trading pot's shortfall plus five cents, in whole cents and
 * capped at what the source holds, from the fullest other pot with a usable balance. They also
 * test that top_up_trading_pot carries out that plan against a fake exchange. `balance` builds a
 * successful BalanceResult for the table cases, whose expected source of -1 means no plan. The
 * fixture cases set the fake's pots in cents, call the routine and then check three things: the
 * transfer requests sent, the pot amounts afterwards and the engine log.
 */
#include "engine/pot_top_up.h"

#include "tests/engine/real_money_fixture.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

using kalshi::live::BalanceResult;

// Builds a reply marked ok whose total sums every listed pot, the trading pot included, and whose
// pot_balance is the trading pot's amount; when no listed index matches trading_pot (as with -1 or
// an empty list), pot_balance keeps the BalanceResult default.
static BalanceResult balance(int32_t trading_pot, std::vector<std::pair<int32_t, double>> pots)
{
    BalanceResult b;
    b.ok = true;
    b.pot_index = trading_pot;
    b.pots = std::move(pots);
    for (const auto& [index, dollars] : b.pots) {
        b.total += dollars;
        if (index == trading_pot)
            b.pot_balance = dollars;
    }
    return b;
}

TEST(PotTopUp, MovesTheShortfallPlusFiveCentsInWholeCentsFromTheFullestOtherPot)
{
    struct Case {
        const char* what;
        BalanceResult balance;
        double need;
        int32_t source;  // -1: nothing moves
        // The dollar amount expected to move, compared exactly, so a figure like 0.87 must come
        // out as the same double the planner produces.
        double dollars;
    } cases[] = {
        // 1.82 - 1.00 + 0.05 = 0.87; in doubles the cents come to 87.00000000000001 and
        // rounding up moved 0.88.
        {"shortfall that doubles round up a cent too far", balance(0, {{0, 1.00}, {1, 5.00}}), 1.82, 1, 0.87},
        {"0.02 - 0.01 + 0.05", balance(0, {{0, 0.01}, {1, 5.00}}), 0.02, 1, 0.06},
        {"first of equal pots", balance(1, {{0, 0.00}, {1, 1.00}, {2, 5.00}, {3, 5.00}}), 2.00, 2, 1.05},
        {"fullest pot after a smaller one", balance(0, {{0, 1.00}, {1, 2.00}, {2, 7.00}}), 2.00, 2, 1.05},
        {"no more than the source holds", balance(0, {{0, 1.00}, {1, 0.50}}), 2.00, 1, 0.50},
        {"a source holding part of a cent moves it all", balance(0, {{0, 1.00}, {1, 0.5049}}), 2.00, 1, 0.5049},
        {"trading pot holding part of a cent", balance(0, {{0, 1.0050}, {1, 5.00}}), 1.82, 1, 0.87},
        {"best other pot under a cent", balance(0, {{0, 1.00}, {1, 0.005}}), 2.00, -1, 0},
        {"no other pot holds anything", balance(0, {{0, 1.00}, {1, 0.00}}), 2.00, -1, 0},
        {"trading pot pays exactly", balance(0, {{0, 1.82}, {1, 5.00}}), 1.82, -1, 0},
        {"trading pot unknown", balance(-1, {{0, 1.00}, {1, 5.00}}), 1.82, -1, 0},
        {"no pots in the reply", balance(0, {}), 1.82, -1, 0},
        // Amounts no account holds never take part: a pot holding them is no source, and a
        // trading pot holding them (or a need of them) plans nothing.
        {"NaN pot is no source", balance(0, {{0, 1.00}, {1, NAN}, {2, 0.50}}), 2.00, 2, 0.50},
        {"infinite pot is no source", balance(0, {{0, 1.00}, {1, INFINITY}, {2, 0.50}}), 2.00, 2, 0.50},
        {"1e300 pot is no source", balance(0, {{0, 1.00}, {1, 1e300}, {2, 0.50}}), 2.00, 2, 0.50},
        {"negative pot is no source", balance(0, {{0, 1.00}, {1, -5.00}}), 2.00, -1, 0},
        {"NaN trading pot", balance(0, {{0, NAN}, {1, 5.00}}), 1.82, -1, 0},
        {"1e300 trading pot", balance(0, {{0, 1e300}, {1, 5.00}}), 1.82, -1, 0},
        {"-inf trading pot", balance(0, {{0, -INFINITY}, {1, 5.00}}), 1.82, -1, 0},
        {"infinite need", balance(0, {{0, 1.00}, {1, 5.00}}), INFINITY, -1, 0},
        {"NaN need", balance(0, {{0, 1.00}, {1, 5.00}}), NAN, -1, 0},
        {"1e300 need", balance(0, {{0, 1.00}, {1, 5.00}}), 1e300, -1, 0},
    };
    // The destination and amount are checked only when a source is expected, since a plan with
    // source -1 moves nothing and its other fields carry no meaning here.
    for (const Case& c : cases) {
        TopUpPlan plan = plan_top_up(c.balance, c.need);
        EXPECT_EQ(plan.source, c.source) << c.what;
        if (c.source >= 0) {
            EXPECT_EQ(plan.destination, c.balance.pot_index) << c.what;
            // Compared exactly: the amount must be the whole-cent figure.
            EXPECT_EQ(plan.dollars, c.dollars) << c.what;
        }
    }
    // A reply that was not read successfully plans nothing, even though pot 1 could cover the
    // $0.82 shortfall.
    BalanceResult unread = balance(0, {{0, 1.00}, {1, 5.00}});
    unread.ok = false;
    EXPECT_EQ(plan_top_up(unread, 1.82).source, -1);
}

using PotTopUpOnTheExchange = RealMoneyFixture;

TEST_F(PotTopUpOnTheExchange, MovesLogsAndWaitsForTheExchange)
{
    // Amounts are in cents, so pot 0 holds $1.00 and pot 1 $5.00; pot 2 holds more than pot 1, but
    // with its third field false the request body below names shard 1, so pot 2 is never the
    // source here.
    with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 10000, true}, {1, 50000, true}, {2, 20000, false}}; });
    Engine e;
    auto start = std::chrono::steady_clock::now();
    top_up_trading_pot(e, *client, 1.82, true);
    // The call returns only after waiting at least 1.5 s following the transfer, so the exchange
    // has time to apply the move before an order goes out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

    // Exactly one transfer request: the planner's single move, with no retry or second source.
    auto sent = kalshi_requests_to(kalshi.exchange, transfer_path);
    ASSERT_EQ(sent.size(), 1u);
    // 8700 cents is the whole-cent shortfall 1.82 - 1.00 + 0.05 = 0.87, moved from shard 1 to
    // shard 0, the trading pot.
    EXPECT_EQ(sent[0].body, R"({"amount":8700,"destination":"event_contract","destination_exchange_shard":0,)"
                            R"("source":"event_contract","source_exchange_shard":1})");
    with_exchange([](FakeKalshiExchange& k) {
        // 10000 + 8700 = 18700 for the trading pot and 50000 - 8700 = 41300 for the source.
        EXPECT_EQ(k.pots[0].amount, 18700);
        EXPECT_EQ(k.pots[1].amount, 41300);
    });
    ASSERT_EQ(e.log.size(), 1u);
    // The first nine characters of every log line are dropped before comparing, so only the
    // message text is checked.
    EXPECT_EQ(e.log.front().substr(9),
              "Moved $0.87 between your Kalshi pots so this order can be paid (the money stays in your Kalshi "
              "account).");
}

TEST_F(PotTopUpOnTheExchange, FailedMoveIsLoggedWithTheExchangesText)
{
    with_exchange([](FakeKalshiExchange& k) {
        k.pots = {{0, 10000, true}, {1, 50000, true}};
        // A 400 reply whose body is 400 characters long, long enough to show that the logged
        // exchange text is cut short.
        k.canned["POST " + transfer_path] = {400, std::string(400, 'x')};
    });
    Engine e;
    top_up_trading_pot(e, *client, 1.82, true);
    ASSERT_EQ(e.log.size(), 1u);
    // The first 100 characters of "HTTP 400: " and the body.
    EXPECT_EQ(e.log.front().substr(9),
              "Couldn't move cash between your Kalshi pots (HTTP 400: " + std::string(90, 'x') + ").");

    // Without logging (Dev-rules bids) neither outcome shows.
    top_up_trading_pot(e, *client, 1.82, false);
    // With logging off the failure adds no line, yet the transfer was still attempted, giving two
    // requests in all.
    EXPECT_EQ(e.log.size(), 1u);
    EXPECT_EQ(kalshi_requests_to(kalshi.exchange, transfer_path).size(), 2u);
}

TEST_F(PotTopUpOnTheExchange, NothingMovesWhenTheTradingPotPays)
{
    // 18200 cents is exactly the $1.82 needed, so one balance read happens and no transfer is sent
    // or logged.
    with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 18200, true}, {1, 50000, true}}; });
    Engine e;
    top_up_trading_pot(e, *client, 1.82, true);
    EXPECT_EQ(kalshi_requests_to(kalshi.exchange, balance_path).size(), 1u);
    EXPECT_TRUE(kalshi_requests_to(kalshi.exchange, transfer_path).empty());
    EXPECT_TRUE(e.log.empty());
}
