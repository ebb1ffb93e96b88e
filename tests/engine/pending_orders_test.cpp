// Real orders whose reply went astray: recorded before they are sent, looked up on the exchange
// by their client order id and booked as their reply would have been, so the contracts and the
// cash the program books always equal the exchange's, to the cent.
#include "engine/pending_orders.h"

#include "common/clock.h"
#include "common/files.h"
#include "engine/buys.h"
#include "engine/resting_bids.h"
#include "engine/settlement.h"
#include "engine/state_file.h"
#include "engine/stop_loss.h"
#include "tests/engine/real_money_fixture.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

const std::string ticker = "KXBTC15M-27JAN150805-05";
const std::string list_path = "/trade-api/v2/portfolio/orders";

struct PendingOrders : RealMoneyFixture {
    std::unique_ptr<Engine> e;

    void SetUp() override
    {
        RealMoneyFixture::SetUp();
        client->timeout_seconds = 2;  // so a reply 3 s late is lost
        fresh();
    }

    // A fresh engine with 50.00 of real cash and BTC-15m on real money; an exchange with 50.00
    // in the trading pot and a book of 85c bids and 90c offers.
    void fresh()
    {
        e = fresh_real_money_engine();
        with_exchange([](FakeKalshiExchange& k) { k.books[ticker] = FakeBook{{{85, 10}}, {{90, 10}}}; });
    }

    void look_up(double now) { check_pending_orders(*e, at(now), client, today_date()); }

    std::vector<std::string> log_texts() const
    {
        std::vector<std::string> out;
        for (const std::string& l : e->log)
            out.push_back(l.substr(9));
        return out;
    }
    bool logged(const std::string& text) const
    {
        std::vector<std::string> all = log_texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
};

// One kind of real order: how it is sent at `now`, and what of it the books hold once its
// outcome is known.
struct Kind {
    const char* name;
    std::function<void(PendingOrders&, double)> send;
    size_t positions;  // open afterwards
    size_t trades;
    int32_t held;      // contracts of the position, or of the trade
    std::function<void(PendingOrders&)> prepare = [](PendingOrders&) {};
    double cost_before = 0;  // what the engine's positions cost before, which the exchange never saw
};

QueuedBuy buy_of(int32_t count, double ask)
{
    QueuedBuy q;
    q.bot = "BTC-15m";
    q.ticker = ticker;
    q.side = "yes";
    q.ask = ask;
    q.limit = ask;
    q.close_ts = now_seconds() + 600;
    q.count = count;
    q.live = true;
    return q;
}

// 2 YES held at 90c (fee 0.02), under the stop price for a while: the next pass sells them at
// 3c under the 68c bid, and the book's 85c bids take them.
void hold_position(PendingOrders& f)
{
    double now = now_seconds();
    Position& p = f.hold_two_yes(*f.e, ticker, true, at(now - 60));
    p.stop_seen = now - 5;
    p.stop_seen_steady = SteadyTime{now - 5};
}

void sell_on_stop_loss(PendingOrders& f, double now)
{
    act_on_stop_losses(*f.e, at(now), today_date(), f.client.get(), collect_stop_candidates(*f.e, at(now)),
                       {{ticker, {0.68, 0.71}}});
}

// The bid alone: the exchange makes it and nobody sells to it.
void place_bid_only(PendingOrders& f, double now)
{
    place_bids(*f.e, at(now), f.client, {real_bid_of(ticker, 4, 0.50)});
}

// The program is killed (its disk holds what it saved last), its clock is put right and it
// starts again: a new engine from the state file, a request clock that knows no offset yet.
std::unique_ptr<Engine> restart(PendingOrders& f)
{
    f.with_exchange([](FakeKalshiExchange& k) { k.clock_offset = 300; });
    reset_request_clock();
    auto next = std::make_unique<Engine>();
    std::lock_guard<std::mutex> lock(next->mutex);
    load_state(*next);
    return next;
}

const Kind buy = {"buy", [](PendingOrders& f, double now) { execute_buys(*f.e, at(now), f.client, {buy_of(2, 0.90)}); },
                  1, 0, 2};
// A post-only bid at 50c, which a seller meets in full at once, before the program knows of it.
const Kind bid = {"bid",
                  [](PendingOrders& f, double now) {
                      place_bids(*f.e, at(now), f.client, {real_bid_of(ticker, 4, 0.50)});
                      std::string id;
                      f.with_exchange([&](FakeKalshiExchange& k) {
                          for (const auto& [order_id, order] : k.orders)
                              id = order_id;
                      });
                      ASSERT_TRUE(fill_resting_order(f.kalshi.exchange, id, 4));
                  },
                  1, 0, 4};
const Kind sale = {"stop-loss sale", sell_on_stop_loss, 0, 1, 2, hold_position, 2 * 0.90 + 0.02};

}  // namespace

// Each way a reply goes astray after the exchange made the order: the order is looked up and
// booked as its reply would have been; the fixed-point counts of a readable reply are read at once.
// A 201 whose counts are no number, or whose order id could never be read back, does not tell
// what was made either.
TEST_F(PendingOrders, AnOrderWhoseReplyWentAstrayIsBookedAsTheExchangeHoldsIt)
{
    const struct {
        const char* name;
        FakeReplyLoss how;
        bool unknown;  // the reply did not tell: the order is looked up
        json reply_members = nullptr;  // laid over the 201's order instead of a loss
    } losses[] = {
        {"504 with a gateway's page", FakeReplyLoss::gateway_page, true},
        {"connection closed without a reply", FakeReplyLoss::connection_closed, true},
        {"a reply after the time-out", FakeReplyLoss::late_reply, true},
        {"a 201 without an order id", FakeReplyLoss::no_order_id, true},
        {"counts only in fixed-point form", FakeReplyLoss::fixed_point_counts, false},
        {"counts of null", {}, true, {{"fill_count", nullptr}, {"fill_count_fp", nullptr}}},
        {"a fixed-point count of \"inf\"", {}, true, {{"fill_count_fp", "inf"}}},
        {"a count in words", {}, true, {{"fill_count", "two"}}},
        {"an order id no request could carry", {}, true, {{"order_id", "../portfolio/balance"}}},
    };
    for (const Kind& kind : {buy, bid, sale}) {
        for (const auto& loss : losses) {
            SCOPED_TRACE(std::string(kind.name) + ", " + loss.name);
            fresh();
            kind.prepare(*this);
            double cash_before = exchange_cash();
            double t = now_seconds();
            if (loss.reply_members.is_null())
                lose_next_reply(loss.how);
            else
                with_exchange([&](FakeKalshiExchange& k) { k.order_reply_overrides = loss.reply_members; });
            kind.send(*this, t);
            with_exchange([](FakeKalshiExchange& k) { k.order_reply_overrides = json::object(); });
            EXPECT_EQ(e->pending_orders.size(), loss.unknown ? 1u : 0u);
            // Nothing is booked of an order the program does not know the outcome of.
            if (loss.unknown) {
                EXPECT_EQ(e->trades.size(), 0u);
                EXPECT_EQ(e->positions.size(), std::string(kind.name) == sale.name ? 1u : 0u);
                EXPECT_TRUE(e->resting_bids.empty());
                EXPECT_NE(log_texts().front().find("BTC-15m: Kalshi didn't confirm the order on " + ticker + " ("),
                          std::string::npos)
                    << log_texts().front();
                // Saved before it went out, and still saved.
                std::lock_guard<std::mutex> lock(e->mutex);
                save_state(*e);
                json saved = json::parse(read_file("data/bot_state.json"));
                EXPECT_EQ(saved["orders"].size(), 1u);
            }

            look_up(t + 5);
            EXPECT_TRUE(e->pending_orders.empty());
            // The bid the exchange made rests in the program now, and its next look books its fill.
            check_resting_bids(*e, at(t + 10), client, today_date());

            EXPECT_TRUE(e->resting_bids.empty());
            EXPECT_EQ(e->positions.size(), kind.positions);
            EXPECT_EQ(e->trades.size(), kind.trades);
            if (kind.positions == 1 && e->positions.size() == 1) {
                EXPECT_EQ(e->positions[0].count, kind.held);
            }
            if (kind.trades == 1 && e->trades.size() == 1) {
                EXPECT_EQ(e->trades[0].count, kind.held);
                EXPECT_EQ(e->trades[0].result, "STOP");
            }
            expect_books_match_exchange(*e, kalshi.exchange, cash_before, kind.cost_before);
        }
    }
}

// The exchange refused it with its own error: nothing was made, nothing is booked or looked up.
// Lost before it was made: the look-ups find nothing, and 30 s after the first look-up it ends
// unfilled.
TEST_F(PendingOrders, ARefusedOrderEndsAtOnceAndOneNeverMadeEndsOnceTheExchangeListsWithoutIt)
{
    const struct {
        const Kind* kind;
        std::function<void(PendingOrders&)> refuse;  // makes the exchange refuse the order
        std::string refused_line;                    // its start
        std::string never_made_line;
    } cases[] = {
        {&buy, [](PendingOrders& f) { f.with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 10000, true}}; }); },
         "BTC-15m: real order didn't fill (HTTP 400: ", "BTC-15m: real order didn't fill (Kalshi has no record of it)"},
        {&bid,
         [](PendingOrders& f) {
             f.with_exchange([](FakeKalshiExchange& k) { k.books[ticker] = FakeBook{{{85, 10}}, {{50, 10}}}; });
         },
         "BTC-15m: Dev rules bid skipped (the price moved)",
         "BTC-15m: Dev rules bid on " + ticker + " was never made (Kalshi has no record of it)"},
        {&sale, [](PendingOrders& f) { f.with_exchange([](FakeKalshiExchange& k) { k.positions.clear(); }); },
         "BTC-15m: stop-loss sell didn't fill (HTTP 400: ",
         "BTC-15m: stop-loss sell didn't fill (Kalshi has no record of it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind->name);
        Kind send_only = *c.kind;
        if (std::string(c.kind->name) == bid.name)  // nothing is made, so nothing can fill
            send_only.send = place_bid_only;

        // Refused.
        fresh();
        c.kind->prepare(*this);
        c.refuse(*this);
        double t = now_seconds();
        send_only.send(*this, t);
        EXPECT_TRUE(e->pending_orders.empty());
        EXPECT_EQ(log_texts().front().rfind(c.refused_line, 0), 0u) << log_texts().front();
        EXPECT_TRUE(e->trades.empty());
        EXPECT_TRUE(e->resting_bids.empty());
        if (std::string(c.kind->name) == sale.name) {
            ASSERT_EQ(e->positions.size(), 1u);
            EXPECT_EQ(e->positions[0].stop_tries, 1);  // an attempt, as a sale that did not fill
        } else {
            EXPECT_TRUE(e->positions.empty());
        }
        with_exchange([](FakeKalshiExchange& k) { k.requests.clear(); });
        look_up(t + 60);
        EXPECT_TRUE(kalshi_requests_to(kalshi.exchange, list_path).empty());

        // Never made.
        fresh();
        c.kind->prepare(*this);
        double cash_before = exchange_cash();
        t = now_seconds();
        lose_next_reply(FakeReplyLoss::lost_before_made);
        send_only.send(*this, t);
        ASSERT_EQ(e->pending_orders.size(), 1u);
        // The exchange may list a new order a moment late: an early answer without it proves nothing.
        look_up(t + 5);
        ASSERT_EQ(e->pending_orders.size(), 1u);
        EXPECT_EQ(kalshi_requests_to(kalshi.exchange, list_path).size(), 1u);
        look_up(t + 34);
        ASSERT_EQ(e->pending_orders.size(), 1u);
        look_up(t + 39);
        EXPECT_TRUE(e->pending_orders.empty());
        EXPECT_EQ(log_texts().front(), c.never_made_line);
        EXPECT_TRUE(e->trades.empty());
        EXPECT_TRUE(e->resting_bids.empty());
        EXPECT_EQ(e->positions.size(), std::string(c.kind->name) == sale.name ? 1u : 0u);
        expect_books_match_exchange(*e, kalshi.exchange, cash_before, c.kind->cost_before);
    }
}

// A pass may send its order long after it began (earlier orders' time-outs, a top-up), and the
// next pass looks it up at once: the exchange still gets its 30 s to list the order, counted
// from that first look-up rather than from the pass's time.
TEST_F(PendingOrders, AnOrderSentLateInItsPassGetsItsFullWaitToBeListed)
{
    const double pass_ran = 40;  // seconds the pass had run when the order left
    double t = now_seconds();
    lose_next_reply(FakeReplyLoss::lost_before_made);
    execute_buys(*e, at(t - pass_ran), client, {buy_of(2, 0.90)});
    ASSERT_EQ(e->pending_orders.size(), 1u);

    const std::vector<std::pair<double, bool>> looks = {{3, true}, {32, true}, {37, false}};  // after the send
    for (const auto& [after, still_recorded] : looks) {
        SCOPED_TRACE(after);
        look_up(t + after);
        EXPECT_EQ(e->pending_orders.size(), still_recorded ? 1u : 0u);
    }
    EXPECT_EQ(kalshi_requests_to(kalshi.exchange, list_path).size(), 3u);
    EXPECT_EQ(log_texts().front(), "BTC-15m: real order didn't fill (Kalshi has no record of it)");
    EXPECT_TRUE(e->positions.empty());
}

// A look-up the exchange leaves without an answer is tried again after 5, 10, 20 and 40 s, then
// every 60 s; the order stays recorded all the while, and without a client it waits for one.
TEST_F(PendingOrders, ALookUpWithoutAnAnswerIsTriedLessAndLessOften)
{
    double cash_before = exchange_cash();
    double t = now_seconds();
    lose_next_reply(FakeReplyLoss::gateway_page);
    execute_buys(*e, at(t), client, {buy_of(2, 0.90)});
    ASSERT_EQ(e->pending_orders.size(), 1u);
    with_exchange([](FakeKalshiExchange& k) {
        k.requests.clear();
        k.canned["GET " + list_path] = {503, "<html><body>Service Unavailable</body></html>"};
    });
    // Seconds after the send, and whether a look-up goes out then: 5 s after the send, then 10,
    // 20 and 40 s after each look-up left unanswered, then every 60 s.
    const std::vector<std::pair<double, bool>> looks = {
        {4, false},  {5, true},    {14, false},  {15, true},  {34, false},  {35, true},  {74, false},
        {75, true},  {134, false}, {135, true},  {194, false}, {195, true}};
    size_t sent = 0;
    for (const auto& [after, asked] : looks) {
        SCOPED_TRACE(after);
        look_up(t + after);
        sent += asked ? 1 : 0;
        EXPECT_EQ(kalshi_requests_to(kalshi.exchange, list_path).size(), sent);
    }
    EXPECT_EQ(e->pending_orders.size(), 1u);
    check_pending_orders(*e, at(t + 1000), nullptr, today_date());
    EXPECT_EQ(kalshi_requests_to(kalshi.exchange, list_path).size(), sent);

    // Once it answers, the order is booked.
    with_exchange([](FakeKalshiExchange& k) { k.canned.clear(); });
    look_up(t + 1000);
    EXPECT_TRUE(e->pending_orders.empty());
    ASSERT_EQ(e->positions.size(), 1u);
    expect_books_match_exchange(*e, kalshi.exchange, cash_before);
}

// A close between the send and the reply (or a kill, which leaves the record saved before the
// send): the next start looks the order up and books it.
TEST_F(PendingOrders, AnOrderAwaitingTheExchangeAtACloseIsBookedAfterTheStart)
{
    double cash_before = exchange_cash();
    double t = now_seconds();
    lose_next_reply(FakeReplyLoss::connection_closed);
    execute_buys(*e, at(t), client, {buy_of(2, 0.90)});
    ASSERT_EQ(e->pending_orders.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        save_state(*e);
    }

    Engine next;
    {
        std::lock_guard<std::mutex> lock(next.mutex);
        load_state(next);
    }
    ASSERT_EQ(next.pending_orders.size(), 1u);
    // Looked up on the first pass after the start.
    check_pending_orders(next, at(t + 1), client, today_date());
    EXPECT_TRUE(next.pending_orders.empty());
    ASSERT_EQ(next.positions.size(), 1u);
    EXPECT_EQ(next.positions[0].count, 2);
    EXPECT_EQ(next.positions[0].opened, t);
    expect_books_match_exchange(next, kalshi.exchange, cash_before);
}

// While its sale awaits the exchange's word, a position is neither sold again nor settled: the
// contracts it holds are not known until then.
TEST_F(PendingOrders, APositionWhoseSaleAwaitsTheExchangeIsNeitherSoldAgainNorSettled)
{
    hold_position(*this);
    double t = now_seconds();
    lose_next_reply(FakeReplyLoss::gateway_page);
    sell_on_stop_loss(*this, t);
    ASSERT_EQ(e->pending_orders.size(), 1u);
    EXPECT_TRUE(collect_stop_candidates(*e, at(t + 3)).empty());
    Position p = e->positions[0];
    book_settlements(*e, p.close_ts + 60, today_date(), {{ticker, "no"}});
    EXPECT_EQ(e->positions.size(), 1u);
    EXPECT_TRUE(e->trades.empty());

    look_up(t + 5);
    ASSERT_EQ(e->trades.size(), 1u);
    EXPECT_EQ(e->trades[0].result, "STOP");
    EXPECT_TRUE(e->positions.empty());
}

// A bid the exchange made for a bot that was taken off real money meanwhile is cancelled at its
// first look, and what it filled is booked.
TEST_F(PendingOrders, ABidFoundAfterTheBotLeftRealMoneyIsCancelledAtItsFirstLook)
{
    double t = now_seconds();
    lose_next_reply(FakeReplyLoss::gateway_page);
    place_bids(*e, at(t), client, {real_bid_of(ticker, 4, 0.50)});
    ASSERT_EQ(e->pending_orders.size(), 1u);
    ASSERT_EQ(e->set_real_money("BTC-15m", false), "");
    double cash_before = exchange_cash();

    look_up(t + 5);
    ASSERT_EQ(e->resting_bids.size(), 1u);
    check_resting_bids(*e, at(t + 5), client, today_date());
    EXPECT_TRUE(e->resting_bids.empty());
    with_exchange([](FakeKalshiExchange& k) {
        ASSERT_EQ(k.orders.size(), 1u);
        EXPECT_EQ(k.orders.begin()->second["status"], "canceled");
    });
    expect_books_match_exchange(*e, kalshi.exchange, cash_before);
}

// A bot off real money leaves no bid resting: taken off while its bid rests, or found to have a
// bid on the exchange when a lost reply is looked up after a restart, the bid is cancelled at
// its first look and what it filled is booked, also when the machine's clock was set back
// since the bid's pass (NTP, a resumed laptop), which would otherwise keep it resting for as
// long as the clock was set back.
TEST_F(PendingOrders, ABidOfABotOffRealMoneyIsCancelledAtItsFirstLookWhateverTheClockDid)
{
    const struct {
        const char* name;
        bool lost_reply;  // the bid's reply is lost and the bid found after a restart
    } ways[] = {
        {"taken off real money while it rests", false},
        {"found after a restart for a bot off real money", true},
    };
    const struct {
        const char* name;
        double set_back;  // seconds the clock was set back since the bid's pass
    } clocks[] = {
        {"the clock unchanged", 0},
        {"the clock set back 120 s since the pass", 120},
    };
    for (const auto& way : ways) {
        for (const auto& c : clocks) {
            SCOPED_TRACE(std::string(way.name) + ", " + c.name);
            fresh();
            std::filesystem::remove("data/bot_state.json");
            double cash_before = exchange_cash();
            if (way.lost_reply)
                lose_next_reply(FakeReplyLoss::gateway_page);
            place_bids(*e, at(now_seconds() + c.set_back), client, {real_bid_of(ticker, 4, 0.50)});
            std::string id;
            with_exchange([&](FakeKalshiExchange& k) {
                ASSERT_EQ(k.orders.size(), 1u);
                id = k.orders.begin()->first;
            });
            ASSERT_TRUE(fill_resting_order(kalshi.exchange, id, 1));  // a seller meets one of four
            ASSERT_EQ(e->set_real_money("BTC-15m", false), "");

            Engine* looking = e.get();
            std::unique_ptr<Engine> next;
            if (way.lost_reply) {
                ASSERT_EQ(e->pending_orders.size(), 1u);
                next = restart(*this);
                looking = next.get();
                check_pending_orders(*looking, at(now_seconds()), client, today_date());
                ASSERT_TRUE(looking->pending_orders.empty());
            }
            ASSERT_EQ(looking->resting_bids.size(), 1u);
            check_resting_bids(*looking, at(now_seconds()), client, today_date());

            EXPECT_TRUE(looking->resting_bids.empty());
            with_exchange([&](FakeKalshiExchange& k) { EXPECT_EQ(k.orders[id]["status"], "canceled"); });
            EXPECT_FALSE(fill_resting_order(kalshi.exchange, id, 3));
            ASSERT_EQ(looking->positions.size(), 1u);
            EXPECT_EQ(looking->positions[0].count, 1);
            expect_books_match_exchange(*looking, kalshi.exchange, cash_before);
        }
    }
}

// The exchange lists orders by its own clock. However the machine's clock stood at the send, and
// however it stands after a kill and a restart, the look-up finds the order and books it.
TEST_F(PendingOrders, AnOrderIsFoundWhateverTheMachinesClockDidSinceItsSend)
{
    const double right = 300;  // the fake's clock over the machine's while the machine's is right
    const struct {
        const char* name;
        double ahead_at_send;          // the exchange's clock over the machine's at the send
        double request_clock_at_send;  // the offset the request clock holds then; NaN: none yet
        double pass_ahead = 0;         // the pass's time over the machine's clock at the send
    } clocks[] = {
        {"the clock right", right, NAN},
        {"the clock 120 s fast at the send", right - 120, NAN},
        // The send's stamp is refused and the clock resynced on the way.
        {"the clock stepped 120 s fast just after its last sync", right - 120, right},
        // The pass began on the old clock; a buy's top-up read resyncs it before the send.
        {"the clock stepped 120 s back during the pass", right, right - 120, 120},
    };
    for (const Kind& kind : {buy, sale}) {
        for (const auto& c : clocks) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            fresh();
            kind.prepare(*this);
            double cash_before = exchange_cash();
            with_exchange([&](FakeKalshiExchange& k) { k.clock_offset = c.ahead_at_send; });
            reset_request_clock();
            if (!std::isnan(c.request_clock_at_send)) {
                std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
                kalshi::live::clock_offset = c.request_clock_at_send;
                kalshi::live::last_clock_sync = moment_now();
            }
            double t = now_seconds() + c.pass_ahead;
            lose_next_reply(FakeReplyLoss::gateway_page);
            kind.send(*this, t);
            ASSERT_EQ(e->pending_orders.size(), 1u);

            std::unique_ptr<Engine> next = restart(*this);
            ASSERT_EQ(next->pending_orders.size(), 1u);
            check_pending_orders(*next, at(t + 1), client, today_date());
            EXPECT_TRUE(next->pending_orders.empty());
            EXPECT_EQ(next->positions.size(), kind.positions);
            EXPECT_EQ(next->trades.size(), kind.trades);
            expect_books_match_exchange(*next, kalshi.exchange, cash_before, kind.cost_before);
        }
    }
}

// A sale whose stamp the exchange refuses for a request clock gone stale, and whose reply to the
// second try comes after the time-out: the clock is read again during the send, and the send is
// saved again, as the moment before it on the new reading, no later than the exchange made the
// order however long the send took.
TEST_F(PendingOrders, AnOrderSentAgainForAStaleStampIsSavedNoLaterThanItWasMade)
{
    hold_position(*this);
    with_exchange([](FakeKalshiExchange& k) { k.clock_offset = 180; });
    {
        // Read when the exchange ran 300 s ahead, and not due again.
        std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
        kalshi::live::clock_offset = 300;
        kalshi::live::last_clock_sync = moment_now();
    }
    lose_next_reply(FakeReplyLoss::late_reply);
    sell_on_stop_loss(*this, now_seconds());

    auto sends = kalshi_requests_to(kalshi.exchange, orders_path);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].status, 401) << "the stale stamp was taken";
    ASSERT_EQ(e->pending_orders.size(), 1u);
    double made_at = exchange_time_of(e->pending_orders[0].client_order_id);
    double saved = e->pending_orders[0].sent_at_exchange;
    EXPECT_LE(saved, made_at);
    EXPECT_GT(saved, made_at - 2);  // the Date header's whole second, and the refused try
}

// A broken server whose Date lies outside the years the program stamps (and its state file
// takes), or a request clock that would stamp the send past them: the send is kept by a time the
// file takes, so after a lost reply and a restart the record loads and the order is booked.
TEST_F(PendingOrders, AnOrderSentByAClockOutsideTheStampedYearsIsBookedAfterARestart)
{
    const struct {
        const char* name;
        std::string date;   // the exchange status's Date header; empty: the fake's own clock
        double offset_end;  // NaN, or the request clock synced to run this far past the years' end
    } clocks[] = {
        {"a Date in 2019", "Tue, 31 Dec 2019 12:00:00 GMT", NAN},
        {"a Date in 2150", "Mon, 01 Jan 2150 00:00:00 GMT", NAN},
        {"a request clock running past 2100", "", 30},
    };
    for (const auto& c : clocks) {
        SCOPED_TRACE(c.name);
        fresh();
        std::filesystem::remove("data/bot_state.json");
        with_exchange([&](FakeKalshiExchange& k) {
            k.date_text = c.date;
            k.timestamp_tolerance = 1e10;  // broken: it takes any stamp
        });
        reset_request_clock();
        if (!std::isnan(c.offset_end)) {
            std::lock_guard<std::mutex> lock(kalshi::live::clock_mutex);
            kalshi::live::clock_offset = (double)stamp_time_last + c.offset_end - now_seconds();
            kalshi::live::last_clock_sync = moment_now();
        }
        double cash_before = exchange_cash();
        double t = now_seconds();
        lose_next_reply(FakeReplyLoss::gateway_page);
        buy.send(*this, t);
        ASSERT_EQ(e->pending_orders.size(), 1u);

        std::unique_ptr<Engine> next = restart(*this);
        ASSERT_EQ(next->pending_orders.size(), 1u);
        check_pending_orders(*next, at(t + 1), client, today_date());
        EXPECT_TRUE(next->pending_orders.empty());
        ASSERT_EQ(next->positions.size(), 1u);
        EXPECT_EQ(next->positions[0].count, 2);
        expect_books_match_exchange(*next, kalshi.exchange, cash_before);
    }
}

// A position's tries, hand-edited out of their range, are brought into it for its sale, whose
// record must load again after a kill.
TEST_F(PendingOrders, TheSaleOfAPositionWithTriesOutOfRangeIsBookedAfterARestart)
{
    hold_position(*this);
    e->positions[0].stop_tries = -1;
    double cash_before = exchange_cash();
    double t = now_seconds();
    lose_next_reply(FakeReplyLoss::gateway_page);
    sell_on_stop_loss(*this, t);
    ASSERT_EQ(e->pending_orders.size(), 1u);
    EXPECT_EQ(e->pending_orders[0].stop_tries, 0);

    std::unique_ptr<Engine> next = restart(*this);
    ASSERT_EQ(next->pending_orders.size(), 1u);
    check_pending_orders(*next, at(t + 5), client, today_date());
    ASSERT_EQ(next->trades.size(), 1u);
    EXPECT_TRUE(next->positions.empty());
    expect_books_match_exchange(*next, kalshi.exchange, cash_before, sale.cost_before);
}

// An order whose record cannot reach the disk would be lost by a kill before its reply: it is
// not sent, and counts as one the exchange refused.
TEST_F(PendingOrders, ARealOrderWhoseRecordCannotBeSavedIsNotSent)
{
    const struct {
        const Kind* kind;
        std::function<void(PendingOrders&, double)> send;
        std::string line;
    } cases[] = {
        {&buy, buy.send, "BTC-15m: real order not sent: the state couldn't be saved (Is a directory)"},
        {&bid, place_bid_only, "BTC-15m: Dev rules bid not sent: the state couldn't be saved (Is a directory)"},
        {&sale, sale.send, "BTC-15m: stop-loss sell not sent: the state couldn't be saved (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind->name);
        fresh();
        c.kind->prepare(*this);
        double cash_before = exchange_cash();
        {
            std::lock_guard<std::mutex> lock(e->mutex);
            ASSERT_TRUE(save_state(*e));  // the position held was saved when it was bought
        }
        // From here on every save fails: the file's new text cannot be written beside it.
        std::filesystem::create_directory("data/bot_state.json.tmp");
        double t = now_seconds();
        c.send(*this, t);

        EXPECT_TRUE(order_bodies().empty());
        EXPECT_TRUE(e->pending_orders.empty());
        EXPECT_EQ(log_texts().front(), c.line);
        // Counted as refused: a buy is a bet of its window, a sale an attempt.
        EXPECT_EQ(engine_bot(*e, "BTC-15m")->entries[ticker], c.kind == &buy ? 1u : 0u);
        if (c.kind == &sale) {
            ASSERT_EQ(e->positions.size(), 1u);
            EXPECT_EQ(e->positions[0].stop_tries, 1);
        }
        expect_books_match_exchange(*e, kalshi.exchange, cash_before, c.kind->cost_before);

        // Killed and started again: no order to look up, none missing from the books.
        std::filesystem::remove("data/bot_state.json.tmp");
        std::unique_ptr<Engine> next = restart(*this);
        EXPECT_TRUE(next->pending_orders.empty());
        expect_books_match_exchange(*next, kalshi.exchange, cash_before, c.kind->cost_before);
        std::filesystem::remove("data/bot_state.json");
    }
}

// The order list names the order by its client order id, but its entry could not be booked: an
// order id no request could carry, or no order id beside a member nested 100,000 deep. The
// look-up goes unanswered (never "never made") and the record stays, across restarts too,
// until the list can be read.
TEST_F(PendingOrders, AListedOrderThatCannotBeReadStaysRecorded)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char* name;
        std::string members;  // of the listed entry, beside its client order id
    } cases[] = {
        {"an order id no request could carry", R"("order_id":"a/../b","status":"executed","fill_count":"2.00")"},
        {"no order id, and 200 KB nested 100,000 deep", R"("status":"executed","deep":)" + deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        double cash_before = exchange_cash();
        double t = now_seconds();
        lose_next_reply(FakeReplyLoss::gateway_page);
        execute_buys(*e, at(t), client, {buy_of(2, 0.90)});
        ASSERT_EQ(e->pending_orders.size(), 1u);
        std::string entry = R"({"client_order_id":")" + e->pending_orders[0].client_order_id + R"(",)" + c.members + "}";
        with_exchange([&](FakeKalshiExchange& k) {
            k.canned["GET " + list_path] = {200, R"({"orders":[)" + entry + R"(],"cursor":""})"};
        });
        for (double after : {5.0, 40.0}) {
            look_up(t + after);
            EXPECT_EQ(e->pending_orders.size(), 1u) << after;
        }
        EXPECT_TRUE(e->positions.empty());

        std::unique_ptr<Engine> next = restart(*this);
        check_pending_orders(*next, at(t + 100), client, today_date());
        ASSERT_EQ(next->pending_orders.size(), 1u);
        with_exchange([](FakeKalshiExchange& k) { k.canned.clear(); });
        check_pending_orders(*next, at(t + 200), client, today_date());
        EXPECT_TRUE(next->pending_orders.empty());
        EXPECT_EQ(next->positions.size(), 1u);
        expect_books_match_exchange(*next, kalshi.exchange, cash_before);
        std::filesystem::remove("data/bot_state.json");
    }
}
