// Results sharing against a loopback maker's server: the three bodies byte for byte, the
// tallies, the diagnosis, the worker's schedule, and the live-fill report's own thread.
#include "services/results_sharing.h"

#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/detached.h"
#include "common/files.h"
#include "common/http_request.h"
#include "engine/bets.h"
#include "engine/buys.h"
#include "services/computer_id.h"
#include "services/maker_posts.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/two_clocks.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using nlohmann::json;

namespace {

const std::string today = "2026-01-15";

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Trade trade(const std::string& bot, const std::string& result, double pnl, bool live, const std::string& day)
{
    Trade t;
    t.bot = bot;
    t.ticker = "KXBTC15M-26JAN150800-00";
    t.side = "yes";
    t.result = result;
    t.day = day;
    t.count = 2;
    t.price = 0.9;
    t.pnl = pnl;
    t.ts = 1768464000;
    t.live = live;
    return t;
}

Position real_position()
{
    Position p;
    p.bot = "BTC-15m";
    p.ticker = "KXBTC15M-26JAN150800-00";
    p.side = "no";
    p.count = 3;
    p.price = 0.93;
    p.fee = 0.03;
    p.close_ts = 1768464900;
    p.opened = 1768464000.25;
    p.live = true;
    p.order_id = "o-77";
    return p;
}

// Trading hours that the moment t lies outside of: they open two hours later.
TradingHours hours_excluding(double t)
{
    time_t s = (time_t)t;
    tm local{};
    localtime_r(&s, &local);
    int m = local.tm_hour * 60 + local.tm_min;
    return TradingHours{true, (m + 120) % 1440, (m + 180) % 1440, false};
}

// A maker's server answering every results post with the given status.
struct Maker {
    FakeMakerServer server;
    explicit Maker(int status = 200)
    {
        server_url_setting = server.url();
        answer(status);
    }
    void answer(int status)
    {
        server.log.clear_replies();
        server.log.add_reply("/v1/stats", status, "{}");
        server.log.add_reply("/v1/live_fill", status, "{}");
    }
    // Waits up to 20 s until the server has n summary or deletion bodies.
    bool wait_for_bodies(size_t n)
    {
        auto t0 = std::chrono::steady_clock::now();
        while (server.bodies("/v1/stats").size() < n && seconds_since(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server.bodies("/v1/stats").size() >= n;
    }
};

}  // namespace

// =====================================================================================
// Bodies
// =====================================================================================

TEST(TallyJson, ProfitInWholeCentsHalvesAwayFromZero)
{
    const struct {
        double pnl;
        const char* want;
    } cases[] = {
        {0.125, R"({"l":1,"pnl":0.13,"w":2})"},
        {-0.125, R"({"l":1,"pnl":-0.13,"w":2})"},
        {0.0, R"({"l":1,"pnl":0.0,"w":2})"},
        {12.344, R"({"l":1,"pnl":12.34,"w":2})"},
        {-3.0, R"({"l":1,"pnl":-3.0,"w":2})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tally_json(Tally{2, 1, c.pnl}).dump(), c.want) << c.pnl;
}

// Three bots listed: one on real money with trades of every kind, one that is off with an
// old trade, one that follows its Dev rules; SOL-15m is off without trades and is left out.
struct Summary : ::testing::Test {
    Engine e;
    const std::string why_90 = std::string(85, 'w') + " tail";  // 90 bytes
    void SetUp() override
    {
        Bot& btc = e.bots[0];
        btc.on = btc.live = true;
        btc.rules.stake = 7;           // stake, pct and daily loss are not shared
        btc.preset_rules.lo = 0.61;    // a Dev rule: never shared
        btc.status.status_text = why_90 + " and more";
        e.bots[1].rules.lo = 0.8;      // ETH-15m, off
        Bot& xrp = e.bots[3];
        xrp.on = true;
        xrp.in_pack = true;            // with use_preset: follows its Dev rules
        xrp.preset_rules.lo = 0.61;
        xrp.status.status_text = "waiting: ask 0.97 above 0.95";
        // BTC real: WIN +0.125 today, STOP -0.5 yesterday, LOSS -0.25 today; paper WIN +0.07.
        // Real -0.625 -> -0.63; today's real -0.125 -> -0.13.
        e.trades = {trade("BTC-15m", "WIN", 0.125, true, today),
                    trade("BTC-15m", "STOP", -0.5, true, "2026-01-14"),
                    trade("ETH-15m", "LOSS", -0.125, false, "2025-12-01"),
                    trade("BTC-15m", "LOSS", -0.25, true, today),
                    trade("BTC-15m", "WIN", 0.07, false, today),
                    trade("btc-15m", "WIN", 9.0, true, today)};  // no bot of that name
    }
};

TEST_F(Summary, BodyWithRules)
{
    e.share_rules = true;
    const std::string rules_15m = R"({"hi":0.95,"lo":0.85,"max_per_window":1,"mom":false,"near3":false,"pay_hi":0.0,)"
                                  R"("stop_loss_on":true,"stop_loss_px":0.7,"t0":2.0,"t1":8.0,"zmin":1.5})";
    const std::string eth_rules = R"({"hi":0.95,"lo":0.8,"max_per_window":1,"mom":false,"near3":false,"pay_hi":0.0,)"
                                  R"("stop_loss_on":true,"stop_loss_px":0.7,"t0":2.0,"t1":8.0,"zmin":1.5})";
    const std::string zero = R"({"l":0,"pnl":0.0,"w":0})";
    std::string want =
        R"({"bots":[)"
        R"({"expert":false,"id":"BTC-15m","live":true,"on":true,"paper":{"l":0,"pnl":0.07,"w":1},)"
        R"("real":{"l":2,"pnl":-0.63,"w":1},"rules":)" + rules_15m +
        R"(,"today_real":{"l":1,"pnl":-0.13,"w":1},"why":")" + why_90 + R"("},)"
        R"({"expert":false,"id":"ETH-15m","live":false,"on":false,"paper":{"l":1,"pnl":-0.13,"w":0},)"
        R"("real":)" + zero + R"(,"rules":)" + eth_rules + R"(,"today_real":)" + zero + R"(,"why":"off"},)"
        R"({"expert":true,"id":"XRP-15m","live":false,"on":true,"paper":)" + zero + R"(,"real":)" + zero +
        R"(,"today_real":)" + zero + R"(,"why":"waiting: ask 0.97 above 0.95"}],)"
        R"("build":48,"diag":{"cash":"unknown","in_hours":true,"key":"no key","keys_msg":"","live_bots":1},)"
        R"("hours":{"end":1020,"on":false,"start":540,"weekdays_only":false},"keys_ok":false,"live_cash":-1,)"
        R"("machine":")" + computer_id() + R"(","share":true,"why":"no Kalshi key loaded"})";
    EXPECT_EQ(stats_summary(e, now_seconds(), today), want);
}

TEST_F(Summary, BodyWithoutRules)
{
    std::string body = stats_summary(e, now_seconds(), today);
    json j = json::parse(body);
    ASSERT_EQ(j["bots"].size(), 3u);
    for (const json& b : j["bots"]) {
        std::vector<std::string> keys;
        for (auto it = b.begin(); it != b.end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "paper", "real", "today_real", "why"})) << b["id"];
    }
    EXPECT_EQ(j["bots"][0]["real"].dump(), R"({"l":2,"pnl":-0.63,"w":1})");
    EXPECT_EQ(body.find("0.61"), std::string::npos) << "a Dev rule went out";
    EXPECT_EQ(j.dump(-1), body) << "not compact, or keys out of order";
}

// The 90-byte cut may split a character, and the key status may hold bytes that are not
// UTF-8 (a key file path in another encoding): the body is still valid JSON.
TEST_F(Summary, TextThatIsNotCleanUtf8StillMakesABody)
{
    e.bots[0].status.status_text = std::string(89, 'a') + "\xC3\xA9 and more";  // "é" across byte 90
    e.key_status = "Couldn't load the private key file: could not open '/home/\xFF/key.pem'";
    std::string body = stats_summary(e, now_seconds(), today);
    json j = json::parse(body);
    EXPECT_EQ(j["bots"][0]["why"].get<std::string>(), std::string(89, 'a') + "\xEF\xBF\xBD");
    EXPECT_NE(j["diag"]["keys_msg"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(SummaryDiagnosis, FirstReasonThatHolds)
{
    TempDir dir;
    FakeHttpServer unused;  // the client needs an address; nothing here sends a request
    unused.start();
    std::shared_ptr<kalshi::live::LiveClient> client = client_for(rsa2048_key().pkcs8, "kid", unused.url());
    ASSERT_TRUE(client);
    const double now = now_seconds();
    const struct {
        const char* why;
        bool live, has_client;
        double cash;
        bool outside_hours;
        const char* settled_day;  // a real BTC-15m trade settled that day; null: none
        int live_cash;
        bool keys_ok;
        const char* key;
        const char* cash_text;
    } cases[] = {
        {"no bot is on real money", false, false, -1, true, nullptr, -1, false, "no key", "unknown"},
        {"no Kalshi key loaded", true, false, 5, true, nullptr, 1, false, "no key", "ok"},
        {"Kalshi does not accept the key (balance never loaded)", true, true, -1, false, nullptr, -1, false,
         "key not accepted by Kalshi (or never tested)", "unknown"},
        // The cash test comes before the hours test.
        {"Kalshi account has less than $1", true, true, 0.5, true, nullptr, 0, true, "ok", "empty"},
        {"outside the trading hours the customer set", true, true, 1, true, today.c_str(), 1, true, "ok", "ok"},
        {"trading", true, true, 5, false, today.c_str(), 1, true, "ok", "ok"},
        {"ready - waiting for a bet that passes the rules", true, true, 5, false, "2026-01-14", 1, true, "ok", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Engine e;
        e.bots[0].on = true;
        e.bots[0].live = c.live;
        if (c.has_client)
            e.client = client;
        e.real_cash = c.cash;
        if (c.outside_hours)
            e.hours = hours_excluding(now);
        if (c.settled_day)
            e.trades.push_back(trade("BTC-15m", "LOSS", -1, true, c.settled_day));
        json j = json::parse(stats_summary(e, now, today));
        EXPECT_EQ(j["why"], c.why);
        EXPECT_EQ(j["live_cash"], c.live_cash);
        EXPECT_EQ(j["keys_ok"], c.keys_ok);
        EXPECT_EQ(j["diag"]["key"], c.key);
        EXPECT_EQ(j["diag"]["cash"], c.cash_text);
        EXPECT_EQ(j["diag"]["in_hours"], !c.outside_hours);
        EXPECT_EQ(j["diag"]["live_bots"], c.live ? 1 : 0);
        EXPECT_EQ(j["hours"]["on"], c.outside_hours);
    }
}

TEST(SharedKeyStatus, BlanksTheKeyIdAndEveryAmountThenCuts)
{
    const struct {
        const char* status;
        const char* key_id;
        std::string want;
    } cases[] = {
        {"Connected. Kalshi cash $1734.56 ($1234.56 of it is in the pot these markets trade on).", "k",
         "Connected. Kalshi cash [amount] ([amount] of it is in the pot these markets trade on)."},
        {"Kalshi said no: HTTP 401: {\"error\":\"unknown key 0b1c-77aa\"}", "0b1c-77aa",
         "Kalshi said no: HTTP 401: {\"error\":\"unknown key [key id]\"}"},
        {"costs $ 5 and $1,000.50", "", "costs $ 5 and [amount]"},
        {"Key loaded - press Test connection to check it with Kalshi.", "Key", "Key loaded - press Test connection to check it with Kalshi."},
        {"", "abcd", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shared_key_status(c.status, c.key_id), c.want) << c.status;
    EXPECT_EQ(shared_key_status(std::string(150, 'x'), "").size(), 120u);
}

TEST(LiveFillBody, OneFlatObject)
{
    std::string head = R"({"bot":"BTC-15m","build":48,"count":3,"fee":0.03,"machine":")" + computer_id() +
                       R"(","order_id":"o-77","price":0.93,"share":true,"side":"no","ticker":"KXBTC15M-26JAN150800-00","ts":)";
    EXPECT_EQ(live_fill_body(real_position(), 1768464059.9), head + "1768464000.25}");
    // Without an opening time: the current whole second.
    Position p = real_position();
    p.opened = 0;
    EXPECT_EQ(live_fill_body(p, 1768464059.9), head + "1768464059.0}");
}

TEST(DeletionBody, MachineAndShareFalse)
{
    EXPECT_EQ(share_deletion_body(), R"({"machine":")" + computer_id() + R"(","share":false})");
}

// =====================================================================================
// Posts
// =====================================================================================

TEST(PostStats, TrueOnlyForStatus200)
{
    Maker maker;
    const struct {
        int status;
        bool ok;
    } cases[] = {{200, true}, {201, false}, {204, false}, {302, false}, {500, false}};
    for (const auto& c : cases) {
        maker.answer(c.status);
        EXPECT_EQ(post_stats(R"({"share":true})"), c.ok) << c.status;
    }
    std::vector<RecordedRequest> seen = maker.server.log.requests();
    ASSERT_EQ(seen.size(), 5u);
    for (const RecordedRequest& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/stats");
        EXPECT_EQ(r.body, R"({"share":true})");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "veltrano/1.0");
    }
    server_url_setting = "http://127.0.0.1:1";  // nobody listens: a transport error
    EXPECT_FALSE(post_stats("{}"));
}

// =====================================================================================
// The worker's schedule
// =====================================================================================

TEST(SharingSchedule, FirstPassThenEvery120sAnd1800sAfterAFailureAndOneDeletion)
{
    TempDir dir;
    Maker maker;
    Engine e;
    e.bots[0].on = true;  // listed, so its rules show whether they are shared
    enum Change { none, sharing_on, rules_off, sharing_off };
    const struct {
        const char* what;
        Change change;
        int status;      // the server's answer from this step on; 0: unchanged
        double now;        // on both clocks
        const char* sent;  // "summary", "deletion" or null
        SteadyTime next;   // Engine::next_share_time after the pass
    } steps[] = {
        {"sharing off: nothing", none, 0, 1000, nullptr, {}},
        {"turned on: the next pass sends", sharing_on, 0, 1000, "summary", 1120},
        {"not due yet", none, 0, 1119.9, nullptr, 1120},
        {"due", none, 0, 1120, "summary", 1240},
        {"a failed post", none, 500, 1240, "summary", 3040},
        {"not due for 1800 s", none, 200, 3039.9, nullptr, 3040},
        {"due again", none, 0, 3040, "summary", 3160},
        {"a rules change sends at once", rules_off, 0, 3050, "summary", 3170},
        {"turned off: one deletion, even failed", sharing_off, 500, 3100, "deletion", 3170},
        {"never repeated", none, 0, 3101, nullptr, 3170},
        {"nor later", none, 200, 9000, nullptr, 3170},
    };
    size_t posts = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.status)
            maker.answer(s.status);
        if (s.change == sharing_on)
            e.set_share_results(true);
        else if (s.change == rules_off)
            e.set_share_rules(false);
        else if (s.change == sharing_off)
            e.set_share_results(false);
        share_results_turn(e, Moment{s.now, {s.now}});
        std::vector<std::string> bodies = maker.server.bodies("/v1/stats");
        ASSERT_EQ(bodies.size(), posts + (s.sent ? 1 : 0));
        if (s.sent) {
            posts++;
            json j = json::parse(bodies.back());
            if (std::string(s.sent) == "deletion") {
                EXPECT_EQ(bodies.back(), share_deletion_body());
            } else {
                EXPECT_TRUE(j["share"].get<bool>());
                // Sharing turns rules sharing on with it; the rules change turned it off.
                EXPECT_EQ(j["bots"][0].contains("rules"), s.change != rules_off);
            }
        }
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_EQ(e.next_share_time, s.next);
    }
}

// The wall clock set back or on during a wait: the next summary still goes out after the wait's
// own length of steady time, not sooner and not later.
TEST(SharingSchedule, AWaitLastsItsOwnLengthWhateverTheWallClockDoes)
{
    TempDir dir;
    Maker maker;
    for (const WallStep& step : wall_steps) {
        SCOPED_TRACE(step.name);
        maker.server.log.clear_requests();
        maker.answer(200);
        Engine e;
        e.set_share_results(true);
        TwoClocks clocks;
        auto pass = [&](double seconds) {
            clocks.pass(seconds);
            share_results_turn(e, clocks.now);
            return maker.server.bodies("/v1/stats").size();
        };
        ASSERT_EQ(pass(0), 1u);  // the first pass sends

        clocks.step(step.seconds);
        EXPECT_EQ(pass(share_interval_seconds - 0.25), 1u);
        EXPECT_EQ(pass(0.25), 2u);

        maker.answer(500);
        EXPECT_EQ(pass(share_interval_seconds), 3u);  // fails: the next try waits the longer wait
        maker.answer(200);
        clocks.step(step.seconds);
        EXPECT_EQ(pass(share_retry_seconds - 0.25), 3u);
        EXPECT_EQ(pass(0.25), 4u);
    }
}

// The real worker: the first pass after sharing is turned on sends the summary, the first
// after it is turned off the deletion.
TEST(SharingSchedule, TheWorkerSendsOnItsNextPass)
{
    TempDir dir;
    Maker maker;
    // Every outside address at the same fake, which knows none of their paths.
    coinbase_base_url = kraken_base_url = maker.server.url();
    set_kalshi_host(maker.server.url());
    Engine e;
    SteadyTime started = steady_now();  // no pass reads its clock before this
    start_engine(e);

    e.set_share_results(true);
    ASSERT_TRUE(maker.wait_for_bodies(1));
    SteadyTime after = steady_now();
    EXPECT_TRUE(json::parse(maker.server.bodies("/v1/stats")[0])["share"].get<bool>());
    {
        // 120 s after the clock read of the pass that sent, which may have begun before
        // sharing was turned on.
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_GE(e.next_share_time, started + 120);
        EXPECT_LE(e.next_share_time, after + 120);
    }

    e.set_share_results(false);
    ASSERT_TRUE(maker.wait_for_bodies(2));
    stop_engine(e);
    std::vector<std::string> bodies = maker.server.bodies("/v1/stats");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], share_deletion_body());
}

// Sharing turned off and the program closed before the pass that sends the deletion: the
// deletion waits in the state file and goes out, once, on the first pass after the next start.
TEST(SharingSchedule, ADeletionTheCloseCameBeforeGoesOutAfterTheNextStart)
{
    TempDir dir;
    Maker maker;
    coinbase_base_url = kraken_base_url = maker.server.url();
    set_kalshi_host(maker.server.url());
    ASSERT_TRUE(write_file_atomic("data/bot_state.json", R"({"share_results": true, "share_rules": true})"));
    auto saved = [] { return json::parse(read_file("data/bot_state.json")); };

    {
        // The first pass's summary is still out when the user turns sharing off and closes.
        maker.server.hold_answers("/v1/stats");
        Engine first;
        start_engine(first);
        ASSERT_TRUE(maker.wait_for_bodies(1));
        first.set_share_results(false);
        std::thread closing([&] { stop_engine(first); });
        auto t0 = std::chrono::steady_clock::now();
        while (first.running.load() && seconds_since(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        maker.server.release_answers();
        closing.join();
        ASSERT_EQ(maker.server.bodies("/v1/stats").size(), 1u) << "the worker ran another pass";
        EXPECT_TRUE(json::parse(maker.server.bodies("/v1/stats")[0])["share"].get<bool>());
        EXPECT_EQ(saved()["share_delete_pending"], true);
    }

    Engine second;
    start_engine(second);
    ASSERT_TRUE(maker.wait_for_bodies(2));
    stop_engine(second);
    std::vector<std::string> bodies = maker.server.bodies("/v1/stats");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], share_deletion_body());
    EXPECT_FALSE(saved().contains("share_delete_pending"));
    EXPECT_EQ(saved()["share_results"], false);
}

namespace {

// The close stops the worker's requests (stop_worker_requests) before it stops the worker;
// these tests let them go again for the tests after them.
struct DeletionAtClose : ::testing::Test {
    TempDir dir;
    Maker maker;
    void TearDown() override { worker_requests_allowed.store(true); }
};

}  // namespace

// A pass between the close's stop of the requests and the worker's stop takes the deletion:
// refused unsent or stopped on its way, it waits again and goes out once requests go again.
// Not when sharing was turned back on meanwhile: the summary goes instead.
TEST_F(DeletionAtClose, AStoppedDeletionWaitsAgainUnlessSharingIsBackOn)
{
    const struct {
        const char* what;
        bool on_its_way;      // the post reached the server and waits for the answer at the close
        bool turned_back_on;  // sharing turned on again while it was on its way
    } cases[] = {
        {"refused unsent", false, false},
        {"stopped on its way", true, false},
        {"stopped on its way, sharing back on meanwhile", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        maker.server.log.clear_requests();
        Engine e;
        e.set_share_results(true);
        e.set_share_results(false);
        if (c.on_its_way)
            maker.server.hold_answers("/v1/stats");
        else
            stop_worker_requests();
        std::thread turn([&] { share_results_turn(e, Moment{1000, {1000}}); });
        if (c.on_its_way) {
            EXPECT_TRUE(maker.wait_for_bodies(1));
            if (c.turned_back_on)
                e.set_share_results(true);
            stop_worker_requests();
        }
        turn.join();
        maker.server.release_answers();
        EXPECT_EQ(maker.server.bodies("/v1/stats").size(), c.on_its_way ? 1u : 0u);
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            EXPECT_EQ(e.share_delete_pending, !c.turned_back_on);
        }

        // The next start: requests go again.
        worker_requests_allowed.store(true);
        share_results_turn(e, Moment{1001, {1001}});
        std::vector<std::string> bodies = maker.server.bodies("/v1/stats");
        ASSERT_EQ(bodies.size(), c.on_its_way ? 2u : 1u);
        if (c.turned_back_on)
            EXPECT_TRUE(json::parse(bodies.back())["share"].get<bool>());
        else
            EXPECT_EQ(bodies.back(), share_deletion_body());
        std::lock_guard<std::mutex> lock(e.mutex);
        EXPECT_FALSE(e.share_delete_pending);
    }
}

// The close as main runs it, while the first pass's deletion is on its way: the requests
// stopped, then the worker; the shutdown's save keeps the deletion for the next start.
TEST_F(DeletionAtClose, ADeletionOnItsWayAtTheCloseStaysInTheStateFile)
{
    coinbase_base_url = kraken_base_url = maker.server.url();
    set_kalshi_host(maker.server.url());
    ASSERT_TRUE(write_file_atomic("data/bot_state.json", R"({"share_results": false, "share_delete_pending": true})"));
    maker.server.hold_answers("/v1/stats");
    Engine e;
    start_engine(e);
    bool arrived = maker.wait_for_bodies(1);
    stop_worker_requests();
    stop_engine(e);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(maker.server.bodies("/v1/stats")[0], share_deletion_body());
    EXPECT_EQ(json::parse(read_file("data/bot_state.json"))["share_delete_pending"], true);
}

// =====================================================================================
// Live-fill reports
// =====================================================================================

// A fill as the pass books it (kept under the lock), then the worker's turn after the pass.
static void book_and_report(Engine& e, const Position& p)
{
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        keep_for_live_fill_report(e, p);
    }
    share_live_fills(e);
}

TEST(LiveFill, OnlyRealFillsWhileSharingIsOn)
{
    Maker maker;
    const struct {
        const char* what;
        bool sharing, live;
        int32_t count;
        const char* ticker;
        bool sent;
    } cases[] = {
        {"real fill", true, true, 3, "KXBTC15M-A", true},
        {"sharing off", false, true, 3, "KXBTC15M-A", false},
        {"paper", true, false, 3, "KXBTC15M-A", false},
        {"no contracts", true, true, 0, "KXBTC15M-A", false},
        {"no ticker", true, true, 3, "", false},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        e.share_results = c.sharing;
        Position p = real_position();
        p.live = c.live;
        p.count = c.count;
        p.ticker = c.ticker;
        book_and_report(e, p);
        wait_for_detached_jobs();
        sent += c.sent;
        std::vector<std::string> bodies = maker.server.bodies("/v1/live_fill");
        ASSERT_EQ(bodies.size(), sent);
        if (c.sent) {
            EXPECT_EQ(bodies.back(), live_fill_body(p, 0));
        }
    }
}

// The report goes on a thread of its own: a server that takes its time holds up neither the
// worker nor its engine lock, and the wait at shutdown covers the report still in flight.
TEST(LiveFill, ASlowServerDelaysNothingAndShutdownWaitsForTheReport)
{
    Maker maker;
    maker.server.set_delay(1.5);
    Engine e;
    e.share_results = true;
    auto t0 = std::chrono::steady_clock::now();
    book_and_report(e, real_position());
    EXPECT_LT(seconds_since(t0), 0.5);
    {
        std::lock_guard<std::mutex> lock(e.mutex);  // not held by the report
    }
    wait_for_detached_jobs();
    EXPECT_GE(seconds_since(t0), 1.4) << "the wait returned before the report was answered";
    EXPECT_EQ(maker.server.bodies("/v1/live_fill").size(), 1u);
}

namespace {

QueuedBuy real_buy(const std::string& ticker, const std::string& side, double ask, int32_t count)
{
    QueuedBuy q;
    q.bot = "BTC-15m";
    q.ticker = ticker;
    q.side = side;
    q.ask = ask;
    q.limit = ask;
    q.close_ts = 1800000900;
    q.count = count;
    q.live = true;
    return q;
}

const double kNow = 1800000123.456;

struct SharedRealBuy : RealMoneyFixture {
    Maker maker;
    std::unique_ptr<Engine> e = std::make_unique<Engine>();
    void SetUp() override
    {
        RealMoneyFixture::SetUp();
        e->real_cash = 50;
        e->share_results = true;
        with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 500000, true}}; });
        kalshi.set_book("KXBTC15M-A", {}, {{90, 5}});
    }
};

}  // namespace

TEST_F(SharedRealBuy, AFillIsReportedOnceWithoutHoldingUpThePass)
{
    maker.server.set_delay(3);
    auto t0 = std::chrono::steady_clock::now();
    execute_buys(*e, at(kNow), client, {real_buy("KXBTC15M-A", "yes", 0.90, 2)});
    share_live_fills(*e);
    EXPECT_LT(seconds_since(t0), 2.0) << "the buy or its report waited for the maker's server";
    ASSERT_EQ(e->positions.size(), 1u);
    Position p = e->positions[0];
    wait_for_detached_jobs();
    std::vector<std::string> bodies = maker.server.bodies("/v1/live_fill");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], live_fill_body(p, 0));
    json j = json::parse(bodies[0]);
    EXPECT_EQ(j["count"], 2);
    EXPECT_EQ(j["price"], 0.9);
    EXPECT_EQ(j["fee"], 0.02);  // 2 x 0.07 x 0.90 x 0.10 = 1.26 cents, rounded up
    EXPECT_EQ(j["ts"], kNow);
    EXPECT_FALSE(j["order_id"].get<std::string>().empty());
}

TEST_F(SharedRealBuy, PaperBuysAreNotReported)
{
    QueuedBuy q = real_buy("KXBTC15M-A", "yes", 0.90, 2);
    q.live = false;
    execute_buys(*e, at(kNow), client, {q});
    share_live_fills(*e);
    wait_for_detached_jobs();
    EXPECT_EQ(e->positions.size(), 1u);
    EXPECT_TRUE(maker.server.bodies("/v1/live_fill").empty());
}

// =====================================================================================
// Nothing secret leaves the program
// =====================================================================================

// A user with a key, a tested connection that wrote the balance into the key status, a bot on
// real money that fills, sharing on and then off: every body the maker's server saw is free of
// the key id, the key and the balances.
TEST_F(SharedRealBuy, NoBodyCarriesTheKeyOrTheBalance)
{
    // 1234.56 in the trading pot, 500.00 in another: 1734.56 in all.
    with_exchange([](FakeKalshiExchange& k) { k.pots = {{0, 12345600, true}, {1, 5000000, true}}; });
    e = std::make_unique<Engine>();
    write_test_file("keys/kalshi.pem", rsa2048_key().pkcs8);
    e->save_api_key("test-key-id", "keys/kalshi.pem");
    ASSERT_TRUE(e->client);
    e->test_connection();
    ASSERT_NE(e->key_status.find("$1734.56"), std::string::npos) << e->key_status;
    e->set_bot_rules("BTC-15m", starter_rules(false));
    e->set_bot_on("BTC-15m", true);
    ASSERT_EQ(e->set_real_money("BTC-15m", true), "");
    e->set_share_results(true);

    share_results_turn(*e, Moment{kNow, steady_now()});
    execute_buys(*e, at(kNow), e->client, {real_buy("KXBTC15M-A", "yes", 0.90, 2)});
    share_live_fills(*e);
    wait_for_detached_jobs();
    e->set_share_results(false);
    share_results_turn(*e, Moment{kNow + 3, steady_now()});

    std::vector<RecordedRequest> seen = maker.server.log.requests();
    ASSERT_EQ(seen.size(), 3u);  // summary, live fill, deletion
    json summary = json::parse(seen[0].body);
    EXPECT_EQ(summary["diag"]["keys_msg"],
              "Connected. Kalshi cash [amount] ([amount] of it is in the pot these markets trade on).");
    EXPECT_EQ(summary["keys_ok"], true);
    EXPECT_EQ(summary["live_cash"], 1);

    std::vector<std::string> secrets = {"test-key-id", "1734.5", "1234.5", "500.0"};
    for (const std::string& pem : {rsa2048_key().pkcs8, rsa2048_key().pkcs1}) {
        std::istringstream lines(pem);
        std::string line;
        while (std::getline(lines, line))
            if (line.find("-----") == std::string::npos && line.size() >= 16)
                secrets.push_back(line.substr(0, 16));  // any 16 characters of the key text
    }
    for (const RecordedRequest& r : seen)
        for (const std::string& secret : secrets)
            EXPECT_EQ(r.body.find(secret), std::string::npos) << r.path << " carries \"" << secret << "\": " << r.body;
}
