/*
 * Tests the stop-loss: which positions get watched, how a quote body is read, when a watched
 * position is sold and what the sale books, and how real sales go out to the fake exchange. Each
 * decision is made in two steps: collect_stop_candidates picks the positions at a moment, and
 * act_on_stop_losses acts on them using a map of quotes keyed by ticker. check_stop_losses runs
 * both steps and fetches those quotes through the fake markets. The decision tests run without a
 * client, so sales are paper sales. RealStopLoss passes its client, so live positions send
 * reduce-only immediate-or-cancel sells whose replies set what gets booked.
 */
#include "engine/stop_loss.h"

#include "common/kalshi_fee.h"
#include "engine/bets.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/engine/tick_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Builds a BTC-15m position that closes 300 s after kT0 and was opened 60 s before it. It is
// therefore older than the one-second minimum and more than 20 s from the close, both of which the
// watch rules test. Every case that leaves these alone gets watched.
static Position open_position(const std::string& ticker, const std::string& side, int32_t count, double price,
                              double fee)
{
    Position p;
    p.bot = "BTC-15m";
    p.ticker = ticker;
    p.side = side;
    p.count = count;
    p.price = price;
    p.fee = fee;
    p.close_ts = kT0 + 300;
    stamp_opened(p, at(kT0 - 60));
    return p;
}

// First seen under its stop at t (0: not seen), on both clocks.
void seen_under_stop(Position& p, double t)
{
    p.stop_seen = t;
    // A t of 0 means not seen: the wall stamp becomes 0 and the steady stamp is left
    // default-constructed, so both clocks agree that no first sight happened.
    p.stop_seen_steady = t ? SteadyTime{t} : SteadyTime{};
}

// Each case is one pass at kT0 with the quote given. A first sight only stamps stop_seen. The sale
// comes a full second later at 3c under the own bid, floored at 1c. For YES, 0.68 gives 0.65; for
// NO, the own bid is 1 - 0.33 = 0.67, giving 0.64. A bid that is not strictly under px, or an
// unusable quote, resets the sighting.
TEST(StopLossDecision, FirstSightThenSellThreeCentsUnderTheOwnBid)
{
    // Reset clears stop_seen to 0, Seen stamps it with now (kT0), Waits leaves it as it was, and
    // Sold removes the position and books a trade.
    enum Outcome { Reset, Seen, Waits, Sold };
    struct Case {
        const char* what;
        std::string side;
        double px, bid, ask;
        // Three of these rows mark the edges of a usable quote. A spread of 0.70 - 0.40 = 0.30 is
        // over 25c, a bid of 0 is unusable, and an ask of 1 is unusable. For the last row, 0.02 -
        // 0.03 = -0.01 is raised to the 1c floor.
        double stop_seen;  // relative to now; 0 = not seen
        double stop_next;  // relative to now
        int32_t stop_tries;
        Outcome outcome;
        double sell_price;  // when sold
    } cases[] = {
        {"YES bid under px: first sight", "yes", 0.70, 0.68, 0.71, 0, 0, 0, Seen, 0},
        {"YES a second after first sight: sold", "yes", 0.70, 0.68, 0.71, -1, 0, 0, Sold, 0.65},
        {"under a second after first sight: waits", "yes", 0.70, 0.68, 0.71, -0.5, 0, 0, Waits, 0},
        {"before the next try: waits", "yes", 0.70, 0.68, 0.71, -5, 1, 1, Waits, 0},
        {"three tries made: left alone", "yes", 0.70, 0.68, 0.71, -5, 0, 3, Waits, 0},
        {"NO own bid is 1 - YES ask", "no", 0.70, 0.25, 0.33, -1, 0, 0, Sold, 0.64},
        {"NO own bid of exactly px is not under it", "no", 0.67, 0.25, 0.33, -1, 0, 0, Reset, 0},
        {"YES bid of exactly px is not under it", "yes", 0.70, 0.70, 0.72, -1, 0, 0, Reset, 0},
        {"spread over 25c is unusable", "yes", 0.70, 0.40, 0.70, -1, 0, 0, Reset, 0},
        {"no bid is unusable", "yes", 0.70, 0, 0.10, -1, 0, 0, Reset, 0},
        {"an ask of 1 is unusable", "no", 0.70, 0.80, 1.0, -1, 0, 0, Reset, 0},
        {"never under one cent", "yes", 0.70, 0.02, 0.05, -1, 0, 0, Sold, 0.01},
    };
    // A fresh Engine per case, so no trade, log line or position carries over from the case
    // before.
    for (const Case& c : cases) {
        Engine e;
        engine_bot(e, "BTC-15m")->rules.stop_loss_px = c.px;
        Position p = open_position("KXBTC15M-T", c.side, 2, 0.90, 0.02);
        seen_under_stop(p, c.stop_seen ? kT0 + c.stop_seen : 0);
        // stop_next is set on both clocks. A +1 puts the next try a second in the future, so that
        // row waits even though it was seen 5 s ago.
        p.stop_next = kT0 + c.stop_next;
        p.stop_next_steady = SteadyTime{kT0 + c.stop_next};
        p.stop_tries = c.stop_tries;
        e.positions.push_back(p);
        // Exactly one candidate is expected even where nothing is sold. Collecting looks only at
        // rules, timing and the position, never at the quote, which comes in the next call.
        std::vector<StopCandidate> candidates = collect_stop_candidates(e, at(kT0));
        ASSERT_EQ(candidates.size(), 1u) << c.what;
        // No client, so any sale here is a paper sale, booked from the quote map alone.
        act_on_stop_losses(e, at(kT0), "2027-01-15", nullptr, candidates, {{"KXBTC15M-T", StopQuote{c.bid, c.ask}}});

        if (c.outcome == Sold) {
            EXPECT_TRUE(e.positions.empty()) << c.what;
            ASSERT_EQ(e.trades.size(), 1u) << c.what;
            // pnl = proceeds - cost - buy fee - sell fee. For the YES sale at 0.65 this is 1.30 -
            // 1.80 - 0.02 - kalshi_fee(2, 0.65).
            EXPECT_NEAR(e.trades[0].pnl, 2 * c.sell_price - 2 * 0.90 - 0.02 - kalshi_fee(2, c.sell_price), 1e-9)
                << c.what;
            continue;
        }
        EXPECT_TRUE(e.trades.empty()) << c.what;
        ASSERT_EQ(e.positions.size(), 1u) << c.what;
        double seen = e.positions[0].stop_seen;
        // p is the local copy made before the push, so for Waits it still holds the stop_seen the
        // case started with.
        double expected = c.outcome == Reset ? 0 : c.outcome == Seen ? kT0 : p.stop_seen;
        EXPECT_EQ(seen, expected) << c.what;
    }
}

TEST(StopLossDecision, PaperSaleBooksTradeCashAndLogLine)
{
    Engine e;
    e.paper_cash = 50;
    e.positions.push_back(open_position("KXBTC15M-T", "yes", 4, 0.90, 0.02));
    seen_under_stop(e.positions[0], kT0 - 2);
    // Own bid 0.63: sold at 0.60. Sell fee kalshi_fee(4, 0.60): 4 x 0.07 x 0.6 x 0.4 = 6.72
    // cents, rounded up to 0.07. pnl = 2.40 - 3.60 - 0.02 - 0.07 = -1.29.
    act_on_stop_losses(e, at(kT0), "2027-01-15", nullptr, collect_stop_candidates(e, at(kT0)), {{"KXBTC15M-T", StopQuote{0.63, 0.66}}});
    ASSERT_EQ(e.trades.size(), 1u);
    const Trade& t = e.trades[0];
    EXPECT_EQ(t.bot, "BTC-15m");
    EXPECT_EQ(t.ticker, "KXBTC15M-T");
    EXPECT_EQ(t.side, "yes");
    EXPECT_EQ(t.result, "STOP");
    EXPECT_EQ(t.day, "2027-01-15");
    EXPECT_EQ(t.count, 4);
    EXPECT_DOUBLE_EQ(t.price, 0.90);
    // The trade's fee is the buy fee 0.02 plus the 0.07 sell fee.
    EXPECT_NEAR(t.fee, 0.09, 1e-12);
    EXPECT_NEAR(t.pnl, -1.29, 1e-9);
    EXPECT_DOUBLE_EQ(t.ts, kT0);
    EXPECT_FALSE(t.live);
    // Paper cash gains the proceeds less the sell fee: 4 x 0.60 - 0.07 = 2.33. The cost was paid
    // when the position was bought.
    EXPECT_NEAR(e.paper_cash, 50 + 2.33, 1e-9);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(e.dirty);
    // log.front() is the newest line; its first 9 characters are skipped so only the message is
    // compared.
    EXPECT_EQ(e.log.front().substr(9),
              "BTC-15m: paper STOP-LOSS sold 4 YES @ 60c (bid under 70c) pnl -1.29 on KXBTC15M-T");
}

// Watching depends on the bot's rules, the close and the position, not on whether the bot is on. A
// px below one cent, including 0, falls back to 0.70. A close 20 s away is too near, while 20.5 s
// is still watched.
TEST(StopLossDecision, WatchesOnlyWhatTheRulesAllow)
{
    struct Case {
        const char* what;
        // setup changes the engine or the position before the position is pushed, so the edited
        // copy is the one collected.
        std::function<void(Engine&, Position&)> setup;
        bool watched;
        double px = 0;
    } cases[] = {
        {"a plain position", [](Engine&, Position&) {}, true, 0.70},
        {"stop-loss off", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_on = false; }, false},
        {"bot switched off is still watched", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->on = false; }, true,
         0.70},
        {"px of 0.005 acts as 0.7", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_px = 0.005; },
         true, 0.70},
        {"px of 0 acts as 0.7", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_px = 0; }, true,
         0.70},
        {"px of 0.5", [](Engine& e, Position&) { engine_bot(e, "BTC-15m")->rules.stop_loss_px = 0.5; }, true, 0.50},
        {"20 s before the close", [](Engine&, Position& p) { p.close_ts = kT0 + 20; }, false},
        {"20.5 s before the close", [](Engine&, Position& p) { p.close_ts = kT0 + 20.5; }, true, 0.70},
        {"opened under a second ago", [](Engine&, Position& p) { stamp_opened(p, at(kT0 - 0.5)); }, false},
        {"no contracts left", [](Engine&, Position& p) { p.count = 0; }, false},
        {"unknown bot", [](Engine&, Position& p) { p.bot = "OLD-15m"; }, false},
        // Hourly bots start with the stop-loss off.
        {"hourly starter rules", [](Engine&, Position& p) { p.bot = "BTC-1h"; }, false},
    };
    for (const Case& c : cases) {
        Engine e;
        Position p = open_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
        c.setup(e, p);
        e.positions.push_back(p);
        // Where the case is watched, the candidate also carries the stop price in effect after any
        // fallback.
        std::vector<StopCandidate> got = collect_stop_candidates(e, at(kT0));
        ASSERT_EQ(got.size(), c.watched ? 1u : 0u) << c.what;
        if (c.watched) {
            EXPECT_DOUBLE_EQ(got[0].px, c.px) << c.what;
        }
    }
}

// A dollars field wins over the cents field. A dollars value of 0 falls back to the cents field,
// as in the third body, where 68 cents gives 0.68. Cents are divided by 100. A body without
// "market" is read from its top level. -1 stands for a side that is missing or outside 0 to 1,
// with both ends allowed, as the "1.0000" / "0.0100" body shows.
TEST(StopLossQuote, DollarsElseCents)
{
    struct Case {
        const char* body;
        double bid, ask;
    } cases[] = {
        {R"({"market":{"yes_bid_dollars":"0.6800","yes_ask_dollars":"0.7100"}})", 0.68, 0.71},
        {R"({"market":{"yes_bid":68,"yes_ask":71}})", 0.68, 0.71},
        {R"({"market":{"yes_bid_dollars":"0.0000","yes_bid":68,"yes_ask_dollars":0.71}})", 0.68, 0.71},
        {R"({"yes_bid_dollars":0.5,"yes_ask_dollars":0.55})", 0.5, 0.55},
        {R"({"market":{}})", -1, -1},
        {R"([1,2])", -1, -1},
        // Prices are within a dollar; anything else reads as no price, so the quote is unusable.
        {R"({"market":{"yes_bid_dollars":"inf","yes_ask_dollars":"nan"}})", -1, -1},
        {R"({"market":{"yes_bid_dollars":"1e999","yes_ask_dollars":"-Infinity"}})", -1, -1},
        {R"({"market":{"yes_bid_dollars":"1.5","yes_ask_dollars":1e300}})", -1, -1},
        {R"({"market":{"yes_bid":1e300,"yes_ask":-71}})", -1, -1},
        {R"({"market":{"yes_bid_dollars":"1.0000","yes_ask_dollars":"0.0100"}})", 1, 0.01},
        {R"({"market":5})", -1, -1},
        {R"({"market":null})", -1, -1},
    };
    for (const Case& c : cases) {
        // json::parse throws on bad text, but every body here is valid JSON; only its shape and
        // values vary.
        StopQuote q = read_stop_quote(json::parse(c.body));
        EXPECT_DOUBLE_EQ(q.bid, c.bid) << c.body;
        EXPECT_DOUBLE_EQ(q.ask, c.ask) << c.body;
    }
}

using StopLoss = TickFixture;

// Two positions on one ticker share a single market request per pass. The 63c bid is under the
// default 70c stop, so the first pass only marks both as seen at kT0. The pass a second later
// sells both.
TEST_F(StopLoss, QuotesEachTickerOnceAndSellsOnTheNextLook)
{
    FakeMarket m = fake_market("KXBTC15M-27JAN150805-05", "KXBTC15M", kT0 + 300, 99000, 0.63, 0.66);
    kalshi.set_market(m);
    e.positions.push_back(open_position(m.ticker, "yes", 4, 0.90, 0.02));
    e.positions.push_back(open_position(m.ticker, "yes", 1, 0.91, 0.01));
    // Restamped to 30 s before kT0; this is still past the one-second minimum, so it is watched
    // like the first.
    stamp_opened(e.positions[1], at(kT0 - 30));

    check_stop_losses(e, at(kT0), nullptr, "2027-01-15");
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::market_path(m.ticker)), 1u);
    EXPECT_EQ(e.positions[0].stop_seen, kT0);
    EXPECT_EQ(e.positions[1].stop_seen, kT0);
    EXPECT_TRUE(e.trades.empty());

    check_stop_losses(e, at(kT0 + 1), nullptr, "2027-01-15");
    EXPECT_EQ(kalshi.log.count(FakeKalshiMarkets::market_path(m.ticker)), 2u);
    ASSERT_EQ(e.trades.size(), 2u);
    // The 4-contract position sold at 60c, the same figures worked through in the paper sale test.
    EXPECT_NEAR(e.trades[0].pnl, -1.29, 1e-9);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_EQ(kalshi.log.requests().back().target, "/trade-api/v2/markets/KXBTC15M-27JAN150805-05");
}

// The ticker comes from the saved state, so it is percent-encoded into the request target: /
// becomes %2F, ? becomes %3F, = becomes %3D and # becomes %23. The fake still decodes it back to
// the market's own path.
TEST_F(StopLoss, TickerFromTheFileIsEncodedIntoThePath)
{
    // A ticker that would change the request if it went in as it is.
    FakeMarket m = fake_market("ODD/../T?x=1#y", "KXBTC15M", kT0 + 300, 0, 0.63, 0.66);
    kalshi.set_market(m);
    e.positions.push_back(open_position(m.ticker, "yes", 4, 0.90, 0.02));
    check_stop_losses(e, at(kT0), nullptr, "2027-01-15");
    auto seen = kalshi.log.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/trade-api/v2/markets/ODD%2F..%2FT%3Fx%3D1%23y");
    EXPECT_EQ(seen[0].path, FakeKalshiMarkets::market_path(m.ticker));
    EXPECT_EQ(e.positions[0].stop_seen, kT0);
}

// A 429 sets the rate limit to now plus the current backoff (kT0 + 40) and raises the backoff from
// 40 to 60. It also stops the pass, so the second ticker is never asked.
TEST_F(StopLoss, TooManyRequestsBacksOffAndStopsTheQuotesOfThePass)
{
    e.backoff_seconds = 40;
    e.positions.push_back(open_position("KXBTC15M-A", "yes", 1, 0.90, 0.01));
    e.positions.push_back(open_position("KXBTC15M-B", "yes", 1, 0.90, 0.01));
    kalshi.log.add_reply([](const RecordedRequest&) { return true; }, 429, "{}");
    check_stop_losses(e, at(kT0), nullptr, "2027-01-15");
    EXPECT_EQ(kalshi.log.requests().size(), 1u);
    EXPECT_DOUBLE_EQ(e.rate_limited_until.seconds, kT0 + 40);
    EXPECT_DOUBLE_EQ(e.backoff_seconds, 60);

    // At kT0 + 39 the limit at kT0 + 40 has not passed, so the whole pass asks nothing.
    check_stop_losses(e, at(kT0 + 39), nullptr, "2027-01-15");  // still limited: nothing asked
    EXPECT_EQ(kalshi.log.requests().size(), 1u);
}

// A failed quote neither resets nor refreshes the sighting, and a 404 is not treated as rate
// limiting.
TEST_F(StopLoss, FailedQuoteLeavesThePositionAlone)
{
    Position p = open_position("KXBTC15M-GONE", "yes", 1, 0.90, 0.01);
    seen_under_stop(p, kT0 - 5);
    e.positions.push_back(p);
    check_stop_losses(e, at(kT0), nullptr, "2027-01-15");  // the fake answers 404
    EXPECT_EQ(kalshi.log.requests().size(), 1u);
    EXPECT_EQ(e.positions[0].stop_seen, kT0 - 5);
    EXPECT_EQ(e.rate_limited_until, SteadyTime{});

    // A status-200 page that is not JSON is a failed quote too, not the end of the pass.
    kalshi.log.add_reply(FakeKalshiMarkets::market_path("KXBTC15M-GONE"), 200, "<html>busy</html>");
    // A 200 reply that will not parse must not throw out of the pass; it counts as one more failed
    // quote.
    ASSERT_NO_THROW(check_stop_losses(e, at(kT0 + 1), nullptr, "2027-01-15"));
    EXPECT_EQ(kalshi.log.requests().size(), 2u);
    EXPECT_EQ(e.positions[0].stop_seen, kT0 - 5);
    EXPECT_TRUE(e.trades.empty());
}

// Real sales, against the fake exchange.

namespace {

// 1800000123.456 s: the sell id carries 1800000123456 ms.
constexpr double kNow = kT0 + 123.456;

// Builds real positions and bids against the fake exchange. Each case calls reset so that it
// starts from an empty account and a new engine.
struct RealStopLoss : RealMoneyFixture {
    std::unique_ptr<Engine> e = std::make_unique<Engine>();

    // A fresh engine with 10.00 of real cash, and an exchange account holding 10.00 and
    // `held` contracts of the ticker (+ YES, - NO) with that book.
    void reset(const std::string& ticker, int64_t held, FakeBook book)
    {
        e = std::make_unique<Engine>();
        e->real_cash = 10;
        with_exchange([&](FakeKalshiExchange& k) {
            // Orders, books and positions are cleared so that a case in a loop never sees an
            // earlier case's orders or holdings.
            k.orders.clear();
            k.books.clear();
            k.positions.clear();
            k.pots = {{0, 100000, true}};
            k.books[ticker] = book;
            k.positions[ticker] = held;
        });
    }

    // A live position first seen under the stop price a second before kNow.
    Position& add_position(const std::string& ticker, const std::string& side, int32_t count, double price, double fee)
    {
        // Live with a buy order id, opened a minute before kNow and closing 300 s after it. It was
        // first seen a second before kNow, so a pass at kNow sells at once.
        Position p = open_position(ticker, side, count, price, fee);
        p.live = true;
        p.order_id = "buy-order";
        stamp_opened(p, at(kNow - 60));
        p.close_ts = kNow + 300;
        seen_under_stop(p, kNow - 1);
        e->positions.push_back(p);
        // This reference is to the vector's last element, so it is only good until the next push
        // onto positions.
        return e->positions.back();
    }

    void pass(double now, const std::map<std::string, StopQuote>& quotes)
    {
        // Collects and acts at the same moment with the real client. This is one stop-loss pass
        // without fetching quotes.
        act_on_stop_losses(*e, at(now), "2027-01-15", client.get(), collect_stop_candidates(*e, at(now)), quotes);
    }
};

}  // namespace

TEST_F(RealStopLoss, ReduceOnlyImmediateOrCancelSellAndWhatItsFillBooks)
{
    const std::string refusal =
        R"(HTTP 400: {"error":{"code":"invalid_order","message":"reduce-only order would not reduce a position"}})";
    struct Case {
        const char* what;
        std::string side;
        int32_t count;
        double fee;            // the position's buy fee
        int64_t held;          // on the exchange
        StopQuote quote;       // px 0.70
        FakeBook book;
        const char* book_side;
        const char* price_text;
        int32_t sold;          // 0: nothing filled
        double y;              // sold at, own side
        double sell_fee;
        double pnl;
        std::string log;
    } cases[] = {
        // Own bid 0.68: limit 0.65, filled at the 66c bid. Sell fee 2 x 0.07 x 0.66 x 0.34 =
        // 3.14 cents, rounded up to 0.04. pnl = 1.32 - 1.80 - 0.02 - 0.04 = -0.54.
        {"YES", "yes", 2, 0.02, 2, {0.68, 0.71}, {{{66, 5}}, {}}, "ask", "0.6500", 2, 0.66, 0.04, -0.54,
         "BTC-15m: REAL STOP-LOSS sold 2 YES @ 66c (bid under 70c) pnl -0.54 on KXBTC15M-T"},
        // Own bid 1 - 0.33 = 0.67: limit 0.64, a YES bid at 36c; filled against the 33c YES
        // ask, so 0.67. Sell fee 2 x 0.07 x 0.33 x 0.67 = 3.10 cents, rounded up to 0.04.
        {"NO", "no", 2, 0.02, -2, {0.25, 0.33}, {{}, {{33, 5}}}, "bid", "0.3600", 2, 0.67, 0.04, -0.52,
         "BTC-15m: REAL STOP-LOSS sold 2 NO @ 67c (bid under 70c) pnl -0.52 on KXBTC15M-T"},
        // 2 of 5 sold: fee share 2 x 0.05 / 5 = 0.02; 3 stay open with 0.03 of the fee.
        {"partial", "yes", 5, 0.05, 5, {0.68, 0.71}, {{{66, 2}}, {}}, "ask", "0.6500", 2, 0.66, 0.04, -0.54,
         "BTC-15m: REAL STOP-LOSS sold 2 YES @ 66c (bid under 70c) pnl -0.54 on KXBTC15M-T"},
        {"nothing bid at the limit", "yes", 2, 0.02, 2, {0.68, 0.71}, {{{50, 5}}, {}}, "ask", "0.6500", 0, 0, 0, 0,
         "BTC-15m: stop-loss sell didn't fill"},
        {"refused", "yes", 2, 0.02, 0, {0.68, 0.71}, {{{66, 5}}, {}}, "ask", "0.6500", 0, 0, 0, 0,
         "BTC-15m: stop-loss sell didn't fill (" + refusal.substr(0, 100) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset("KXBTC15M-T", c.held, c.book);
        add_position("KXBTC15M-T", c.side, c.count, 0.90, c.fee);
        size_t orders_before = order_bodies().size();
        pass(kNow, {{"KXBTC15M-T", c.quote}});

        std::vector<nlohmann::json> sent = order_bodies();
        ASSERT_EQ(sent.size(), orders_before + 1);
        const nlohmann::json& body = sent.back();
        // The client order id carries the pass time in milliseconds (kNow = 1800000123.456 s) and
        // the try number, here 1.
        EXPECT_EQ(body["client_order_id"], "vlts-1800000123456-1");
        EXPECT_EQ(body["reduce_only"], true);
        EXPECT_EQ(body["time_in_force"], "immediate_or_cancel");
        EXPECT_EQ(body["side"], c.book_side);
        EXPECT_EQ(body["price"], c.price_text);
        // The count is sent as text with two decimals.
        EXPECT_EQ(body["count"], std::to_string(c.count) + ".00");

        Engine& en = *e;
        ASSERT_FALSE(en.log.empty());
        EXPECT_EQ(en.log.front().substr(9), c.log);
        EXPECT_TRUE(en.dirty);
        // An unfilled sell counts a try and sets the next one 2 s on, on both clocks. Cash stays
        // at 10 and the position is kept whole.
        if (c.sold == 0) {
            EXPECT_TRUE(en.trades.empty());
            ASSERT_EQ(en.positions.size(), 1u);
            EXPECT_EQ(en.positions[0].count, c.count);
            EXPECT_EQ(en.positions[0].stop_tries, 1);
            EXPECT_DOUBLE_EQ(en.positions[0].stop_next, kNow + 2);
            EXPECT_EQ(en.positions[0].stop_next_steady, SteadyTime{kNow + 2});
            EXPECT_DOUBLE_EQ(en.real_cash, 10);
            continue;
        }
        ASSERT_EQ(en.trades.size(), 1u);
        const Trade& t = en.trades[0];
        EXPECT_EQ(t.result, "STOP");
        EXPECT_TRUE(t.live);
        EXPECT_EQ(t.count, c.sold);
        EXPECT_DOUBLE_EQ(t.price, 0.90);
        // The buy fee is shared out by contracts sold. In the partial row: 2 x 0.05 / 5 = 0.02
        // goes with the trade, which then has a fee of 0.02 + 0.04 = 0.06, and 0.03 stays with the
        // 3 left open.
        double fee_share = c.sold * c.fee / c.count;
        EXPECT_NEAR(t.fee, fee_share + c.sell_fee, 1e-9);
        EXPECT_NEAR(t.pnl, c.pnl, 1e-9);
        // In the YES row: 10 + 2 x 0.66 - 0.04 = 11.28.
        EXPECT_NEAR(en.real_cash, 10 + c.sold * c.y - c.sell_fee, 1e-9);
        EXPECT_TRUE(en.balance_refresh_wanted);
        // What the exchange paid is what the engine booked.
        EXPECT_NEAR(exchange_cash(), en.real_cash, 1e-9);
        if (c.sold == c.count) {
            EXPECT_TRUE(en.positions.empty());
        } else {
            ASSERT_EQ(en.positions.size(), 1u);
            EXPECT_EQ(en.positions[0].count, c.count - c.sold);
            EXPECT_NEAR(en.positions[0].fee, c.fee - fee_share, 1e-9);
            EXPECT_EQ(en.positions[0].stop_tries, 1);
            // The exchange's own holding matches what is left open: 5 - 2 = 3.
            EXPECT_EQ(fake_position(kalshi.exchange, "KXBTC15M-T"), c.count - c.sold);
        }
    }
}

// With no bidder, each sell goes unfilled. Passes at 1 and 3 s fall before the 2 s gap ends. The
// sends at 0, 2 and 4 s use up the three tries, so 6 and 8 s send nothing.
TEST_F(RealStopLoss, ThreeAttemptsTwoSecondsApart)
{
    reset("KXBTC15M-T", 2, {});  // nobody bids
    add_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
    const std::map<std::string, StopQuote> quote = {{"KXBTC15M-T", {0.68, 0.71}}};
    for (double t : {0.0, 1.0, 2.0, 3.0, 4.0, 6.0, 8.0})
        pass(kNow + t, quote);
    std::vector<nlohmann::json> sent = order_bodies();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["client_order_id"], "vlts-1800000123456-1");
    // The millisecond stamp follows the pass time (kNow + 2 s = 2000 ms later) and the suffix
    // counts the tries.
    EXPECT_EQ(sent[1]["client_order_id"], "vlts-1800000125456-2");
    EXPECT_EQ(sent[2]["client_order_id"], "vlts-1800000127456-3");
    EXPECT_EQ(e->positions[0].stop_tries, 3);
    // One "didn't fill" line for each try.
    EXPECT_EQ(e->log.size(), 3u);
}

// The exchange holds nothing, so the sale is refused; this test checks what happens to the resting
// bids around it.
TEST_F(RealStopLoss, LiveRestingBidsOnTheTickerAreCancelledFirst)
{
    reset("KXBTC15M-T", 0, {});  // the sale itself is refused
    kalshi::live::OrderRequest resting;
    resting.ticker = "KXBTC15M-T";
    resting.side = "yes";
    resting.action = "buy";
    resting.price_cents = 50;
    resting.post_only = true;
    // The test places this bid itself, so its POST is the first non-GET request in the road
    // checked below.
    std::string bid_order = client->place_order(resting).order_id;
    ASSERT_FALSE(bid_order.empty());

    double placed = kNow - 10;
    auto bid = [&](const std::string& ticker, bool live, const std::string& order_id) {
        RestingBid b;
        b.bot = "BTC-15m";
        b.ticker = ticker;
        b.live = live;
        b.order_id = order_id;
        double t = placed++;  // with the bot, placed_at tells bids apart
        stamp_bid_placed(b, at(t), kNow + 60 - t);
        b.count = 1;
        b.price = 0.50;
        return b;
    };
    // A live bid on the ticker, a paper bid on the same ticker, and a live bid on another ticker.
    // Only the first needs an exchange cancel.
    e->resting_bids = {bid("KXBTC15M-T", true, bid_order), bid("KXBTC15M-T", false, ""),
                       bid("KXBTC15M-OTHER", true, "other-order")};
    add_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
    pass(kNow, {{"KXBTC15M-T", {0.68, 0.71}}});

    // The live bid on the ticker is gone; the paper bid stays first and the other ticker's bid
    // stays second.
    ASSERT_EQ(e->resting_bids.size(), 2u);
    EXPECT_FALSE(e->resting_bids[0].live);
    EXPECT_EQ(e->resting_bids[1].ticker, "KXBTC15M-OTHER");
    std::vector<std::string> road;
    for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
        if (r.method != "GET")
            road.push_back(r.method + " " + r.path);
    // The cancel goes out before the sale's POST, and no request touches the other ticker's order.
    EXPECT_EQ(road, (std::vector<std::string>{"POST " + orders_path, "DELETE " + orders_path + "/" + bid_order,
                                              "POST " + orders_path}));
    with_exchange([&](FakeKalshiExchange& k) { EXPECT_EQ(k.orders[bid_order]["status"], "canceled"); });
}

// A live bid on the stopped ticker is cancelled before the sale and read back after it. Its fill
// books a position of its own. A failed read or cancel keeps it watched for another try, and an
// order the exchange no longer knows is dropped with a log line.
TEST_F(RealStopLoss, CancelledBidsAreReadBackAndWhatFilledIsBooked)
{
    const struct {
        const char* what;
        int64_t filled;        // of the bid's 4, before the cancel
        int reads_failing;
        int cancels_failing;
        bool unknown;          // the exchange has never heard of the order
        bool kept;             // still watched afterwards
        const char* status;    // the order on the exchange afterwards
        std::string line;      // newest log line; the STOP line comes before it
    } cases[] = {
        // 3 at 50c: maker fee 0.0175 x 3 x 0.25 = 1.31 cents, rounded up to 0.02.
        {"filled in part before the cancel", 3, 0, 0, false, false, "canceled",
         "BTC-15m: Dev rules REAL bid FILLED - 3 YES @ 50c on KXBTC15M-T"},
        {"nothing filled", 0, 0, 0, false, false, "canceled", ""},
        {"no answer to the read", 3, 1, 0, false, true, "canceled", ""},
        {"cancel refused: still resting", 3, 0, 1, false, true, "resting", ""},
        {"order unknown to the exchange", 0, 0, 0, true, false, nullptr,
         "BTC-15m: Kalshi no longer knows the order of the Dev rules bid on KXBTC15M-T - it is no longer watched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("KXBTC15M-T", 2, {{{66, 5}}, {}});
        kalshi::live::OrderRequest resting;
        resting.ticker = "KXBTC15M-T";
        resting.side = "yes";
        resting.action = "buy";
        resting.count = 4;
        resting.price_cents = 50;
        resting.post_only = true;
        std::string id = client->place_order(resting).order_id;
        ASSERT_FALSE(id.empty());
        if (c.filled > 0) {
            // The fill happens on the exchange before the pass, so only the read-back can reveal
            // it.
            ASSERT_TRUE(fill_resting_order(kalshi.exchange, id, c.filled));
        }
        with_exchange([&](FakeKalshiExchange& k) {
            // Requests are cleared so that the road below holds only what the pass sent.
            k.requests.clear();
            k.order_read_failures = c.reads_failing;
            k.cancel_failures = c.cancels_failing;
            if (c.unknown)
                k.orders.erase(id);
        });
        RestingBid b;
        b.bot = "BTC-15m";
        b.ticker = "KXBTC15M-T";
        b.side = "yes";
        b.order_id = id;
        b.price = 0.50;
        b.count = 4;
        b.live = true;
        b.close_ts = kNow + 300;
        stamp_bid_placed(b, at(kNow - 10), 60);
        e->resting_bids = {b};
        add_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
        double cash_before = exchange_cash();
        pass(kNow, {{"KXBTC15M-T", {0.68, 0.71}}});

        // Cancelled before the sale, read back after it.
        std::vector<std::string> road;
        for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
            road.push_back(r.method + (r.path == orders_path ? " order" : " bid"));
        EXPECT_EQ(road, (std::vector<std::string>{"DELETE bid", "POST order", "GET bid"}));
        ASSERT_EQ(e->trades.size(), 1u);
        EXPECT_EQ(e->trades[0].result, "STOP");
        // An erased order has no status to check, so that row gives nullptr.
        if (c.status)
            with_exchange([&](FakeKalshiExchange& k) { EXPECT_EQ(k.orders[id]["status"], c.status); });

        ASSERT_EQ(e->resting_bids.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            // Watched as a bid past its rest end: looked at again 5 s on, and cancelled again.
            const RestingBid& w = e->resting_bids[0];
            EXPECT_DOUBLE_EQ(w.cancel_at, kNow);
            EXPECT_EQ(w.rest_end, SteadyTime{kNow});
            EXPECT_EQ(w.checked_at, SteadyTime{kNow});
            EXPECT_EQ(w.unanswered, 1);
            EXPECT_TRUE(e->dirty);
            EXPECT_EQ(e->log.front().substr(9),
                      "BTC-15m: REAL STOP-LOSS sold 2 YES @ 66c (bid under 70c) pnl -0.54 on KXBTC15M-T");
            EXPECT_TRUE(e->positions.empty());
            continue;
        }
        if (!c.line.empty()) {
            EXPECT_EQ(e->log.front().substr(9), c.line);
        }
        if (c.filled == 0) {
            EXPECT_TRUE(e->positions.empty());
            continue;
        }
        // The bid's fill is a position of its own, paid as the exchange was paid.
        ASSERT_EQ(e->positions.size(), 1u);
        const Position& p = e->positions[0];
        EXPECT_EQ(p.count, 3);
        EXPECT_DOUBLE_EQ(p.price, 0.50);
        EXPECT_NEAR(p.fee, 0.02, 1e-12);
        EXPECT_EQ(p.order_id, id);
        // The fill's position is stamped with the pass time.
        EXPECT_DOUBLE_EQ(p.opened, kNow);
        EXPECT_EQ(fake_position(kalshi.exchange, "KXBTC15M-T"), 3);
        // The sale brought 2 x 0.66 - 0.04; the bid's fill was paid before the pass.
        EXPECT_NEAR(e->real_cash, 10 - 1.50 - 0.02 + 1.32 - 0.04, 1e-9);
        // The exchange's cash moves by the sale alone, 1.32 - 0.04 = 1.28, because the bid was
        // paid on the exchange before cash_before was read.
        EXPECT_NEAR(exchange_cash() - cash_before, 1.32 - 0.04, 1e-9);
    }
    // The failure counters are zeroed so that later tests meet an exchange that answers.
    with_exchange([](FakeKalshiExchange& k) { k.order_read_failures = k.cancel_failures = 0; });
}

// Two sales in one pass and at the same try would get equal ids. The second position's stamp is
// one millisecond later, so both ids differ and the exchange takes both.
TEST_F(RealStopLoss, PositionsSoldInOnePassHaveTheirOwnIds)
{
    reset("KXBTC15M-A", 2, {{{66, 5}}, {}});
    with_exchange([](FakeKalshiExchange& k) {
        k.books["KXBTC15M-B"] = {{{66, 5}}, {}};
        k.positions["KXBTC15M-B"] = 2;
    });
    add_position("KXBTC15M-A", "yes", 2, 0.90, 0.02);
    add_position("KXBTC15M-B", "yes", 2, 0.90, 0.02);
    pass(kNow, {{"KXBTC15M-A", {0.68, 0.71}}, {"KXBTC15M-B", {0.68, 0.71}}});
    std::vector<nlohmann::json> sent = order_bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["client_order_id"], "vlts-1800000123456-1");
    EXPECT_EQ(sent[1]["client_order_id"], "vlts-1800000123457-1");
    // The exchange refuses an id it has seen; both sales went through.
    EXPECT_EQ(e->trades.size(), 2u);
    EXPECT_TRUE(e->positions.empty());
}

TEST_F(RealStopLoss, HostileSellRepliesNeverBookMoreThanWasHeld)
{
    // 2 YES contracts under the 70c stop; the exchange's reply stands in for the book.
    const std::string unreadable = "BTC-15m: Kalshi's fill price was unreadable - booked at the order's limit price";
    struct Case {
        const char* reply;
        int32_t sold;      // 0: didn't fill
        double y;          // sold at
        std::vector<std::string> lines;  // newest first
        StopQuote quote = {0.68, 0.71};
    } cases[] = {
        // Sold 2 (not a million) at 66c with 0.02 per contract: pnl 1.32 - 1.80 - 0.02 - 0.04.
        {R"({"order":{"order_id":"s-1","fill_count":1000000,"average_fill_price":0.66,"average_fee_paid":0.02}})", 2,
         0.66, {"BTC-15m: REAL STOP-LOSS sold 2 YES @ 66c (bid under 70c) pnl -0.54 on KXBTC15M-T"}},
        // Counts no order can have, or that are no number: the reply does not tell what was sold,
        // so the sale is looked up.
        {R"({"order":{"order_id":"s-2","fill_count":"inf"}})", 0, 0,
         {R"(BTC-15m: Kalshi didn't confirm the order on KXBTC15M-T (parse error: "fill_count" is unreadable) - looking it up)"}},
        {R"({"order":{"order_id":"s-3","fill_count":1e300}})", 0, 0,
         {R"(BTC-15m: Kalshi didn't confirm the order on KXBTC15M-T (parse error: "fill_count" is out of range) - looking it up)"}},
        // A price or fee no fill can have is refused, not the fill: sold at the 65c limit with
        // the fee formula, 2 x 0.07 x 0.65 x 0.35 = 3.19 cents: 0.04. pnl 1.30 - 1.80 - 0.02 - 0.04.
        {R"({"order":{"order_id":"s-4","fill_count":2,"average_fill_price":1e200}})", 2, 0.65,
         {"BTC-15m: REAL STOP-LOSS sold 2 YES @ 65c (bid under 70c) pnl -0.56 on KXBTC15M-T", unreadable}},
        {R"({"order":{"order_id":"s-5","fill_count":2,"average_fill_price":0.66,"average_fee_paid":"1e300"}})", 2,
         0.65, {"BTC-15m: REAL STOP-LOSS sold 2 YES @ 65c (bid under 70c) pnl -0.56 on KXBTC15M-T", unreadable}},
        // No fill price: sold at the limit, the whole cent it went out at (65.7c, sent as 66c).
        {R"({"order":{"order_id":"s-6","fill_count":2}})", 2, 0.66,
         {"BTC-15m: REAL STOP-LOSS sold 2 YES @ 66c (bid under 70c) pnl -0.54 on KXBTC15M-T"}, {0.687, 0.71}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        reset("KXBTC15M-T", 2, {});
        // Replies with status 201 and the case's body to every order POST.
        with_exchange([&](FakeKalshiExchange& k) { k.canned["POST " + orders_path] = {201, c.reply}; });
        add_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
        pass(kNow, {{"KXBTC15M-T", c.quote}});
        // The log is compared newest first. Where the fill price or fee is unreadable, that
        // warning is the older line and STOP is the newer one.
        ASSERT_EQ(e->log.size(), c.lines.size());
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(e->log[i].substr(9), c.lines[i]);
        if (c.sold == 0) {
            EXPECT_TRUE(e->trades.empty());
            ASSERT_EQ(e->positions.size(), 1u);
            EXPECT_EQ(e->positions[0].count, 2);
            EXPECT_DOUBLE_EQ(e->real_cash, 10);
            continue;
        }
        ASSERT_EQ(e->trades.size(), 1u);
        EXPECT_EQ(e->trades[0].count, c.sold);
        EXPECT_TRUE(e->positions.empty());
        // Every sold row costs 0.04 in fees, whether from the reply's 0.02 per contract or from
        // the fee formula at the limit.
        EXPECT_NEAR(e->real_cash, 10 + 2 * c.y - 0.04, 1e-9);
    }
    // Canned replies are cleared so that later tests see the exchange's own answers.
    with_exchange([](FakeKalshiExchange& k) { k.canned.clear(); });
}

// A cash of -1 stands for a balance never read. The sale adds nothing to it and only asks for a
// refresh.
TEST_F(RealStopLoss, SaleBeforeAnyBalanceReadLeavesTheBalanceUnknown)
{
    reset("KXBTC15M-T", 2, {{{66, 5}}, {}});
    e->real_cash = -1;
    add_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
    pass(kNow, {{"KXBTC15M-T", {0.68, 0.71}}});
    ASSERT_EQ(e->trades.size(), 1u);
    EXPECT_DOUBLE_EQ(e->real_cash, -1);
    EXPECT_TRUE(e->balance_refresh_wanted);
}

// A live position with no client is left untouched: no order goes out, no try is counted and
// nothing is logged. Paper positions, by contrast, are sold with a null client.
TEST_F(RealStopLoss, NothingIsDoneWithoutAClient)
{
    reset("KXBTC15M-T", 2, {{{66, 5}}, {}});
    add_position("KXBTC15M-T", "yes", 2, 0.90, 0.02);
    act_on_stop_losses(*e, at(kNow), "2027-01-15", nullptr, collect_stop_candidates(*e, at(kNow)),
                       {{"KXBTC15M-T", {0.68, 0.71}}});
    EXPECT_TRUE(order_bodies().empty());
    EXPECT_EQ(e->positions[0].stop_tries, 0);
    EXPECT_TRUE(e->log.empty());
}
