// The phone-remote loop against a loopback relay that speaks TLS and checks the access key.
#include "services/remote_loop.h"

#include "common/clock.h"
#include "common/url_encode.h"
#include "engine/bets.h"
#include "engine/engine.h"
#include "engine/resting_bids.h"
#include "services/remote_link.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_tls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/services/engine_reads.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

// The key this fixture's relay accepts in the x-key header; the key test swaps in a wrong or empty
// key and expects every poll refused.
static const std::string relay_key = "relay-key-0123456789";
// The token the relay knows: it goes out as the poll's only query value and again in every push
// body.
static const std::string token = "0123456789abcdef0123456789abcdef-token";
// The status texts the loop is expected to show. cant_reach follows a failed poll when no good
// poll was ever made or the last good one is more than 30 s old. connected follows a good poll
// without watch. watching_text follows one with watch true.
static const std::string cant_reach = "Can't reach the phone service right now - retrying.";
static const std::string connected = "Connected - ready for your phone.";
static const std::string watching_text = "A phone is watching now.";

namespace {

// Each test gets a temp directory, a fresh engine and a loopback relay that holds relay_key and
// token. SetUp sets the globals the loop reads and TearDown resets them, so no test sees another's
// link, engine or status.
struct RemoteLoopTest : ::testing::Test {
    TempDir dir;
    Engine engine;
    FakeRelay relay{relay_key, token};
    // Fake steady time in seconds, handed to remote_cycle through clock, so a test moves time by
    // assigning now.
    SteadyTime now{1000};
    std::function<SteadyTime()> clock = [this] { return now; };
    // Passed by reference to remote_cycle. The tests expect it to move only when the relay takes a
    // push. Default-constructed it counts as long ago, so a fixture's first cycle pushes.
    SteadyTime last_push;

    void SetUp() override
    {
        fs::create_directories("data");
        app_engine = &engine;
        remote_link = RemoteLink{relay.url(), relay_key, token, {}, true};
        relay_ca_file = loopback_tls().ca_file;
        remote_running = true;
        // The status fields are written under remote_mutex, the lock the reading helpers below
        // take. A cleared remote_last_ok_time means no good poll yet, so the first failed poll
        // shows cant_reach at once.
        std::lock_guard<std::mutex> lock(remote_mutex);
        remote_watching = false;
        remote_status_text = "connecting...";
        remote_last_note.clear();
        remote_last_ok_time = SteadyTime{};
    }
    void TearDown() override
    {
        // Cleared so that no global still points at this fixture's engine or relay once they are
        // destroyed.
        app_engine = nullptr;
        remote_link = RemoteLink();
        relay_ca_file.clear();
    }

    // One poll, and maybe one push, at the fake time. The tests expect true exactly when the reply
    // said watch true, and that stays true even when a later command in the same reply was
    // malformed.
    bool cycle() { return remote_cycle(last_push, clock); }
    std::string status_text()
    {
        // Read under remote_mutex because in the threaded tests the loop's thread writes these
        // fields while the test reads them.
        std::lock_guard<std::mutex> lock(remote_mutex);
        return remote_status_text;
    }
    std::string note()
    {
        std::lock_guard<std::mutex> lock(remote_mutex);
        return remote_last_note;
    }
    bool watching()
    {
        std::lock_guard<std::mutex> lock(remote_mutex);
        return remote_watching;
    }
};

// Bots switched as named: live ones on real money, the others on paper.
void set_bots(Engine& e, const std::vector<std::string>& live, const std::vector<std::string>& paper)
{
    // Holds the engine mutex while rewriting every bot. A bot on real money is always on, and a
    // bot named in neither list ends off.
    std::lock_guard<std::mutex> lock(e.mutex);
    for (Bot& b : e.bots) {
        b.live = std::find(live.begin(), live.end(), b.name) != live.end();
        b.on = b.live || std::find(paper.begin(), paper.end(), b.name) != paper.end();
    }
}

// Elapsed real seconds, used to bound how long a close takes in the threaded tests.
double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_F(RemoteLoopTest, PhoneCommandsRunThroughTheEngineWithTheirNotes)
{
    // Each case sets the bots, queues one reply and runs one cycle with the last push only 5 s
    // back. An accepted command leaves a note and forces a push. A rejected one leaves neither,
    // and the poll still counts as good. For example, "in order" turns ETH-15m off and then moves
    // BTC-15m from live to paper: only BTC-15m stays on, the second note replaces the first, and
    // the extra "x" key is ignored.
    const struct {
        const char* name;
        const char* reply;
        std::vector<std::string> live_before, paper_before;
        const char* note;  // empty: no note, and no push this cycle
        std::set<std::string> live_after, on_after;
    } cases[] = {
        {"paper", R"({"cmds":[{"op":"paper","bot":"BTC-15m"}]})", {"BTC-15m"}, {}, "BTC-15m to paper", {}, {"BTC-15m"}},
        {"off", R"({"cmds":[{"op":"off","bot":"ETH-15m"}]})", {}, {"ETH-15m"}, "ETH-15m off", {}, {}},
        {"off a live bot", R"({"cmds":[{"op":"off","bot":"BTC-15m"}]})", {"BTC-15m"}, {}, "BTC-15m off", {}, {}},
        {"stop all", R"({"cmds":[{"op":"stop_all"}]})", {"BTC-15m", "SOL-15m"}, {"ETH-15m"}, "stop all real money",
         {}, {"BTC-15m", "ETH-15m", "SOL-15m"}},
        {"stop all, none live", R"({"cmds":[{"op":"stop_all"}]})", {}, {"ETH-15m"}, "stop all real money", {},
         {"ETH-15m"}},
        {"off without a bot", R"({"cmds":[{"op":"off"}]})", {}, {"ETH-15m"}, "", {}, {"ETH-15m"}},
        {"paper with an empty bot", R"({"cmds":[{"op":"paper","bot":""}]})", {"BTC-15m"}, {}, "", {"BTC-15m"},
         {"BTC-15m"}},
        {"an op the phone may not send", R"({"cmds":[{"op":"live","bot":"ETH-15m"}]})", {}, {"ETH-15m"}, "", {},
         {"ETH-15m"}},
        {"a name no bot has", R"({"cmds":[{"op":"paper","bot":"DOGE-1m"}]})", {"BTC-15m"}, {}, "DOGE-1m to paper",
         {"BTC-15m"}, {"BTC-15m"}},
        {"in order, the last note stays", R"({"cmds":[{"op":"off","bot":"ETH-15m"},{"op":"paper","bot":"BTC-15m","x":1}]})",
         {"BTC-15m"}, {"ETH-15m"}, "BTC-15m to paper", {}, {"BTC-15m"}},
        {"cmds not an array", R"({"cmds":{"op":"stop_all"}})", {"BTC-15m"}, {}, "", {"BTC-15m"}, {"BTC-15m"}},
    };
    for (const auto& c : cases) {
        set_bots(engine, c.live_before, c.paper_before);
        {
            // Cleared so that a note left by the previous case cannot pass for this case's note.
            std::lock_guard<std::mutex> lock(remote_mutex);
            remote_last_note.clear();
        }
        // Counted before the cycle; the check below expects exactly one more push when a note is
        // expected and none otherwise.
        size_t pushes = relay.pushes().size();
        now = now + 10;
        last_push = now - 5;  // no push due but for a command
        relay.queue_poll(c.reply);
        cycle();
        EXPECT_EQ(bots_where(engine, &Bot::live), c.live_after) << c.name;
        EXPECT_EQ(bots_where(engine, &Bot::on), c.on_after) << c.name;
        // An empty case note means remote_last_note must stay empty; otherwise it reads "Last from
        // phone: " plus the case's text.
        std::string expected_note = *c.note ? std::string("Last from phone: ") + c.note : "";
        EXPECT_EQ(note(), expected_note) << c.name;
        EXPECT_EQ(relay.pushes().size(), pushes + (*c.note ? 1 : 0)) << c.name;
        EXPECT_EQ(status_text(), connected) << c.name;
    }
}

// The phone's "stop all real money" leaves no real bid resting at the exchange: at the worker's
// next look it is cancelled there, read back, and what it filled is booked.
TEST_F(RemoteLoopTest, StopAllCancelsTheRealBidsAtTheExchangeAndBooksWhatFilled)
{
    FakeKalshi kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    serve_kalshi(kalshi, http);
    // A client signed with the test RSA key and pointed at the fake exchange's host.
    auto client = client_for(rsa2048_key().pkcs8, "test-key-id", kalshi_host_url);
    ASSERT_TRUE(client);
    const std::string ticker = "KXBTC15M-27JAN150805-05";
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        // One funded pot, and a book with levels at 45 and 55, so the bid at 50 sits between them.
        kalshi.exchange.pots = {{0, 500000, true}};
        kalshi.exchange.books[ticker] = FakeBook{{{45, 10}}, {{55, 10}}};
    }
    // A real 10-contract post-only bid at 50, the same count and price recorded in the engine's
    // resting bid below.
    kalshi::live::OrderResult placed = client->place_order(post_only_bid(ticker, 10, 50));
    ASSERT_TRUE(placed.ok) << placed.error;
    double now_s = now_seconds();
    {
        // The engine is told about the bid under its own mutex, with a close 600 s ahead so the
        // bid is still open at the next look.
        std::lock_guard<std::mutex> lock(engine.mutex);
        RestingBid b;
        b.bot = "BTC-15m";
        b.ticker = ticker;
        b.side = "yes";
        b.order_id = placed.order_id;
        b.price = 0.50;
        b.count = 10;
        b.live = true;
        b.close_ts = now_s + 600;
        stamp_bid_placed(b, moment_now(), 300);
        engine.resting_bids.push_back(b);
        engine.real_cash = 50;
    }
    set_bots(engine, {"BTC-15m"}, {});
    // Cash is read before 3 of the 10 contracts fill, so the change measured later is the cost of
    // that fill alone.
    double cash_before = exchange_cash(kalshi.exchange);
    ASSERT_TRUE(fill_resting_order(kalshi.exchange, placed.order_id, 3));

    // The note proves the cycle ran stop_all. check_resting_bids then plays the worker's next
    // look, which must cancel the bid at the exchange and book the 3 filled contracts.
    relay.queue_poll(R"({"cmds":[{"op":"stop_all"}]})");
    cycle();
    EXPECT_EQ(note(), "Last from phone: stop all real money");
    check_resting_bids(engine, moment_now(), client, today_date());

    // The engine lock is held through the checks; the exchange lock is taken inside it only for
    // the status read.
    std::lock_guard<std::mutex> lock(engine.mutex);
    {
        std::lock_guard<std::mutex> k(kalshi.exchange.mutex);
        EXPECT_EQ(kalshi.exchange.orders[placed.order_id]["status"], "canceled");
    }
    EXPECT_TRUE(engine.resting_bids.empty());
    ASSERT_EQ(engine.positions.size(), 1u);
    EXPECT_EQ(engine.positions[0].count, 3);
    EXPECT_TRUE(engine.positions[0].live);
    // The booked amount is count times price plus fee, negated, for example -(3 x 0.50 + fee).
    // Compared in whole cents, it must equal the exchange's cash change.
    double booked = -(engine.positions[0].count * engine.positions[0].price + engine.positions[0].fee);
    EXPECT_EQ(std::llround(booked * 100), std::llround((exchange_cash(kalshi.exchange) - cash_before) * 100));
}

TEST_F(RemoteLoopTest, AMalformedReplyFailsTheCycle)
{
    // Each reply is malformed either as a whole or in one command, including a bot that is null
    // for an op that needs no bot. Each must fail the cycle, push nothing and change no bot.
    const struct {
        const char* name;
        const char* reply;
    } cases[] = {
        {"empty", ""},
        {"not json", "ok"},
        {"text after the object", R"({"watch":false} x)"},
        {"an array", "[]"},
        {"watch not a boolean", R"({"watch":1})"},
        {"a command that is a number", R"({"cmds":[42]})"},
        {"op not a string", R"({"cmds":[{"op":5}]})"},
        {"bot not a string", R"({"cmds":[{"op":"off","bot":7}]})"},
        {"bot null", R"({"cmds":[{"op":"stop_all","bot":null}]})"},
    };
    set_bots(engine, {"BTC-15m"}, {"ETH-15m"});
    for (const auto& c : cases) {
        now = now + 100;
        last_push = SteadyTime{};        // a good cycle would push
        remote_last_ok_time = now - 31;  // and the last good poll is more than 30 s ago
        relay.queue_poll(c.reply);
        EXPECT_FALSE(cycle()) << c.name;
        // cant_reach shows here because no good poll is within the 30 s grace.
        EXPECT_EQ(status_text(), cant_reach) << c.name;
        EXPECT_TRUE(relay.pushes().empty()) << c.name;
    }
    // After all nine replies the bots are exactly as set before the loop: none of the stop_all or
    // off commands ran.
    EXPECT_EQ(bots_where(engine, &Bot::live), std::set<std::string>{"BTC-15m"});
    EXPECT_EQ(bots_where(engine, &Bot::on), (std::set<std::string>{"BTC-15m", "ETH-15m"}));
}

TEST_F(RemoteLoopTest, AMalformedCommandStopsTheRestButWhatRanStays)
{
    // The first command runs and "junk" stops the rest, so ETH-15m stays on paper. Watch true was
    // read before the fault, so cycle returns true even though the cycle failed.
    set_bots(engine, {"BTC-15m"}, {"ETH-15m"});
    // Only 5 s since the last push, so without the command no push would be due.
    last_push = now - 5;
    relay.queue_poll(R"({"watch":true,"cmds":[{"op":"paper","bot":"BTC-15m"},"junk",{"op":"off","bot":"ETH-15m"}]})");
    EXPECT_TRUE(cycle()) << "watch keeps what was read before the fault";
    EXPECT_TRUE(watching());
    EXPECT_TRUE(bots_where(engine, &Bot::live).empty());
    EXPECT_EQ(bots_where(engine, &Bot::on), (std::set<std::string>{"BTC-15m", "ETH-15m"}));
    EXPECT_EQ(note(), "Last from phone: BTC-15m to paper");
    EXPECT_TRUE(relay.pushes().empty()) << "a failed cycle pushes nothing";
    EXPECT_EQ(status_text(), cant_reach) << "no good poll yet";

    // The command asked for a push: the next good cycle makes it although one was seconds ago.
    now = now + 3;
    // No reply is queued, yet this poll is good, as the connected status shows. It returns false
    // for lack of watch, and it makes the push the command asked for.
    EXPECT_FALSE(cycle());
    EXPECT_EQ(relay.pushes().size(), 1u);
    EXPECT_EQ(status_text(), connected);

    // A "watch" that is not a boolean fails before any command runs.
    relay.queue_poll(R"({"watch":"yes","cmds":[{"op":"off","bot":"ETH-15m"}]})");
    EXPECT_FALSE(cycle());
    // ETH-15m is still on, so the off command behind the bad watch never ran.
    EXPECT_EQ(bots_where(engine, &Bot::on), (std::set<std::string>{"BTC-15m", "ETH-15m"}));
}

TEST_F(RemoteLoopTest, PushesWhileWatchedEvery120SecondsOtherwiseAndNotAfterAFailedPoll)
{
    // Traced against the 120 s rule. From the push at 1000, the step at 1120 is exactly 120 s and
    // does not push, while 1120.5 does. The push refused at 1300 counts as a request but not as
    // accepted, and leaves last_push at 1122, so the step at 1301 pushes. The failed poll at 1500
    // makes no push request at all.
    const struct {
        double time;
        bool watch;
        int push_status;   // what the relay answers a push
        int poll_status;   // what the relay answers the poll
        size_t push_requests;  // pushes asked for so far
        size_t accepted;       // pushes the relay took so far
    } steps[] = {
        {1000, false, 200, 200, 1, 1},    // first cycle: the default last_push is long ago
        {1060, false, 200, 200, 1, 1},
        {1120, false, 200, 200, 1, 1},    // exactly 120 s is not more than 120
        {1120.5, false, 200, 200, 2, 2},
        {1121, true, 200, 200, 3, 3},     // every cycle while a phone watches
        {1122, true, 200, 200, 4, 4},
        {1300, false, 500, 200, 5, 4},    // refused: last_push stays at 1122
        {1301, false, 200, 200, 6, 5},    // so the next good cycle pushes again
        {1500, false, 200, 500, 6, 5},    // a failed poll never pushes
        {1500.5, true, 200, 200, 7, 6},
    };
    for (const auto& s : steps) {
        now = SteadyTime{s.time};
        relay.set_push_status(s.push_status);
        // A failed poll is queued with its status and an empty object body; watch is sent only on
        // good polls.
        if (s.poll_status != 200)
            relay.queue_poll("{}", s.poll_status);
        else
            relay.queue_poll(s.watch ? R"({"watch":true})" : R"({"watch":false})");
        EXPECT_EQ(cycle(), s.poll_status == 200 && s.watch) << s.time;
        // The log counts every push request made, while pushes() counts only those the relay took,
        // so a refused push raises only the first.
        EXPECT_EQ(relay.log.count("/v1/push"), s.push_requests) << s.time;
        EXPECT_EQ(relay.pushes().size(), s.accepted) << s.time;
    }
}

TEST_F(RemoteLoopTest, StatusTextsAfterGoodAndFailedPolls)
{
    // Before any cycle the text is still the one SetUp wrote.
    EXPECT_EQ(status_text(), "connecting...");
    // The last good poll is at 1012. At 1042 exactly 30 s have passed and the text stays; at
    // 1042.5 it turns to cant_reach. At 1000 no good poll was ever made, so cant_reach shows at
    // once.
    const struct {
        double time;
        int poll_status;
        bool watch;
        const char* text;
    } steps[] = {
        {1000, 500, false, cant_reach.c_str()},  // no good poll ever: at once
        {1010, 200, false, connected.c_str()},
        {1012, 200, true, watching_text.c_str()},
        {1042, 500, false, watching_text.c_str()},  // 30 s without a good poll: the text stays
        {1042.5, 500, false, cant_reach.c_str()},
        {1050, 200, true, watching_text.c_str()},
    };
    for (const auto& s : steps) {
        now = SteadyTime{s.time};
        relay.queue_poll(s.watch ? R"({"watch":true})" : "{}", s.poll_status);
        cycle();
        EXPECT_EQ(status_text(), s.text) << s.time;
        // Any failed poll clears watching, even while the watching text still shows, as at 1042.
        EXPECT_EQ(watching(), s.poll_status == 200 && s.watch) << s.time;
    }
}

TEST_F(RemoteLoopTest, AWrongOrMissingKeyGetsNoCommands)
{
    set_bots(engine, {"BTC-15m"}, {});
    // The one queued stop_all waits through both refused polls and is finally taken by the poll
    // with the right key.
    relay.queue_poll(R"({"cmds":[{"op":"stop_all"}]})");
    for (const char* key : {"wrong-key-0123456789", ""}) {
        remote_link.key = key;
        now = now + 40;
        EXPECT_FALSE(cycle());
        EXPECT_EQ(status_text(), cant_reach) << key;
        EXPECT_EQ(bots_where(engine, &Bot::live), std::set<std::string>{"BTC-15m"}) << key;
    }
    // Both refused polls reach the relay's log, but polls() counts only answered ones and so stays
    // at 0.
    EXPECT_EQ(relay.log.count("/v1/poll"), 2u);
    EXPECT_EQ(relay.polls(), 0u);

    remote_link.key = relay_key;
    cycle();
    EXPECT_TRUE(bots_where(engine, &Bot::live).empty());
    EXPECT_EQ(note(), "Last from phone: stop all real money");
}

TEST_F(RemoteLoopTest, RequestsCarryTheKeyTheTokenAndJson)
{
    // With the default last_push one cycle makes exactly two requests: the poll first, then the
    // push.
    cycle();
    std::vector<RecordedRequest> seen = relay.log.requests();
    ASSERT_EQ(seen.size(), 2u);
    const RecordedRequest& poll = seen[0];
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.path, "/v1/poll");
    EXPECT_EQ(poll.query, "token=" + token) << "a plain token goes out unchanged";
    EXPECT_EQ(poll.header("x-key"), relay_key);
    EXPECT_EQ(poll.header("content-type"), "application/json");
    EXPECT_EQ(poll.header("user-agent"), "veltrano/1.0");
    const RecordedRequest& push = seen[1];
    EXPECT_EQ(push.method, "POST");
    EXPECT_EQ(push.path, "/v1/push");
    EXPECT_EQ(push.header("x-key"), relay_key);
    EXPECT_EQ(push.header("content-type"), "application/json");
    // The push body is JSON carrying the token and a status object with running true.
    json body = json::parse(push.body);
    EXPECT_EQ(body["token"], token);
    EXPECT_EQ(body["status"]["running"], true);
}

// The token holds the query's own separators, spaces, a percent sign and non-ASCII bytes. It must
// go out percent-encoded as the single parameter, so the relay decodes exactly this token and sees
// no extra watch or token parameter.
TEST_F(RemoteLoopTest, ATokenCannotAddToThePollQuery)
{
    // A token from data/remote.json with the query's own characters in it.
    const std::string odd = "abc&watch=true&token=x y+/%#?\xC3\xA9-0123456789abcdef";
    // A relay of its own that knows only the odd token, so an answered poll proves the token
    // arrived intact.
    FakeRelay odd_relay(relay_key, odd);
    remote_link.url = odd_relay.url();
    remote_link.token = odd;
    cycle();
    std::vector<RecordedRequest> seen = odd_relay.log.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].query, "token=" + percent_encode(odd));
    ASSERT_EQ(seen[0].params.size(), 1u);
    EXPECT_EQ(seen[0].param("token"), odd);
    EXPECT_EQ(odd_relay.polls(), 1u) << "the relay knew the token";
    ASSERT_EQ(odd_relay.pushes().size(), 1u);
    EXPECT_EQ(json::parse(odd_relay.pushes()[0])["token"], odd);
}

TEST_F(RemoteLoopTest, NoSecretInAnythingTheRelayReceives)
{
    const std::string key_id = "key-id-7f3a9c2e";
    write_test_file("keys/kalshi.pem", rsa2048_key().pkcs8);
    // Both calls must succeed, so a key is loaded and a bot is on real money before any push is
    // made.
    ASSERT_EQ(engine.save_api_key(key_id, "keys/kalshi.pem"),
              "Key loaded - press Test connection to check it with Kalshi.");
    ASSERT_EQ(engine.set_real_money("BTC-15m", true), "");
    set_bots(engine, {"BTC-15m"}, {"ETH-15m"});
    // Each of the three replies asks for a push, one by watch, one by command and one by both,
    // which makes three pushes.
    relay.queue_poll(R"({"watch":true})");
    relay.queue_poll(R"({"cmds":[{"op":"stop_all"}]})");
    relay.queue_poll(R"({"watch":true,"cmds":[{"op":"off","bot":"ETH-15m"}]})");
    for (int i = 0; i < 3; i++) {
        now = now + 1;
        cycle();
    }
    ASSERT_EQ(relay.pushes().size(), 3u);
    std::string key_path = engine.get_private_key_path();
    std::string key_body = pem_body(rsa2048_key().pkcs8);
    // Every request's body and target are searched, polls included, not just the pushes.
    for (const RecordedRequest& r : relay.log.requests()) {
        for (const std::string& what : {r.body, r.target}) {
            EXPECT_EQ(what.find(key_id), std::string::npos) << what;
            EXPECT_EQ(what.find(relay_key), std::string::npos) << what;
            EXPECT_EQ(what.find(key_path), std::string::npos) << what;
            EXPECT_EQ(what.find("kalshi.pem"), std::string::npos) << what;
            // Any 40-character piece of the key's text.
            for (size_t at = 0; at + 40 <= key_body.size(); at += 40)
                EXPECT_EQ(what.find(key_body.substr(at, 40)), std::string::npos) << what;
        }
    }
}

TEST_F(RemoteLoopTest, SleepsTwentyFiveStepsWhileWatchedElseFifty)
{
    // The loop is expected to sleep 25 steps after a watched cycle and 50 after any other. The
    // fifth cycle, with no reply queued, still polls but sleeps no step, because the window closed
    // during it. Pushes come from the first and third cycles only: the second is unwatched with a
    // push just made, the fourth failed, and the fifth closed.
    relay.queue_poll(R"({"watch":true})");
    relay.queue_poll(R"({"watch":false})");
    relay.queue_poll(R"({"watch":true})");
    relay.queue_poll("{}", 503);
    std::vector<int> steps;  // sleep steps after each cycle
    // The test counts each clock read as the start of a cycle by appending a zero, and each call
    // of the second hook as one sleep step of the cycle last begun.
    RemoteTiming timing{[&] {
                            steps.push_back(0);
                            if (steps.size() == 5)
                                remote_running = false;  // the window closes during the fifth cycle
                            return now;
                        },
                        [&] { steps.back()++; }};
    remote_loop_with(timing);
    EXPECT_EQ(steps, (std::vector<int>{25, 50, 25, 50, 0}));
    EXPECT_EQ(relay.log.count("/v1/poll"), 5u);
    EXPECT_EQ(relay.pushes().size(), 2u) << "one push per watched cycle; the first cycle's push was one of them";
}

TEST_F(RemoteLoopTest, EndsAtTheNextStepWhenTheWindowClosesDuringTheSleep)
{
    // The real loop, with its real timing, runs on its own thread.
    std::thread loop(remote_loop);
    // Waits up to 5 s for the first good poll before closing.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && status_text() == "connecting..."; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status_text() == connected;
    }()) << status_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // well inside the 5 s sleep
    auto closed = std::chrono::steady_clock::now();
    // Flipped while the loop sleeps; the join must come within about one 100 ms step, and no
    // second poll may follow.
    remote_running.exchange(false);
    loop.join();
    EXPECT_LT(seconds_since(closed), 0.1 + 0.2) << "one 100 ms step, with room for a slow build";
    EXPECT_EQ(relay.log.count("/v1/poll"), 1u);
}

TEST_F(RemoteLoopTest, ARequestInFlightFinishesBeforeTheLoopEnds)
{
    set_bots(engine, {}, {"BTC-15m"});
    // The relay holds the poll for 0.8 s, so the close lands while the request is in flight.
    relay.set_poll_delay(0.8);
    relay.queue_poll(R"({"cmds":[{"op":"off","bot":"BTC-15m"}]})");
    std::thread loop(remote_loop);
    // Waits until the poll is logged, so the close surely comes after the request went out.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && relay.log.count("/v1/poll") == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return relay.log.count("/v1/poll") == 1;
    }());
    auto closed = std::chrono::steady_clock::now();
    remote_running.exchange(false);
    loop.join();
    double took = seconds_since(closed);
    // The poll had up to 0.8 s left; its command ran, but no push followed it; then the loop
    // ended without a sleep step.
    EXPECT_GT(took, 0.5);
    EXPECT_LT(took, 0.8 + 0.6);
    EXPECT_TRUE(bots_where(engine, &Bot::on).empty());
    EXPECT_EQ(relay.log.count("/v1/push"), 0u);
    EXPECT_EQ(relay.log.count("/v1/poll"), 1u);
}

// A poll that the close comes during: what it brought still runs, but none of the reasons for
// a push starts one, whose own time-out would keep the close waiting twice as long.
TEST_F(RemoteLoopTest, NoPushAfterAPollTheCloseCameDuring)
{
    const struct {
        const char* why;  // why the cycle would push otherwise
        const char* reply;
        SteadyTime last_push;
        const char* note;
    } cases[] = {
        {"a phone watches", R"({"watch":true})", 995, ""},
        {"a command ran", R"({"cmds":[{"op":"off","bot":"ETH-15m"}]})", 995, "Last from phone: ETH-15m off"},
        {"120 s since the last push", "{}", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Set again for each case, because the case before ended with it false.
        remote_running = true;
        set_bots(engine, {}, {"ETH-15m"});
        {
            std::lock_guard<std::mutex> lock(remote_mutex);
            remote_last_note.clear();
        }
        // The log is cleared so the counts below are this case's; polls() is not cleared, hence
        // answered is read first.
        relay.log.clear_requests();
        size_t answered = relay.polls();
        relay.queue_poll(c.reply);
        // Polls are held unanswered until release_polls, so remote_running is already false when
        // the reply arrives.
        relay.hold_polls();
        last_push = c.last_push;
        // The cycle runs on its own thread because the held poll blocks it.
        std::thread cycling([&] { cycle(); });
        auto t0 = std::chrono::steady_clock::now();
        while (relay.log.count("/v1/poll") == 0 && seconds_since(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        remote_running.exchange(false);
        relay.release_polls();
        cycling.join();
        ASSERT_EQ(relay.log.count("/v1/poll"), 1u);
        EXPECT_EQ(relay.polls(), answered + 1) << "the poll was not answered";
        EXPECT_EQ(relay.log.count("/v1/push"), 0u);
        EXPECT_EQ(note(), c.note);
        // The bots end all off exactly when a note was expected, that is, when the off command
        // ran.
        EXPECT_EQ(bots_where(engine, &Bot::on).empty(), *c.note != 0);
    }
}
