// Placing Dev-rules bids and watching them: paper bids against the public trades of a
// loopback Kalshi, real bids against the fake exchange's order records.
#include "engine/resting_bids.h"

#include "common/clock.h"
#include "common/http_request.h"
#include "engine/bets.h"
#include "engine/order_booking.h"
#include "engine/state_file.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/engine/tick_fixture.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const std::string ticker = "KXBTC15M-27JAN150805-05";

// A bid of BTC-15m placed at kT0, resting 60 s.
RestingBid resting(const std::string& side, double price, int32_t count = 2, bool live = false)
{
    RestingBid b;
    b.bot = "BTC-15m";
    b.ticker = ticker;
    b.side = side;
    b.price = price;
    b.count = count;
    b.close_ts = kT0 + 294;
    stamp_bid_placed(b, at(kT0), 60);
    b.live = live;
    return b;
}

// Ends the bid's rest at `end`, on both clocks.
void rest_until(RestingBid& b, double end)
{
    b.cancel_at = end;
    b.rest_end = SteadyTime{end};
}

// A trade as the public trades list gives it.
json trade(double created, double yes_price, const std::string& taker)
{
    char price[16];
    snprintf(price, sizeof price, "%.4f", yes_price);
    json t = {{"trade_id", "t"}, {"ticker", ticker}, {"yes_price_dollars", price}, {"count", 1},
              {"taker_side", taker}};
    if (created > 0)
        t["created_time"] = iso_utc_text((int64_t)created);
    return t;
}

QueuedBid queued(const std::string& side, double price, int32_t count, bool live, double rest_s = 45)
{
    QueuedBid q;
    q.bot = "BTC-15m";
    q.ticker = ticker;
    q.side = side;
    q.price = price;
    q.close_ts = kT0 + 294;
    q.count = count;
    q.live = live;
    q.rest_s = rest_s;
    return q;
}

}  // namespace

TEST(PaperBidFilled, ASellerUnderTheBidWhileItRested)
{
    const struct {
        const char* what;
        std::string side;
        double price;
        json trades;
        bool filled;
    } cases[] = {
        {"YES sold under the bid", "yes", 0.90, {trade(kT0 + 1, 0.89, "no")}, true},
        {"YES sold at the bid", "yes", 0.90, {trade(kT0 + 1, 0.90, "no")}, false},
        {"YES bought under the bid", "yes", 0.90, {trade(kT0 + 1, 0.89, "yes")}, false},
        {"NO sold under the bid", "no", 0.10, {trade(kT0 + 1, 0.91, "yes")}, true},
        {"NO sold at the bid", "no", 0.10, {trade(kT0 + 1, 0.90, "yes")}, false},
        {"before the bid", "yes", 0.90, {trade(kT0 - 1, 0.80, "no")}, false},
        {"after its rest", "yes", 0.90, {trade(kT0 + 61, 0.80, "no")}, false},
        {"at its rest end", "yes", 0.90, {trade(kT0 + 60, 0.80, "no")}, true},
        {"no time: considered", "yes", 0.90, {trade(0, 0.80, "no")}, true},
        {"no price", "yes", 0.90, {{{"created_time", iso_utc_text((int64_t)kT0 + 1)}, {"taker_side", "no"}}}, false},
        {"the first that fills among others", "yes", 0.90,
         {trade(kT0 - 5, 0.80, "no"), trade(kT0 + 2, 0.95, "yes"), trade(kT0 + 3, 0.88, "no")}, true},
        {"no trades", "yes", 0.90, json::array(), false},
    };
    for (const auto& c : cases) {
        RestingBid b = resting(c.side, c.price);
        EXPECT_EQ(paper_bid_filled(b, json{{"trades", c.trades}}), c.filled ? PaperBidLook::filled : PaperBidLook::unfilled)
            << c.what;
    }
    EXPECT_EQ(paper_bid_filled(resting("yes", 0.9), json::object()), PaperBidLook::unfilled) << "no trades member";
}

TEST(PaperBidFilled, ReplyOfTheWrongShapeIsMalformedWithoutThrowing)
{
    const json fills = trade(kT0 + 1, 0.80, "no");
    json no_side = trade(kT0 + 1, 0.80, "no");
    no_side.erase("taker_side");
    const struct {
        const char* what;
        json reply;
        PaperBidLook look;
    } cases[] = {
        {"a list, not an object", json::array(), PaperBidLook::malformed},
        {"a text", "trades", PaperBidLook::malformed},
        {"trades not a list", {{"trades", {{"not", "a list"}}}}, PaperBidLook::malformed},
        {"trades null", {{"trades", nullptr}}, PaperBidLook::malformed},
        {"a trade that is a text", {{"trades", {"a text, not a trade"}}}, PaperBidLook::malformed},
        {"a time that is a number",
         {{"trades", {{{"created_time", 1800000001}, {"taker_side", "no"}, {"yes_price_dollars", "0.80"}}}}},
         PaperBidLook::malformed},
        {"a null taker side", {{"trades", {{{"taker_side", nullptr}, {"yes_price_dollars", "0.80"}}}}},
         PaperBidLook::malformed},
        {"a taker side that is a list", {{"trades", {{{"taker_side", {"no"}}, {"yes_price_dollars", "0.80"}}}}},
         PaperBidLook::malformed},
        // The whole reply counts: a fill beside a bad trade is not taken.
        {"a fill before a bad trade", {{"trades", {fills, {{"created_time", nullptr}}}}}, PaperBidLook::malformed},
        {"a fill after a bad trade", {{"trades", {{{"created_time", false}}, fills}}}, PaperBidLook::malformed},
        // Absent members and a price of another type are no fault of the reply's shape.
        {"no taker side", {{"trades", {no_side}}}, PaperBidLook::unfilled},
        {"a price that is a list", {{"trades", {{{"taker_side", "no"}, {"yes_price_dollars", {0.8}}}}}},
         PaperBidLook::unfilled},
        {"an empty trade", {{"trades", {json::object(), fills}}}, PaperBidLook::filled},
    };
    for (const auto& c : cases) {
        PaperBidLook look = PaperBidLook::unfilled;
        ASSERT_NO_THROW(look = paper_bid_filled(resting("yes", 0.9), c.reply)) << c.what;
        EXPECT_EQ(look, c.look) << c.what << ": " << c.reply.dump();
    }
}

TEST(RestingBidLooks, EveryFiveSecondsAndEveryPassOnceTheRestIsOver)
{
    const struct {
        double checked, now;
        bool looked;
    } cases[] = {
        {kT0, kT0 + 4, false},
        {kT0, kT0 + 5, true},
        {kT0 + 58, kT0 + 60, true},   // the rest end
        {kT0 + 61, kT0 + 62, true},   // past it: every pass
        {kT0 + 50, kT0 + 54.9, false},
    };
    for (const auto& c : cases) {
        Engine e;
        RestingBid b = resting("yes", 0.9);
        b.checked_at = SteadyTime{c.checked};
        RestingBid other = b;  // the same bot's other bid, placed a second later, looked at just now
        other.placed_at = kT0 + 1;
        other.checked_at = SteadyTime{c.now};
        rest_until(other, kT0 + 1000);
        e.resting_bids = {b, other};
        std::vector<RestingBid> due = bids_to_look_at(e, SteadyTime{c.now});
        ASSERT_EQ(due.size(), c.looked ? 1u : 0u) << c.now - kT0;
        EXPECT_EQ(e.resting_bids[0].checked_at, SteadyTime{c.looked ? c.now : c.checked}) << c.now - kT0;
        EXPECT_EQ(e.resting_bids[1].checked_at, SteadyTime{c.now});
    }
}

// Paper bids against the public trades list.

using PaperBids = TickFixture;

TEST_F(PaperBids, PlacingRecordsTheBidAndNothingElse)
{
    place_bids(e, at(kT0), nullptr, {queued("yes", 0.88, 2, false), queued("no", 0.12, 3, true)});
    // The real bid without a client is dropped silently.
    ASSERT_EQ(e.resting_bids.size(), 1u);
    const RestingBid& b = e.resting_bids[0];
    EXPECT_EQ(b.bot, "BTC-15m");
    EXPECT_EQ(b.ticker, ticker);
    EXPECT_EQ(b.side, "yes");
    EXPECT_DOUBLE_EQ(b.price, 0.88);
    EXPECT_EQ(b.count, 2);
    EXPECT_DOUBLE_EQ(b.close_ts, kT0 + 294);
    EXPECT_DOUBLE_EQ(b.placed_at, kT0);
    EXPECT_DOUBLE_EQ(b.cancel_at, kT0 + 45);
    EXPECT_EQ(b.checked_at, SteadyTime{kT0});
    EXPECT_EQ(b.rest_end, SteadyTime{kT0 + 45});
    EXPECT_TRUE(b.order_id.empty());
    EXPECT_FALSE(b.live);
    ASSERT_EQ(e.log.size(), 1u);
    EXPECT_EQ(e.log.front().substr(9), "BTC-15m: Dev rules paper bid 2 YES @ 88c - waiting for a seller");
    EXPECT_DOUBLE_EQ(e.paper_cash, 100);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(bot("BTC-15m").entries.empty());
    EXPECT_TRUE(e.first_side.empty());
    EXPECT_TRUE(e.dirty);  // the bid is saved, to be looked at again after a restart
}

TEST_F(PaperBids, ASellerUnderTheBidFillsItIntoAPosition)
{
    e.resting_bids = {resting("yes", 0.88, 5)};
    kalshi.add_trade({ticker, kT0 - 10, 0.80, "no"});  // before the bid
    kalshi.add_trade({ticker, kT0 + 2, 0.87, "no"});
    check_resting_bids(e, at(kT0 + 5), nullptr, "2027-01-15");

    std::vector<RecordedRequest> asked = kalshi.log.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/trade-api/v2/markets/trades");
    EXPECT_EQ(asked[0].query, "ticker=" + ticker + "&min_ts=1800000000&limit=500");

    EXPECT_TRUE(e.resting_bids.empty());
    ASSERT_EQ(e.positions.size(), 1u);
    const Position& p = e.positions[0];
    EXPECT_EQ(p.bot, "BTC-15m");
    EXPECT_EQ(p.ticker, ticker);
    EXPECT_EQ(p.side, "yes");
    EXPECT_EQ(p.count, 5);
    EXPECT_DOUBLE_EQ(p.price, 0.88);
    EXPECT_DOUBLE_EQ(p.fee, 0);
    EXPECT_DOUBLE_EQ(p.close_ts, kT0 + 294);
    EXPECT_DOUBLE_EQ(p.opened, kT0 + 5);
    EXPECT_FALSE(p.live);
    // 5 x 0.88, no fee on paper.
    EXPECT_NEAR(e.paper_cash, 95.60, 1e-9);
    EXPECT_EQ(bot("BTC-15m").entries.at(ticker), 1u);
    EXPECT_EQ(e.first_side.at("BTC-15m|" + ticker), "yes");
    EXPECT_EQ(e.last_buy_time.at("BTC-15m|" + ticker), SteadyTime{kT0 + 5});
    EXPECT_TRUE(e.dirty);
    EXPECT_EQ(e.log.front().substr(9), "BTC-15m: Dev rules paper bid FILLED - 5 YES @ 88c on " + ticker);
}

TEST_F(PaperBids, WithoutASellerTheBidEndsQuietlyAtItsRestEnd)
{
    e.resting_bids = {resting("yes", 0.88)};
    kalshi.add_trade({ticker, kT0 + 2, 0.88, "no"});  // at the bid, not under it
    check_resting_bids(e, at(kT0 + 59), nullptr, "2027-01-15");
    ASSERT_EQ(e.resting_bids.size(), 1u);
    EXPECT_EQ(e.resting_bids[0].checked_at, SteadyTime{kT0 + 59});
    EXPECT_FALSE(e.dirty);
    check_resting_bids(e, at(kT0 + 60), nullptr, "2027-01-15");
    EXPECT_TRUE(e.resting_bids.empty());
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(e.log.empty());
    EXPECT_TRUE(e.dirty);  // the saved bids change
    EXPECT_EQ(kalshi.log.requests().size(), 2u);
}

// The last pass of a closing program reads nothing: a bid past its rest end stays, to be saved
// and looked at after the next start, where its seller is still found.
TEST_F(PaperBids, PastItsRestEndInAClosingProgramTheBidIsKeptForTheNextStart)
{
    e.resting_bids = {resting("yes", 0.88)};
    kalshi.add_trade({ticker, kT0 + 2, 0.87, "no"});
    worker_requests_allowed.store(false);
    check_resting_bids(e, at(kT0 + 60), nullptr, "2027-01-15");
    worker_requests_allowed.store(true);
    ASSERT_EQ(e.resting_bids.size(), 1u);
    EXPECT_TRUE(e.positions.empty());
    EXPECT_TRUE(kalshi.log.requests().empty());

    check_resting_bids(e, at(kT0 + 600), nullptr, "2027-01-15");
    EXPECT_TRUE(e.resting_bids.empty());
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_NEAR(e.paper_cash, 100 - 1.76, 1e-9);
}

TEST_F(PaperBids, TooManyRequestsPausesThePaperChecksWithoutDoublingTheBackOff)
{
    RestingBid first = resting("yes", 0.88);
    rest_until(first, kT0 + 8);
    RestingBid other = resting("no", 0.12);
    other.placed_at = kT0 + 1;
    rest_until(other, kT0 + 8);
    e.resting_bids = {first, other};
    e.backoff_seconds = 10;
    kalshi.log.add_reply("/trade-api/v2/markets/trades", 429, R"({"error":"too many requests"})", 1);
    check_resting_bids(e, at(kT0 + 5), nullptr, "2027-01-15");
    EXPECT_DOUBLE_EQ(e.rate_limited_until.seconds, kT0 + 15);
    EXPECT_DOUBLE_EQ(e.backoff_seconds, 10);
    EXPECT_EQ(kalshi.log.requests().size(), 1u);  // the second bid waits too

    // While the back-off lasts not even the rest end counts.
    check_resting_bids(e, at(kT0 + 14), nullptr, "2027-01-15");
    EXPECT_EQ(e.resting_bids.size(), 2u);
    EXPECT_EQ(kalshi.log.requests().size(), 1u);
    check_resting_bids(e, at(kT0 + 15), nullptr, "2027-01-15");
    EXPECT_TRUE(e.resting_bids.empty());
    EXPECT_EQ(kalshi.log.requests().size(), 3u);
}

TEST_F(PaperBids, ReplyOfTheWrongShapeFailsOnlyItsBidsLook)
{
    // The second bid's trades reply is not an object; the first bid fills from its own.
    RestingBid other = resting("yes", 0.88);
    other.ticker = "KXBTC15M-OTHER";
    other.placed_at = kT0 + 1;
    rest_until(other, kT0 + 20);
    e.resting_bids = {resting("yes", 0.88), other};
    kalshi.add_trade({ticker, kT0 + 2, 0.87, "no"});
    kalshi.log.add_reply([](const RecordedRequest& r) { return r.param("ticker") == "KXBTC15M-OTHER"; }, 200, "[]");
    const std::string skipped = "Skipped BTC-15m's bid check on KXBTC15M-OTHER: Kalshi's reply for it was malformed.";
    ASSERT_NO_THROW(check_resting_bids(e, at(kT0 + 5), nullptr, "2027-01-15"));
    ASSERT_EQ(e.resting_bids.size(), 1u);
    EXPECT_EQ(e.resting_bids[0].ticker, "KXBTC15M-OTHER");
    EXPECT_EQ(e.resting_bids[0].checked_at, SteadyTime{kT0 + 5});
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_EQ(e.positions[0].ticker, ticker);
    EXPECT_EQ(e.log[0].substr(9), "BTC-15m: Dev rules paper bid FILLED - 2 YES @ 88c on " + ticker);
    EXPECT_EQ(e.log[1].substr(9), skipped);

    // Like a look that got no answer: the bid waits for its rest end, and the line is not
    // written again.
    check_resting_bids(e, at(kT0 + 19), nullptr, "2027-01-15");
    ASSERT_EQ(e.resting_bids.size(), 1u);
    check_resting_bids(e, at(kT0 + 20), nullptr, "2027-01-15");
    EXPECT_TRUE(e.resting_bids.empty());
    EXPECT_EQ(e.positions.size(), 1u);
    EXPECT_EQ(kalshi.log.requests().size(), 4u);
    EXPECT_EQ(std::count_if(e.log.begin(), e.log.end(), [&](const std::string& l) { return l.substr(9) == skipped; }),
              1);
    EXPECT_NEAR(e.paper_cash, 100 - 1.76, 1e-9);
}

// Real bids against the fake exchange.

namespace {

// 1800000123.456 s: the bid id carries 1800000123456 ms and 123 s.
constexpr double kNow = kT0 + 123.456;

struct RealBids : RealMoneyFixture {
    Engine e;

    // 50.00 of real cash known to the engine, 50.00 in the exchange's trading pot, and a book
    // of 85c bids and 92c offers.
    void SetUp() override
    {
        RealMoneyFixture::SetUp();
        e.real_cash = 50;
        engine_bot(e, "BTC-15m")->live = true;  // its real bids are wanted
        with_exchange([](FakeKalshiExchange& k) {
            k.pots = {{0, 500000, true}};
            k.books[ticker] = FakeBook{{{85, 10}}, {{92, 10}}};
        });
    }

    // A real bid of 10 YES at 50c, resting on the exchange since kNow for 60 s.
    RestingBid rest_on_exchange()
    {
        kalshi::live::OrderResult r = client->place_order(post_only_bid(ticker, 10, 50));
        EXPECT_TRUE(r.ok) << r.error;
        RestingBid b = resting("yes", 0.50, 10, true);
        stamp_bid_placed(b, at(kNow), 60);
        b.order_id = r.order_id;
        e.resting_bids.push_back(b);
        return b;
    }

    std::vector<std::string> order_requests()
    {
        std::vector<std::string> out;
        for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
            if (r.path.find("/orders") != std::string::npos)
                out.push_back(r.method + " " + r.path.substr(r.path.rfind('/') + 1));
        return out;
    }
};

}  // namespace

TEST_F(RealBids, ARestOutOfRangeIsBroughtWithinZeroToADay)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rest_s;
        double rest;  // what the bids get
    } cases[] = {
        {0.5, 0.5}, {86400, 86400}, {86400.5, 86400}, {1e300, 86400}, {inf, 86400},
        {0, 0},     {-5, 0},        {-inf, 0},        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    double now = kNow;
    for (const auto& c : cases) {
        now += 1;  // a pass of its own, so the client order ids differ
        e.resting_bids.clear();
        size_t sent_before = order_bodies().size();
        place_bids(e, at(now), client, {queued("yes", 0.88, 2, false, c.rest_s), queued("yes", 0.88, 2, true, c.rest_s)});
        ASSERT_EQ(e.resting_bids.size(), 2u) << c.rest_s;
        EXPECT_DOUBLE_EQ(e.resting_bids[0].cancel_at, now + c.rest) << c.rest_s;
        EXPECT_DOUBLE_EQ(e.resting_bids[1].cancel_at, now + c.rest) << c.rest_s;
        std::vector<json> sent = order_bodies();
        ASSERT_EQ(sent.size(), sent_before + 1) << c.rest_s;
        // The exchange's end 10 s after ours, in whole seconds of its clock.
        double made_at = exchange_time_of(sent.back()["client_order_id"]);
        EXPECT_NEAR(sent.back()["expiration_time"].get<double>(), made_at + c.rest + 10, 2.0) << c.rest_s;
    }
}

TEST_F(RealBids, GoOutPostOnlyAndExpireTenSecondsAfterTheirRest)
{
    place_bids(e, at(kNow), client, {queued("yes", 0.88, 2, true, 45), queued("no", 0.12, 3, true, 30)});
    std::vector<json> sent = order_bodies();
    ASSERT_EQ(sent.size(), 2u);
    // The pass's milliseconds (plus the bid's place in the pass), then its seconds modulo 1000.
    EXPECT_EQ(sent[0]["client_order_id"], "vltx-1800000123456-123");
    EXPECT_EQ(sent[1]["client_order_id"], "vltx-1800000123457-123");
    EXPECT_EQ(sent[0]["post_only"], true);
    EXPECT_EQ(sent[0]["time_in_force"], "good_till_canceled");
    EXPECT_EQ(sent[0]["reduce_only"], false);
    // The exchange's time at the send + the rest + 10, whole seconds: the client knows that time
    // to the Date header's second.
    EXPECT_NEAR(sent[0]["expiration_time"].get<double>(), exchange_time_of(sent[0]["client_order_id"]) + 45 + 10, 2.0);
    EXPECT_NEAR(sent[1]["expiration_time"].get<double>(), exchange_time_of(sent[1]["client_order_id"]) + 30 + 10, 2.0);
    EXPECT_EQ(sent[0]["side"], "bid");
    EXPECT_EQ(sent[0]["price"], "0.8800");
    EXPECT_EQ(sent[0]["count"], "2.00");
    // A NO bid sits on the YES book's offers, at 100 minus its price.
    EXPECT_EQ(sent[1]["side"], "ask");
    EXPECT_EQ(sent[1]["price"], "0.8800");
    EXPECT_EQ(sent[1]["count"], "3.00");

    ASSERT_EQ(e.resting_bids.size(), 2u);
    EXPECT_EQ(e.resting_bids[0].order_id, "5f1c2e7a-0000-4000-8000-000000000001");
    EXPECT_EQ(e.resting_bids[1].order_id, "5f1c2e7a-0000-4000-8000-000000000002");
    EXPECT_TRUE(e.resting_bids[0].live);
    EXPECT_DOUBLE_EQ(e.resting_bids[0].cancel_at, kNow + 45);
    ASSERT_EQ(e.log.size(), 2u);
    EXPECT_EQ(e.log[1].substr(9), "BTC-15m: Dev rules REAL bid 2 YES @ 88c - waiting for a seller");
    EXPECT_EQ(e.log[0].substr(9), "BTC-15m: Dev rules REAL bid 3 NO @ 12c - waiting for a seller");
    // Placing books nothing and changes no cash; the bids are saved.
    EXPECT_TRUE(e.positions.empty());
    EXPECT_DOUBLE_EQ(e.real_cash, 50);
    EXPECT_TRUE(e.dirty);
    with_exchange([](FakeKalshiExchange& k) {
        EXPECT_EQ(k.orders["5f1c2e7a-0000-4000-8000-000000000001"]["status"], "resting");
    });
}

TEST_F(RealBids, RefusedBidIsLoggedAsSkipped)
{
    // The book moved: 88c now takes the 88c offer, which a post-only order may not.
    with_exchange([](FakeKalshiExchange& k) { k.books[ticker] = FakeBook{{{85, 10}}, {{88, 10}}}; });
    place_bids(e, at(kNow), client, {queued("yes", 0.88, 2, true)});
    EXPECT_TRUE(e.resting_bids.empty());
    ASSERT_EQ(e.log.size(), 1u);
    EXPECT_EQ(e.log.front().substr(9), "BTC-15m: Dev rules bid skipped (the price moved)");
    // Nothing to book; only the order's record, saved before the send, goes at the next save.
    EXPECT_TRUE(e.pending_orders.empty());
    EXPECT_TRUE(e.dirty);
}

TEST_F(RealBids, ShortTradingPotIsToppedUpWithoutALogLine)
{
    // Need 2 x 0.88 = 1.76 (no fee for a bid) with 1.00 in the trading pot: 0.76 + 0.05 moves.
    with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 10000, true}, {1, 200000, true}}; });
    place_bids(e, at(kNow), client, {queued("yes", 0.88, 2, true)});
    auto transfers = kalshi_requests_to(kalshi.exchange, transfer_path);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(json::parse(transfers[0].body)["amount"], 8100);
    ASSERT_EQ(e.log.size(), 1u);
    EXPECT_EQ(e.log.front().substr(9), "BTC-15m: Dev rules REAL bid 2 YES @ 88c - waiting for a seller");
}

TEST_F(RealBids, TradingPotWithAnUnusableBalanceSendsNoBid)
{
    std::string body = R"({"balance": 50000, "balance_breakdown": [{"exchange_index": 0, "balance": "nan"}, )"
                       R"({"exchange_index": 1, "balance": "500"}]})";
    with_exchange([&](FakeKalshiExchange& k) { k.canned["GET " + balance_path] = {200, body}; });
    place_bids(e, at(kNow), client, {queued("yes", 0.88, 2, true)});
    EXPECT_TRUE(order_bodies().empty());
    EXPECT_TRUE(kalshi_requests_to(kalshi.exchange, transfer_path).empty());
    EXPECT_TRUE(e.resting_bids.empty());
    ASSERT_EQ(e.log.size(), 1u);
    EXPECT_EQ(e.log.front().substr(9),
              "BTC-15m: Dev rules bid not sent (Kalshi gave an unreadable balance for your trading pot)");
    with_exchange([](FakeKalshiExchange& k) { k.canned.clear(); });
}

namespace {

struct RealLook {
    const char* what;
    std::function<void(RealBids&, const RestingBid&)> before;  // what happens on the exchange first
    double after;            // seconds after kNow that the bid is looked at
    bool with_client;
    std::vector<std::string> requests;  // order requests of the look
    bool ended;
    int32_t count;           // contracts booked
    double fee;
    std::string line;        // the log line of the look (before the FILLED line of a fill); empty: none
};

}  // namespace

TEST_F(RealBids, TheExchangesRecordEndsTheBid)
{
    auto fill = [](int n) {
        return [n](RealBids& f, const RestingBid& b) {
            ASSERT_TRUE(fill_resting_order(f.kalshi.exchange, b.order_id, n));
        };
    };
    auto nothing = [](RealBids&, const RestingBid&) {};
    auto busy = [](int reads, int cancels) {
        return [=](RealBids& f, const RestingBid&) {
            f.with_exchange([&](FakeKalshiExchange& k) {
                k.order_read_failures = reads;
                k.cancel_failures = cancels;
            });
        };
    };
    const RealLook cases[] = {
        // Maker fee of 10 at 50c: 0.0175 x 10 x 0.5 x 0.5 = 4.375 cents, rounded up to 0.05.
        {"executed", fill(10), 5, true, {"GET"}, true, 10, 0.05, ""},
        {"canceled by the exchange without a fill",
         [](RealBids& f, const RestingBid& b) {
             std::string error;
             ASSERT_TRUE(f.client->cancel_order(b.order_id, error));
         },
         5, true, {"GET"}, true, 0, 0, ""},
        {"still resting", nothing, 5, true, {"GET"}, false, 0, 0, ""},
        // 1 at 50c: 0.4375 cents, rounded up to 0.01.
        {"partly filled, cancelled at the rest end and read again", fill(1), 60, true, {"GET", "DELETE", "GET"}, true,
         1, 0.01, ""},
        {"resting at the rest end: nothing filled", nothing, 60, true, {"GET", "DELETE", "GET"}, true, 0, 0, ""},
        {"first read fails, the cancel goes through and the read after it decides", busy(1, 0), 60, true,
         {"GET", "DELETE", "GET"}, true, 0, 0, ""},
        {"exchange unreachable at the rest end", busy(2, 0), 60, true, {"GET", "DELETE", "GET"}, false, 0, 0, ""},
        // Kept however long the exchange stays silent: the order may fill meanwhile.
        {"exchange unreachable 120 s after the rest end", busy(2, 0), 180, true, {"GET", "DELETE", "GET"}, false, 0,
         0, ""},
        // The cancel failed: the order still rests and may still fill, so the bid stays.
        {"cancel refused at the rest end", busy(0, 1), 60, true, {"GET", "DELETE", "GET"}, false, 0, 0, ""},
        {"order the exchange does not know",
         [](RealBids& f, const RestingBid& b) { f.with_exchange([&](FakeKalshiExchange& k) { k.orders.erase(b.order_id); }); },
         5, true, {"GET"}, true, 0, 0,
         "BTC-15m: Kalshi no longer knows the order of the Dev rules bid on " + ticker + " - it is no longer watched"},
        // A 404 that is not the exchange's own (a proxy's page, a path that moved) says nothing
        // of the order: it may still fill.
        {"HTML 404 on the read",
         [](RealBids& f, const RestingBid& b) {
             f.with_exchange([&](FakeKalshiExchange& k) {
                 k.canned["GET /trade-api/v2/portfolio/orders/" + b.order_id] = {
                     404, "<html><body><h1>404 Not Found</h1></body></html>"};
             });
         },
         5, true, {"GET"}, false, 0, 0, ""},
        // Fees no order can have: the fill stands, with the fee formula's fee:
        // 0.07 x 10 x 0.5 x 0.5 = 17.5 cents, rounded up to 0.18.
        {"executed with unreadable fees",
         [](RealBids& f, const RestingBid& b) {
             ASSERT_TRUE(fill_resting_order(f.kalshi.exchange, b.order_id, 10));
             f.with_exchange([](FakeKalshiExchange& k) { k.order_read_overrides = {{"maker_fees_dollars", "-0.05"}}; });
         },
         5, true, {"GET"}, true, 10, 0.18, "BTC-15m: Kalshi's fees for the Dev rules bid were unreadable - booked the usual fee"},
        // Without a client the bid waits for one, however long: it may have filled.
        {"no client 120 s past the rest end", fill(10), 180, false, {}, false, 0, 0, ""},
    };
    for (const RealLook& c : cases) {
        SCOPED_TRACE(c.what);
        e.resting_bids.clear();
        e.positions.clear();
        e.log.clear();
        e.real_cash = 50;
        with_exchange([](FakeKalshiExchange& k) {
            k.orders.clear();
            k.canned.clear();
            k.requests.clear();
            k.order_read_overrides = json::object();
        });
        RestingBid b = rest_on_exchange();
        c.before(*this, b);
        with_exchange([](FakeKalshiExchange& k) { k.requests.clear(); });

        check_resting_bids(e, at(kNow + c.after), c.with_client ? client : nullptr, "2027-01-15");

        std::vector<std::string> expected;
        for (const std::string& m : c.requests)
            expected.push_back(m + " " + b.order_id);
        EXPECT_EQ(order_requests(), expected);
        EXPECT_EQ(e.resting_bids.empty(), c.ended);
        with_exchange([](FakeKalshiExchange& k) {
            k.order_read_failures = k.cancel_failures = 0;
        });
        if (c.count == 0) {
            EXPECT_TRUE(e.positions.empty());
            EXPECT_EQ(e.log.size(), c.line.empty() ? 0u : 1u);
            if (!c.line.empty() && !e.log.empty()) {
                EXPECT_EQ(e.log.front().substr(9), c.line);
            }
            EXPECT_DOUBLE_EQ(e.real_cash, 50);
            continue;
        }
        ASSERT_EQ(e.positions.size(), 1u);
        const Position& p = e.positions[0];
        EXPECT_EQ(p.count, c.count);
        EXPECT_DOUBLE_EQ(p.price, 0.50);
        EXPECT_NEAR(p.fee, c.fee, 1e-12);
        EXPECT_TRUE(p.live);
        EXPECT_EQ(p.order_id, b.order_id);
        EXPECT_NEAR(e.real_cash, 50 - c.count * 0.50 - c.fee, 1e-9);
        EXPECT_TRUE(e.balance_refresh_wanted);
        char line[200];
        snprintf(line, sizeof line, "BTC-15m: Dev rules REAL bid FILLED - %d YES @ 50c on %s", c.count,
                 ticker.c_str());
        ASSERT_EQ(e.log.size(), c.line.empty() ? 1u : 2u);
        EXPECT_EQ(e.log.front().substr(9), line);
        if (!c.line.empty()) {
            EXPECT_EQ(e.log[1].substr(9), c.line);
        }
    }
}

// A read whose counts are no number says nothing of what filled: the bid stays watched, and the
// next read that can be read books the fill.
TEST_F(RealBids, ABidReadWithCountsThatAreNoNumberIsBookedByTheNextReadableRead)
{
    for (const json& count : {json(nullptr), json("inf"), json("ten")}) {
        SCOPED_TRACE(count.dump());
        e.resting_bids.clear();
        e.positions.clear();
        with_exchange([](FakeKalshiExchange& k) { k.positions.clear(); });
        double cash_before = exchange_cash();
        RestingBid b = rest_on_exchange();
        ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 10));
        with_exchange([&](FakeKalshiExchange& k) { k.order_read_overrides = {{"fill_count_fp", count}}; });
        check_resting_bids(e, at(kNow + 5), client, "2027-01-15");
        EXPECT_EQ(e.resting_bids.size(), 1u);
        EXPECT_TRUE(e.positions.empty());

        with_exchange([](FakeKalshiExchange& k) { k.order_read_overrides = json::object(); });
        check_resting_bids(e, at(kNow + 10), client, "2027-01-15");
        EXPECT_TRUE(e.resting_bids.empty());
        ASSERT_EQ(e.positions.size(), 1u);
        EXPECT_EQ(e.positions[0].count, 10);
        expect_books_match_exchange(e, kalshi.exchange, cash_before);
    }
}

// The exchange drops a bid at its expiration time, which it reads on its own clock: a 60 s bid
// placed while that clock runs 300 s ahead of the machine's rests, and a seller can meet it.
TEST_F(RealBids, ABidRestsItsTimeWhileTheExchangesClockRunsAhead)
{
    with_exchange([](FakeKalshiExchange& k) { ASSERT_EQ(k.clock_offset, 300); });
    double cash_before = exchange_cash();
    double now = now_seconds();
    place_bids(e, at(now), client, {queued("yes", 0.50, 4, true, 60)});
    ASSERT_EQ(e.resting_bids.size(), 1u);
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, e.resting_bids[0].order_id, 4));
    check_resting_bids(e, at(now + 5), client, today_date());
    EXPECT_TRUE(e.resting_bids.empty());
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_EQ(e.positions[0].count, 4);
    expect_books_match_exchange(e, kalshi.exchange, cash_before);
}

// Taking a bot off real money ("Stop all real money" on the Bots page or the phone, its Paper or
// Off button) leaves no real bid of it resting: the next look cancels it at the exchange, reads
// it back and books what it filled.
TEST_F(RealBids, TakingTheBotOffRealMoneyCancelsItsRealBidsAndBooksWhatFilled)
{
    const struct {
        const char* what;
        std::function<void(Engine&)> command;
    } cases[] = {
        {"to paper", [](Engine& e) { EXPECT_EQ(e.set_real_money("BTC-15m", false), ""); }},
        {"off", [](Engine& e) { e.set_bot_on("BTC-15m", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.resting_bids.clear();
        e.positions.clear();
        e.real_cash = 50;
        engine_bot(e, "BTC-15m")->on = engine_bot(e, "BTC-15m")->live = true;
        RestingBid paper = resting("no", 0.10, 2, false);  // placed earlier, not due a look
        paper.placed_at = kNow - 10;
        paper.checked_at = SteadyTime{kNow - 2};
        rest_until(paper, kNow + 60);
        e.resting_bids.push_back(paper);
        RestingBid b = rest_on_exchange();
        double cash_before = exchange_cash();
        ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 4));

        c.command(e);
        // Well before the bid's own rest end.
        check_resting_bids(e, at(kNow + 1), client, "2027-01-15");

        with_exchange([&](FakeKalshiExchange& k) { EXPECT_EQ(k.orders[b.order_id]["status"], "canceled"); });
        // The paper bid of the bot is not the exchange's business.
        ASSERT_EQ(e.resting_bids.size(), 1u);
        EXPECT_FALSE(e.resting_bids[0].live);
        ASSERT_EQ(e.positions.size(), 1u);
        EXPECT_EQ(e.positions[0].count, 4);
        EXPECT_TRUE(e.positions[0].live);
        expect_books_match_exchange(e, kalshi.exchange, cash_before);
        with_exchange([](FakeKalshiExchange& k) { k.positions.clear(); });
    }
}

// A bid priced between whole cents (the last price may come to the tenth of a cent) goes out
// at the nearest cent, and its fill is booked at that cent, as the exchange charges it.
TEST_F(RealBids, ABidBetweenWholeCentsIsBookedAtTheCentItWentOutAt)
{
    double cash_before = exchange_cash();
    place_bids(e, at(kNow), client, {queued("yes", 0.657, 10, true)});
    ASSERT_EQ(e.resting_bids.size(), 1u);
    EXPECT_EQ(order_bodies().back()["price"], "0.6600");
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, e.resting_bids[0].order_id, 10));
    check_resting_bids(e, at(kNow + 5), client, "2027-01-15");
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_DOUBLE_EQ(e.positions[0].price, 0.66);
    expect_books_match_exchange(e, kalshi.exchange, cash_before);
}

// The clock stepped back an hour since the bid was placed: pulled to its end, the bid still ends
// no earlier than it was placed, so the saved bid loads again (one ending before its placing is
// taken for a damaged entry) and stays watched until the exchange's word on it is booked.
TEST_F(RealBids, ABidEndedAfterTheClockSteppedBackIsSavedAsALoadableBid)
{
    const double placed = now_seconds() + 3600;
    const struct {
        const char* what;
        std::function<void(RealBids&, const RestingBid&)> end;
    } cases[] = {
        {"cancelled for a stop-loss sale",
         [](RealBids& f, const RestingBid&) { cancel_live_bids(f.e, *f.client, ticker, at(now_seconds())); }},
        {"its bot taken to paper",
         [](RealBids& f, const RestingBid&) { EXPECT_EQ(f.e.set_real_money("BTC-15m", false), ""); }},
        {"found on the exchange after its bot left real money",
         [](RealBids& f, const RestingBid& b) {
             f.e.resting_bids.clear();
             EXPECT_EQ(f.e.set_real_money("BTC-15m", false), "");
             PendingOrder o;
             o.bot = b.bot;
             o.kind = "bid";
             o.ticker = b.ticker;
             o.side = b.side;
             o.count = b.count;
             o.price = b.price;
             o.sent_at = b.placed_at;
             o.rest_s = 60;
             kalshi::live::OrderResult r;
             r.ok = true;
             r.order_id = b.order_id;
             std::lock_guard<std::mutex> lock(f.e.mutex);
             book_real_bid(f.e, o, r, at(now_seconds()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.resting_bids.clear();
        engine_bot(e, "BTC-15m")->on = engine_bot(e, "BTC-15m")->live = true;
        rest_on_exchange();
        RestingBid& b = e.resting_bids.back();
        stamp_bid_placed(b, at(placed), 60);
        c.end(*this, RestingBid(b));

        ASSERT_EQ(e.resting_bids.size(), 1u);
        EXPECT_EQ(e.resting_bids[0].cancel_at, placed);
        Engine next;
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            save_state(e);
            std::lock_guard<std::mutex> next_lock(next.mutex);
            load_state(next);
        }
        ASSERT_EQ(next.resting_bids.size(), 1u);
        EXPECT_EQ(next.resting_bids[0].order_id, e.resting_bids[0].order_id);
        EXPECT_EQ(next.resting_bids[0].cancel_at, placed);
        // Still withdrawn after the start: its first look cancels it, an hour before its placing.
        EXPECT_TRUE(next.resting_bids[0].withdrawn);
    }
}

// A real fill waits for the live-fill report that the worker sends after the pass, only while
// results sharing is on.
TEST_F(RealBids, AFillIsKeptForTheLiveFillReportWhileSharingIsOn)
{
    for (bool sharing : {true, false}) {
        SCOPED_TRACE(sharing ? "sharing on" : "sharing off");
        e.resting_bids.clear();
        e.positions.clear();
        e.live_fills_to_report.clear();
        e.share_results = sharing;
        RestingBid b = rest_on_exchange();
        ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 10));
        check_resting_bids(e, at(kNow + 5), client, "2027-01-15");
        ASSERT_EQ(e.positions.size(), 1u);
        if (sharing) {
            ASSERT_EQ(e.live_fills_to_report.size(), 1u);
            EXPECT_EQ(e.live_fills_to_report[0].order_id, e.positions[0].order_id);
            EXPECT_EQ(e.live_fills_to_report[0].count, 10);
            EXPECT_EQ(e.live_fills_to_report[0].opened, kNow + 5);
        } else {
            EXPECT_TRUE(e.live_fills_to_report.empty());
        }
    }
}

TEST_F(RealBids, SilentExchangeIsAskedLessAndLessOftenAndTheCancelRetriedUntilItAnswers)
{
    RestingBid b = rest_on_exchange();
    // Half the bid fills while it rests; from its rest end on the exchange gives no answer.
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 5));
    with_exchange([](FakeKalshiExchange& k) {
        k.order_read_failures = 1000;
        k.cancel_failures = 1000;
    });
    const struct {
        double after;      // seconds after kNow
        bool looked;       // GET, DELETE, GET
        int32_t unanswered;
    } looks[] = {
        {60, true, 1},   {64, false, 1},  {65, true, 2},  {74, false, 2},  {75, true, 3},   {94, false, 3},
        {95, true, 4},   {134, false, 4}, {135, true, 5}, {194, false, 5}, {195, true, 6},  {255, true, 7},
    };
    for (const auto& l : looks) {
        SCOPED_TRACE(l.after);
        with_exchange([](FakeKalshiExchange& k) { k.requests.clear(); });
        check_resting_bids(e, at(kNow + l.after), client, "2027-01-15");
        EXPECT_EQ(order_requests().size(), l.looked ? 3u : 0u);
        ASSERT_EQ(e.resting_bids.size(), 1u);
        EXPECT_EQ(e.resting_bids[0].unanswered, l.unanswered);
    }
    EXPECT_TRUE(e.positions.empty());

    // The exchange answers again: the cancel goes through and the half that filled is booked.
    with_exchange([](FakeKalshiExchange& k) {
        k.order_read_failures = 0;
        k.cancel_failures = 0;
        k.requests.clear();
    });
    check_resting_bids(e, at(kNow + 314), client, "2027-01-15");
    EXPECT_TRUE(order_requests().empty());  // 59 s after the last look: not yet
    check_resting_bids(e, at(kNow + 315), client, "2027-01-15");
    EXPECT_TRUE(e.resting_bids.empty());
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_EQ(e.positions[0].count, 5);
    // Maker fee of 5 at 50c: 0.0175 x 5 x 0.25 = 2.19 cents, rounded up to 0.03.
    EXPECT_NEAR(e.positions[0].fee, 0.03, 1e-12);
    with_exchange([&](FakeKalshiExchange& k) { EXPECT_EQ(k.orders[b.order_id]["status"], "canceled"); });
}

TEST_F(RealBids, AnAnswerBeforeTheRestEndPutsThePaceBack)
{
    RestingBid b = rest_on_exchange();
    with_exchange([](FakeKalshiExchange& k) { k.order_read_failures = 2; });
    check_resting_bids(e, at(kNow + 5), client, "2027-01-15");   // no answer: next look 5 s on
    EXPECT_EQ(e.resting_bids[0].unanswered, 1);
    check_resting_bids(e, at(kNow + 10), client, "2027-01-15");  // none again: 10 s on
    EXPECT_EQ(e.resting_bids[0].unanswered, 2);
    with_exchange([](FakeKalshiExchange& k) { k.requests.clear(); });
    check_resting_bids(e, at(kNow + 19), client, "2027-01-15");
    EXPECT_TRUE(order_requests().empty());
    check_resting_bids(e, at(kNow + 20), client, "2027-01-15");  // "resting": every 5 s again
    EXPECT_EQ(order_requests(), std::vector<std::string>{"GET " + b.order_id});
    EXPECT_EQ(e.resting_bids[0].unanswered, 0);
    check_resting_bids(e, at(kNow + 25), client, "2027-01-15");
    EXPECT_EQ(order_requests().size(), 2u);
}

TEST_F(RealBids, FillBeforeAnyBalanceReadLeavesTheBalanceUnknown)
{
    RestingBid b = rest_on_exchange();
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, b.order_id, 10));
    e.real_cash = -1;
    check_resting_bids(e, at(kNow + 5), client, "2027-01-15");
    ASSERT_EQ(e.positions.size(), 1u);
    EXPECT_DOUBLE_EQ(e.real_cash, -1);
    EXPECT_TRUE(e.balance_refresh_wanted);
}
