/*
 * Tests load_state and save_state, which read and write data/bot_state.json and read the API key
 * config file. Each test writes a file or builds engine state, then calls them under engine.mutex,
 * the same way in every call here. Covered: the exact text form of the file and round trips. A
 * mistyped field cuts the read short, logs a line and keeps the damaged file as .bad, while bids
 * and orders are read apart and survive. Also covered: clamping of out-of-range numbers, how
 * non-finite doubles are written, the 2000-trade cap, retry of failed saves through engine.dirty,
 * and atomic replacement shown by killing a forked saver mid-save.
 */
#include "engine/state_file.h"

#include "common/files.h"
#include "engine/engine.h"
#include "tests/support/two_clocks.h"
#include "tests/support/temp_dir.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <limits>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Log text that load_state writes when the file can't be parsed or a field has the wrong type.
// Tests compare it with log lines after the time prefix is cut.
const char* const unreadable_line = "Saved settings couldn't be read - using starter rules.";

struct StateFileTest : ::testing::Test {
    TempDir dir;
    Engine engine;

    // The folder must exist before any write_file_atomic or save_state call.
    // AFailedSaveIsTriedAgainUntilItLands removes it on purpose.
    void SetUp() override { fs::create_directories("data"); }

    // Writes the text as the state file, then loads it with engine.mutex held.
    void load(const std::string& text)
    {
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", text));
        std::lock_guard<std::mutex> lock(engine.mutex);
        load_state(engine);
    }
    void save()
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        save_state(engine);
    }
    // Throws if the saved file is not valid JSON, so a torn or empty save fails the calling test.
    json saved() { return json::parse(read_file("data/bot_state.json")); }
    // Log lines without their "HH:MM:SS " prefix, newest first.
    std::vector<std::string> log_texts()
    {
        std::vector<std::string> out;
        for (const std::string& l : engine.log)
            out.push_back(l.size() > 9 ? l.substr(9) : l);
        return out;
    }
    // Throws rather than returning a reference, so a test that names an unknown bot fails loudly.
    const Bot& bot(const std::string& name)
    {
        for (const Bot& b : engine.bots)
            if (b.name == name)
                return b;
        throw std::runtime_error("no bot " + name);
    }
};

// Builds a winning trade whose ticker and ts both carry i, so the order of a saved or capped list
// can be checked through either field.
Trade make_trade(int i)
{
    Trade t;
    t.bot = "BTC-15m";
    t.ticker = "KXBTC15M-T" + std::to_string(i);
    t.side = "yes";
    t.result = "WIN";
    t.day = "2026-12-14";
    t.count = 2;
    t.price = 0.9;
    t.fee = 0.02;
    t.pnl = 0.18;
    t.ts = 1765000000 + i;
    return t;
}

}  // namespace

// Without a file, load_state logs nothing and leaves the constructed values: 100 paper cash, hours
// off with start 540 and end 1020, every bot off and on its preset.
TEST_F(StateFileTest, NoFileKeepsConstructedStateSilently)
{
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        load_state(engine);
    }
    EXPECT_EQ(engine.paper_cash, 100.0);
    EXPECT_FALSE(engine.share_results);
    EXPECT_EQ(engine.hours, (TradingHours{false, 540, 1020, false}));
    EXPECT_TRUE(engine.log.empty());
    for (const Bot& b : engine.bots) {
        EXPECT_FALSE(b.on);
        EXPECT_TRUE(b.use_preset);
    }
}

TEST_F(StateFileTest, ExactFileForm)
{
    engine.bots[0].entries["KXBTC15M-25DEC141215"] = 2;
    Position p;
    p.bot = "BTC-15m";
    p.ticker = "KXBTC15M-25DEC141215";
    p.side = "no";
    p.count = 3;
    p.price = 0.9;
    engine.positions.push_back(p);
    save();
    std::string text = read_file("data/bot_state.json");
    json j = json::parse(text);

    // One-space indent with keys in ascending order: the library's own form.
    EXPECT_EQ(text, j.dump(1));
    // BNB-15m sorts first among the bot names, so the bots object opens with it, and its empty
    // entries map is written as {}.
    EXPECT_NE(text.find("\n \"bots\": {\n  \"BNB-15m\": {\n   \"entries\": {}"), std::string::npos) << text.substr(0, 200);
    // Doubles keep a .0 even when whole, while integer fields such as max_per_window and entry
    // counts do not. The field's type therefore survives in the text.
    EXPECT_NE(text.find("\"paper_cash\": 100.0"), std::string::npos);
    EXPECT_NE(text.find("\"t0\": 2.0"), std::string::npos);
    EXPECT_NE(text.find("\"max_per_window\": 1,"), std::string::npos);
    EXPECT_NE(text.find("\"start\": 540,"), std::string::npos);
    EXPECT_NE(text.find("\"KXBTC15M-25DEC141215\": 2\n"), std::string::npos);

    std::vector<std::string> top;
    for (auto& [k, v] : j.items())
        top.push_back(k);
    // With no pending deletion, bids or orders, the top level holds exactly these seven keys.
    EXPECT_EQ(top, (std::vector<std::string>{"bots", "hours", "open", "paper_cash", "share_results", "share_rules", "trades"}));
    EXPECT_EQ(j["bots"].size(), 17u);
    // 16 rules keys, because Dev fields are left out.
    EXPECT_EQ(j["bots"]["BTC-15m"]["rules"].size(), 16u);
    EXPECT_EQ(j["open"][0].size(), 13u);
    // The temporary file used for the atomic write is gone after a successful save.
    EXPECT_FALSE(fs::exists("data/bot_state.json.tmp"));
}

TEST_F(StateFileTest, APendingDeletionOfTheSharedSummaryOutlastsAClose)
{
    engine.share_delete_pending = true;
    save();
    // The key is written only while the flag is true.
    EXPECT_EQ(saved()["share_delete_pending"], true);
    {
        Engine next;
        std::lock_guard<std::mutex> lock(next.mutex);
        load_state(next);
        EXPECT_TRUE(next.share_delete_pending);
    }
    // Once sent it leaves the file, whose keys are then those of every earlier version.
    engine.share_delete_pending = false;
    save();
    EXPECT_FALSE(saved().contains("share_delete_pending"));
    // A file without the key loads the flag as false.
    load(R"({"paper_cash": 12.5})");
    EXPECT_FALSE(engine.share_delete_pending);
}

// A mistyped share_delete_pending is logged as unreadable but stops nothing else. Unlike a
// mistyped paper_cash, the bots and trades in the same file still load.
TEST_F(StateFileTest, AMistypedPendingDeletionCostsNothingElse)
{
    load(R"({"paper_cash": 42.5, "share_delete_pending": "yes", "bots": {"BTC-15m": {"on": true}},
             "trades": [{"bot": "BTC-15m"}]})");
    EXPECT_FALSE(engine.share_delete_pending);
    EXPECT_EQ(engine.paper_cash, 42.5);
    EXPECT_TRUE(bot("BTC-15m").on);
    EXPECT_EQ(engine.trades.size(), 1u);
    std::vector<std::string> lines = log_texts();
    ASSERT_EQ(lines.size(), 2u);  // and where the damaged file was kept
    EXPECT_EQ(lines[1], unreadable_line);
}

TEST_F(StateFileTest, RoundTrip)
{
    engine.paper_cash = 87.25;
    engine.share_results = true;
    // A start after the end (1320 to 360) is kept as it is across the round trip.
    engine.hours = {true, 1320, 360, true};
    Bot& b = engine.bots[12];  // ETH-1h
    b.on = true;
    // A bot saved while live comes back on paper with was_live set. Its rules.r, a Dev field,
    // comes back false.
    b.live = true;
    b.use_preset = false;
    b.rules.lo = 0.8;
    b.rules.max_per_window = 3;
    b.rules.mom = true;
    b.rules.r = true;  // Dev field: never saved
    b.entries["KXETHD-25DEC1417"] = 1;
    Position p;
    p.bot = b.name;
    p.ticker = "KXETHD-25DEC1417-T3500";
    p.side = "yes";
    p.count = 4;
    p.price = 0.91;
    p.fee = 0.03;
    p.close_ts = 1765731600;
    p.opened = 1765730000.5;
    p.live = true;
    p.order_id = "ord-1";
    p.stop_seen = 1;
    p.stop_next = 2;
    p.stop_tries = 3;
    engine.positions.push_back(p);
    engine.trades.push_back(make_trade(1));
    save();

    Engine other;
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        load_state(other);
    }
    EXPECT_EQ(other.paper_cash, 87.25);
    EXPECT_TRUE(other.share_results);
    EXPECT_EQ(other.hours, engine.hours);
    const Bot& o = other.bots[12];
    EXPECT_TRUE(o.on);
    EXPECT_FALSE(o.live);
    EXPECT_TRUE(o.was_live);
    EXPECT_FALSE(o.use_preset);
    EXPECT_EQ(o.rules.lo, 0.8);
    EXPECT_EQ(o.rules.max_per_window, 3);
    EXPECT_TRUE(o.rules.mom);
    EXPECT_FALSE(o.rules.r);
    EXPECT_EQ(o.entries.at("KXETHD-25DEC1417"), 1u);
    ASSERT_EQ(other.positions.size(), 1u);
    const Position& q = other.positions[0];
    EXPECT_EQ(q.ticker, p.ticker);
    EXPECT_EQ(q.count, 4);
    EXPECT_EQ(q.opened, 1765730000.5);
    EXPECT_TRUE(q.live);
    EXPECT_EQ(q.order_id, "ord-1");
    EXPECT_EQ(q.stop_tries, 3);
    ASSERT_EQ(other.trades.size(), 1u);
    EXPECT_EQ(other.trades[0].ticker, "KXBTC15M-T1");
    EXPECT_EQ(other.trades[0].pnl, 0.18);
}

TEST_F(StateFileTest, RestingBidsAreKeptAcrossARestart)
{
    RestingBid paper;
    paper.bot = "BTC-15m";
    paper.ticker = "KXBTC15M-25DEC141215";
    paper.side = "yes";
    paper.price = 0.88;
    paper.count = 2;
    paper.close_ts = 1765731600;
    paper.placed_at = 1765731000.25;
    paper.cancel_at = 1765731060.25;
    // checked_at is a steady-clock value and is not written. On load it is rebuilt from the start
    // Moment.
    paper.checked_at = SteadyTime{55};
    RestingBid real = paper;
    real.bot = "ETH-1h";
    real.ticker = "KXETHD-25DEC1417-T3500";
    real.side = "no";
    real.price = 0.07;
    real.live = true;
    real.hourly = true;
    real.order_id = "5f1c2e7a-0000-4000-8000-000000000001";
    // unanswered is not written either, so it is back to 0 after loading.
    real.unanswered = 3;
    real.withdrawn = true;
    engine.resting_bids = {paper, real};
    save();

    json j = saved();
    ASSERT_EQ(j["bids"].size(), 2u);
    std::vector<std::string> keys;
    for (auto& [k, v] : j["bids"][1].items())
        keys.push_back(k);
    // Only the real bid's keys are listed. checked_at, unanswered and rest_end are absent, because
    // steady-clock values mean nothing after a restart.
    EXPECT_EQ(keys, (std::vector<std::string>{"bot", "cancel_at", "close_ts", "count", "hourly", "live", "order_id",
                                              "placed_at", "price", "side", "ticker", "withdrawn"}));
    EXPECT_NE(read_file("data/bot_state.json").find("\n \"bids\": [\n  {\n   \"bot\": \"BTC-15m\",\n"), std::string::npos);

    Engine other;
    // load_state takes the start Moment so the steady-clock fields of loaded bids and orders can
    // be set relative to it. Passing one here lets the test compare them exactly.
    const Moment start = moment_now();
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        load_state(other, start);
    }
    EXPECT_TRUE(other.log.empty());
    ASSERT_EQ(other.resting_bids.size(), 2u);
    const RestingBid& p = other.resting_bids[0];
    EXPECT_EQ(p.bot, "BTC-15m");
    EXPECT_EQ(p.ticker, paper.ticker);
    EXPECT_EQ(p.side, "yes");
    EXPECT_EQ(p.price, 0.88);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.close_ts, paper.close_ts);
    EXPECT_EQ(p.placed_at, 1765731000.25);
    EXPECT_EQ(p.cancel_at, 1765731060.25);
    EXPECT_FALSE(p.live);
    EXPECT_TRUE(p.order_id.empty());
    // Its rest ended long before the start (by the wall clock): looked at once more, at once.
    EXPECT_EQ(p.rest_end, start.steady);
    // checked_at lies at least bid_look_seconds before the start, so the first pass treats the bid
    // as due for a look.
    EXPECT_LE(p.checked_at, start.steady - bid_look_seconds);
    const RestingBid& r = other.resting_bids[1];
    EXPECT_TRUE(r.live);
    EXPECT_TRUE(r.hourly);
    EXPECT_EQ(r.side, "no");
    EXPECT_EQ(r.price, 0.07);
    EXPECT_EQ(r.order_id, real.order_id);
    EXPECT_EQ(r.unanswered, 0);
    EXPECT_TRUE(r.withdrawn);
    EXPECT_FALSE(p.withdrawn);

    // Once no bid rests, the file has its old form again.
    engine.resting_bids.clear();
    save();
    EXPECT_FALSE(saved().contains("bids"));
}

TEST_F(StateFileTest, DamagedSavedBidsAreSkippedAndTheRestLoads)
{
    json good = {{"bot", "BTC-15m"}, {"cancel_at", 1765731060.0}, {"close_ts", 1765731600.0}, {"count", 2},
                 {"hourly", false},  {"live", true},             {"order_id", "ord-1"},      {"placed_at", 1765731000.0},
                 {"price", 0.88},    {"side", "yes"},            {"ticker", "KXBTC15M-25DEC141215"}};
    // Copies good with one key replaced, so each bad case differs from a loadable bid in a single
    // field.
    auto with = [&](const char* key, json value) {
        json b = good;
        b[key] = value;
        return b;
    };
    // A paper bid with an empty order_id is valid. The same empty id on a live bid counts as
    // damage.
    json paper_without_id = with("live", false);
    paper_without_id["order_id"] = "";
    // A valid open position, used to show that rejecting bids leaves the rest of the file loading.
    json position = {{"bot", "BTC-15m"}, {"ticker", "KXBTC15M-T"}, {"side", "yes"}, {"count", 1}};
    // Each case gives the bids array, how many bids survive and the one expected log line. In
    // "each kind of damage" the good bid is the first of 12, so the line counts 11. A lone failure
    // such as "not a list" uses the singular form. A rest end exactly at the placing, or exactly
    // 86400 after it, is accepted. One second before the placing, or 86400.5 after it, is
    // rejected.
    const struct {
        const char* what;
        json bids;
        size_t kept;
        const char* line;  // empty: none
    } cases[] = {
        {"a good bid", json::array({good}), 1, ""},
        {"not a list", json::object(), 0, "A saved Dev rules bid couldn't be read - it is no longer watched."},
        {"each kind of damage",
         json::array({good, 5, with("count", "two"), with("side", "maybe"), with("count", 0), with("price", 1.5),
                      with("live", 1), with("order_id", ""), with("order_id", "../balance"), with("placed_at", 0),
                      with("bot", ""), with("ticker", nullptr)}),
         1, "11 saved Dev rules bids couldn't be read - they are no longer watched."},
        // Times no bid of the program can have: too large for the whole seconds of a request,
        // before 2020, or a rest end before the placing or more than a day after it.
        {"times out of range",
         json::array({good, with("placed_at", 1e19), with("placed_at", 1000.0), with("cancel_at", 1765730999.0),
                      with("cancel_at", 1765731000.0 + 86400.5), with("cancel_at", 1e300),
                      json{{"bot", "B"}, {"ticker", "T"}, {"side", "no"}, {"count", 1}, {"placed_at", 1e19}}}),
         1, "6 saved Dev rules bids couldn't be read - they are no longer watched."},
        {"a rest end at the placing or a day after it", json::array({with("cancel_at", 1765731000.0),
                                                                     with("cancel_at", 1765731000.0 + 86400)}),
         2, ""},
        {"a paper bid needs no order id", json::array({with("live", false), paper_without_id}), 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine.resting_bids.clear();
        engine.positions.clear();
        engine.log.clear();
        // paper_cash and a position are written alongside the bids, to show that bad bids cost
        // neither.
        load(json{{"bids", c.bids}, {"open", {position}}, {"paper_cash", 42.0}}.dump());
        EXPECT_EQ(engine.resting_bids.size(), c.kept);
        if (c.kept > 0) {
            EXPECT_EQ(engine.resting_bids[0].ticker, "KXBTC15M-25DEC141215");
        }
        EXPECT_EQ(engine.paper_cash, 42.0);
        EXPECT_EQ(engine.positions.size(), 1u);
        EXPECT_EQ(log_texts(), std::string(c.line).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.line});
    }

    // A failure elsewhere in the file does not cost the bids.
    engine.resting_bids.clear();
    engine.positions.clear();
    engine.log.clear();
    // An open list given as a string fails the main read, yet the bids, read apart, still load.
    // The unreadable line is the older of the two entries, so it comes last in the newest-first
    // log.
    load(json{{"bids", {good}}, {"open", "not a list"}}.dump());
    EXPECT_EQ(engine.resting_bids.size(), 1u);
    EXPECT_EQ(log_texts().back(), unreadable_line);
}

TEST_F(StateFileTest, HoursClampedOnLoad)
{
    // -5 is raised to 0 and 2000 is lowered to 1439. Clamping adds no log line, and the missing
    // fourth field keeps its default false.
    load(R"({"hours": {"on": true, "start": -5, "end": 2000}})");
    EXPECT_EQ(engine.hours, (TradingHours{true, 0, 1439, false}));
    EXPECT_TRUE(engine.log.empty());
}

TEST_F(StateFileTest, HoursThatIsNotAnObjectIsPassedOver)
{
    // Hours of the wrong kind are passed over without a log line and without stopping paper_cash
    // from loading.
    load(R"({"hours": 5, "paper_cash": 50})");
    EXPECT_EQ(engine.paper_cash, 50.0);
    EXPECT_EQ(engine.hours, TradingHours{});
    EXPECT_TRUE(engine.log.empty());
}

TEST_F(StateFileTest, WasLiveLoadsOnPaperWithOneLogLine)
{
    // A saved was_live turns the bot on but leaves it on paper. It also adds exactly one log line.
    load(R"({"bots": {"SOL-15m": {"on": true, "was_live": true}}})");
    const Bot& b = bot("SOL-15m");
    EXPECT_TRUE(b.on);
    EXPECT_FALSE(b.live);
    EXPECT_TRUE(b.was_live);
    EXPECT_EQ(log_texts(), std::vector<std::string>{
        "SOL-15m was on real money before the app closed - putting it back on once your API key is ready."});
}

TEST_F(StateFileTest, StopLossRepairOnlyForFifteenMinuteBots)
{
    // stop_loss_on is switched on only where the bot's name marks 15 minutes and the flag is
    // absent. BTC-1h keeps the flag off, and ETH-15m keeps its explicit false. The repair sets
    // dirty so the fixed rules get saved.
    load(R"({"bots": {
        "BTC-15m": {"rules": {"stop_loss_px": 0.6}},
        "BTC-1h": {"rules": {"stop_loss_px": 0.6}},
        "ETH-15m": {"rules": {"stop_loss_on": false}}
    }})");
    EXPECT_TRUE(bot("BTC-15m").rules.stop_loss_on);
    EXPECT_FALSE(bot("BTC-1h").rules.stop_loss_on);
    EXPECT_FALSE(bot("ETH-15m").rules.stop_loss_on);
    EXPECT_TRUE(engine.dirty);
}

TEST_F(StateFileTest, NoRepairNeededLeavesStateClean)
{
    // dirty stays false when nothing was repaired, so a plain load does not cause a save.
    load(R"({"bots": {"BTC-15m": {"rules": {"stop_loss_on": true}}, "BTC-1h": {}}})");
    EXPECT_FALSE(engine.dirty);
}

TEST_F(StateFileTest, RulesValuesAreRepairedOrTruncated)
{
    struct Case {
        const char* rules;
        double px;
        int max_per_window;
    };
    // A stop price of 0 gives the fallback's 0.7, the value the cases without stop_loss_px also
    // show. 1.5 is capped at 0.99. max_per_window 2.9 is truncated to 2, and true reads as 1.
    const Case cases[] = {
        {R"({"stop_loss_on": true, "stop_loss_px": 0})", 0.7, 1},
        {R"({"stop_loss_on": true, "stop_loss_px": 1.5})", 0.99, 1},
        {R"({"stop_loss_on": true, "max_per_window": 2.9})", 0.7, 2},
        {R"({"stop_loss_on": true, "max_per_window": true})", 0.7, 1},
    };
    for (const Case& c : cases) {
        // The second argument supplies the values for keys the JSON lacks.
        Rules r = rules_from_json(json::parse(c.rules), starter_rules(false));
        EXPECT_DOUBLE_EQ(r.stop_loss_px, c.px) << c.rules;
        EXPECT_EQ(r.max_per_window, c.max_per_window) << c.rules;
    }
}

TEST_F(StateFileTest, RulesFromJsonRejectsWrongTypes)
{
    // A quoted number, a number for a flag, a flag for the double stake, an array and a bare
    // number all throw. A flag for the integer max_per_window is accepted and reads as 1.
    for (const char* bad : {R"({"lo": "0.9"})", R"({"mom": 1})", R"({"stake": true})", R"([1])", "5"})
        EXPECT_THROW(rules_from_json(json::parse(bad), Rules{}), json::type_error) << bad;
}

TEST_F(StateFileTest, RulesJsonRoundTripKeepsDevFieldsOut)
{
    Rules r = starter_rules(true);
    r.zsize = true;
    r.pay_hi = 0.97;
    r.near3 = true;
    r.zt = 9;
    // zt is a Dev field: left out of the JSON, it reads back as 0 from the Rules{} fallback. t1 is
    // written, so it keeps the 20 from starter_rules(true).
    json j = rules_to_json(r);
    EXPECT_EQ(j.size(), 16u);
    EXPECT_FALSE(j.contains("zt"));
    Rules back = rules_from_json(j, Rules{});
    EXPECT_TRUE(back.zsize);
    EXPECT_EQ(back.pay_hi, 0.97);
    EXPECT_TRUE(back.near3);
    EXPECT_EQ(back.t1, 20.0);
    EXPECT_EQ(back.zt, 0.0);
}

TEST_F(StateFileTest, MistypedPaperCashLoadsNothing)
{
    // A mistyped paper_cash aborts the whole main read. The hours, the bots and the trades are
    // left at their constructed values.
    load(R"({"paper_cash": "55", "share_results": true, "hours": {"on": true},
             "bots": {"BTC-15m": {"on": true}}, "trades": [{"bot": "BTC-15m"}]})");
    EXPECT_EQ(engine.paper_cash, 100.0);
    EXPECT_FALSE(engine.share_results);
    EXPECT_FALSE(engine.hours.on);
    EXPECT_FALSE(bot("BTC-15m").on);
    EXPECT_TRUE(engine.trades.empty());
    std::vector<std::string> lines = log_texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], unreadable_line);
}

TEST_F(StateFileTest, MistypedThirdBotGivesPartialRead)
{
    // SOL-15m is applied only in part: on, was_live and rules load, while use_preset and entries
    // do not. XRP-15m, the open positions and the trades are not applied at all, though BTC-15m
    // and ETH-15m are.
    load(R"({"paper_cash": 42.5, "bots": {
        "BTC-15m": {"on": true},
        "ETH-15m": {"on": true, "use_preset": false},
        "SOL-15m": {"on": true, "was_live": true, "rules": {"lo": 0.5}, "use_preset": "yes", "entries": {"X": 1}},
        "XRP-15m": {"on": true}
    }, "open": [{"bot": "BTC-15m"}], "trades": [{"bot": "BTC-15m"}]})");
    EXPECT_EQ(engine.paper_cash, 42.5);
    EXPECT_TRUE(bot("BTC-15m").on);
    EXPECT_FALSE(bot("ETH-15m").use_preset);
    const Bot& sol = bot("SOL-15m");
    EXPECT_TRUE(sol.on);
    EXPECT_TRUE(sol.was_live);
    EXPECT_EQ(sol.rules.lo, 0.5);
    EXPECT_TRUE(sol.use_preset);
    EXPECT_TRUE(sol.entries.empty());
    EXPECT_FALSE(bot("XRP-15m").on);
    EXPECT_TRUE(engine.positions.empty());
    EXPECT_TRUE(engine.trades.empty());
    std::vector<std::string> lines = log_texts();
    ASSERT_EQ(lines.size(), 3u);  // newest first: kept copy, unreadable, SOL was live
    EXPECT_EQ(lines[1], unreadable_line);
    EXPECT_EQ(lines[2].rfind("SOL-15m was on real money", 0), 0u);
}

TEST_F(StateFileTest, BadElementsAndShapes)
{
    struct Case {
        const char* text;
        size_t positions;
    };
    const Case cases[] = {
        {R"({"open": [{"bot": "A"}, 7]})", 1},          // second element not an object
        {R"({"open": {"bot": "A"}})", 0},               // not an array
        {R"({"open": [{"count": "3"}]})", 0},           // integer member as text
        {"[1, 2]", 0},                                   // top level not an object
        {"{\"paper_cash\": 5, // comment\n}", 0},        // comments are not JSON
        {"", 0},                                          // empty file
        {R"({"bots": {"BTC-15m": {"entries": {"K": "x"}}}})", 0},
    };
    // Every case yields exactly two log lines, the kept-copy line and then the unreadable line. A
    // position read before a bad element is kept, as the first case shows.
    for (const Case& c : cases) {
        Engine e;
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", c.text));
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            load_state(e);
        }
        EXPECT_EQ(e.positions.size(), c.positions) << c.text;
        ASSERT_EQ(e.log.size(), 2u) << c.text;
        EXPECT_EQ(e.log[1].substr(9), unreadable_line) << c.text;
    }
}

TEST_F(StateFileTest, UnreadableFileIsKeptBeforeAnySave)
{
    const std::string damaged = R"({"paper_cash": 12.5, "open": [{"bot": "BTC-15m", "count": 2}, {"count": "x"}]})";
    // An older .bad file is overwritten by the new damaged text.
    ASSERT_TRUE(write_file_atomic("data/bot_state.json.bad", "older damage"));
    load(damaged);
    EXPECT_EQ(read_file("data/bot_state.json.bad"), damaged);
    EXPECT_EQ(log_texts()[0], "The unreadable settings file was kept as data/bot_state.json.bad.");
    // A later save rewrites only bot_state.json, so the kept copy stays as loaded. What was read
    // before the damage (paper_cash 12.5) is what gets saved.
    save();
    EXPECT_EQ(read_file("data/bot_state.json.bad"), damaged);
    EXPECT_EQ(saved()["paper_cash"], 12.5);
}

TEST_F(StateFileTest, EntriesReadAsCounts)
{
    // Entry counts truncate (2.7 to 2), and true reads as 1, like the other whole-number fields.
    load(R"({"bots": {"BTC-1h": {"entries": {"KXBTCD-25DEC1417": 2.7, "KXBTCD-25DEC1418": true}}}})");
    const Bot& b = bot("BTC-1h");
    EXPECT_EQ(b.entries.at("KXBTCD-25DEC1417"), 2u);
    EXPECT_EQ(b.entries.at("KXBTCD-25DEC1418"), 1u);
}

TEST_F(StateFileTest, HostileWholeNumbersAreClampedAndTheRestLoads)
{
    // Counts outside their type's range are clamped into it, never converted to garbage,
    // and the file goes on loading: the open position after them is read.
    const uint32_t max_u = UINT32_MAX;
    const int32_t max_i = INT32_MAX, min_i = INT32_MIN;
    struct Case {
        const char* value;
        uint32_t entry;   // as a count of "entries"
        int32_t whole;    // as "max_per_window", "count" and "stop_tries"
    } cases[] = {
        {"1e300", max_u, max_i},
        {"-1e300", 0, min_i},
        {"4294967296", max_u, max_i},
        {"4294967295", max_u, max_i},
        {"4294967294.9", 4294967294u, max_i},
        {"18446744073709551615", max_u, max_i},
        {"-9223372036854775808", 0, min_i},
        {"-3", 0, -3},
        {"2147483648", 2147483648u, max_i},
        {"-2147483649", 0, min_i},
        {"2.7", 2, 2},
        {"true", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Engine e;
        std::string v = c.value;
        // The same text goes into an entry count, max_per_window, and one position's count and
        // stop_tries. It is followed by a second position whose ticker shows that loading went on.
        std::string text = R"({"bots": {"BTC-1h": {"entries": {"W": )" + v + R"(}, "rules": {"max_per_window": )" + v +
                           R"(}}}, "open": [{"bot": "BTC-1h", "count": )" + v + R"(, "stop_tries": )" + v +
                           R"(}, {"bot": "BTC-1h", "ticker": "after"}]})";
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", text));
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            load_state(e);
        }
        // Clamping never adds a log line.
        EXPECT_TRUE(e.log.empty()) << e.log.front();
        const Bot* b = nullptr;
        for (const Bot& x : e.bots)
            if (x.name == "BTC-1h")
                b = &x;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->entries.at("W"), c.entry);
        EXPECT_EQ(b->rules.max_per_window, c.whole);
        ASSERT_EQ(e.positions.size(), 2u);
        EXPECT_EQ(e.positions[0].count, c.whole);
        EXPECT_EQ(e.positions[0].stop_tries, c.whole);
        EXPECT_EQ(e.positions[1].ticker, "after");
    }
}

TEST_F(StateFileTest, EveryExtremeValueTheRecordsCanHoldIsSavedAndLoadedWhole)
{
    // The JSON library would write NaN and the infinities as null, which the loader refuses,
    // dropping every trade and position. They are written as 0 and the largest double of
    // their sign; every finite value comes back bit for bit.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double held;
        double loaded;
    } cases[] = {
        {DBL_MAX, DBL_MAX},
        {-DBL_MAX, -DBL_MAX},
        {DBL_MIN, DBL_MIN},
        {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::denorm_min()},
        {-0.0, -0.0},
        {1e-300, 1e-300},
        {0.1 + 0.2, 0.1 + 0.2},
        {inf, DBL_MAX},
        {-inf, -DBL_MAX},
        {std::nan(""), 0},
    };
    engine.paper_cash = inf;
    Bot& b = engine.bots[0];
    b.entries["zero"] = 0;
    b.entries["most"] = UINT32_MAX;
    b.rules.max_per_window = INT32_MIN;
    b.rules.stake = inf;
    b.rules.lo = std::nan("");
    b.rules.daily_loss = -DBL_MAX;
    b.rules.stop_loss_px = 0.99;  // the most a stop price reads back as
    engine.hours = {true, 0, 1439, true};
    int n = 0;
    for (const Case& c : cases) {
        Position p;
        p.bot = b.name;
        p.ticker = "P" + std::to_string(n);
        // count and stop_tries alternate between the ends of the int32 range, so both ends are
        // saved and read back in each field.
        p.count = n % 2 ? INT32_MAX : INT32_MIN;
        p.stop_tries = n % 2 ? INT32_MIN : INT32_MAX;
        // Every double field of the position, and of the trade below, holds the case's value.
        p.price = p.fee = p.close_ts = p.opened = p.stop_seen = p.stop_next = c.held;
        engine.positions.push_back(p);
        Trade t;
        t.bot = b.name;
        t.ticker = "T" + std::to_string(n);
        t.count = p.count;
        t.price = t.fee = t.pnl = t.ts = c.held;
        engine.trades.push_back(t);
        n++;
    }
    save();

    Engine other;
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        load_state(other);
    }
    EXPECT_TRUE(other.log.empty()) << other.log.front();
    EXPECT_EQ(other.paper_cash, DBL_MAX);
    const Bot& o = other.bots[0];
    EXPECT_EQ(o.entries.at("zero"), 0u);
    EXPECT_EQ(o.entries.at("most"), UINT32_MAX);
    EXPECT_EQ(o.rules.max_per_window, INT32_MIN);
    EXPECT_EQ(o.rules.stake, DBL_MAX);
    EXPECT_EQ(o.rules.lo, 0.0);
    EXPECT_EQ(o.rules.daily_loss, -DBL_MAX);
    EXPECT_EQ(o.rules.stop_loss_px, 0.99);
    EXPECT_EQ(other.hours, engine.hours);
    ASSERT_EQ(other.positions.size(), std::size(cases));
    ASSERT_EQ(other.trades.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const double want = cases[i].loaded;
        const Position& p = other.positions[i];
        SCOPED_TRACE(p.ticker);
        EXPECT_EQ(p.count, engine.positions[i].count);
        EXPECT_EQ(p.stop_tries, engine.positions[i].stop_tries);
        for (double got : {p.price, p.fee, p.close_ts, p.opened, p.stop_seen, p.stop_next}) {
            EXPECT_EQ(got, want);
            // The signbit check tells -0.0 from 0.0, which compare equal under ==.
            EXPECT_EQ(std::signbit(got), std::signbit(want));
        }
        const Trade& t = other.trades[i];
        EXPECT_EQ(t.count, engine.trades[i].count);
        for (double got : {t.price, t.fee, t.pnl, t.ts})
            EXPECT_EQ(got, want);
    }
}

TEST_F(StateFileTest, TradesCappedAtTwoThousandInFileOnly)
{
    for (int i = 0; i < 2500; i++)
        engine.trades.push_back(make_trade(i));
    save();
    json j = saved();
    ASSERT_EQ(j["trades"].size(), 2000u);
    // Of 2500 trades the file keeps the last 2000, indices 500 through 2499. The engine still
    // holds all of them.
    EXPECT_EQ(j["trades"][0]["ticker"], "KXBTC15M-T500");
    EXPECT_EQ(j["trades"][1999]["ticker"], "KXBTC15M-T2499");
    EXPECT_EQ(engine.trades.size(), 2500u);

    // A hand-made file with 2500 trades loads them all; the next save writes the newest 2000.
    json hand = json::object();
    hand["trades"] = json::array();
    for (int i = 0; i < 2500; i++)
        hand["trades"].push_back({{"ticker", "T" + std::to_string(i)}});
    Engine other;
    ASSERT_TRUE(write_file_atomic("data/bot_state.json", hand.dump()));
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        load_state(other);
        // The cap applies only when writing: loading accepts all 2500.
        EXPECT_EQ(other.trades.size(), 2500u);
        save_state(other);
    }
    // The next save drops T0 to T499.
    EXPECT_EQ(saved()["trades"][0]["ticker"], "T500");
}

TEST_F(StateFileTest, UnknownBotsDisappearAtNextSave)
{
    // Names outside the 17 known bots are ignored on load, so they are absent from the next save.
    load(R"({"bots": {"LTC-15m": {"on": true}, "BTC-15m": {"on": true}}})");
    EXPECT_TRUE(bot("BTC-15m").on);
    save();
    json j = saved();
    EXPECT_FALSE(j["bots"].contains("LTC-15m"));
    EXPECT_EQ(j["bots"].size(), 17u);
}

// A save that cannot reach the disk keeps the state marked: the next pass saves it once the
// folder is back, instead of the change waiting for another one.
TEST_F(StateFileTest, AFailedSaveIsTriedAgainUntilItLands)
{
    fs::remove_all("data");
    engine.paper_cash = 42.5;
    engine.dirty = true;
    save();
    // Two failing saves give one log line: the message is not repeated on each pass.
    save();
    EXPECT_TRUE(engine.dirty);
    EXPECT_FALSE(fs::exists("data"));
    EXPECT_EQ(log_texts(), std::vector<std::string>{"Couldn't save data/bot_state.json - trying again each pass."});

    fs::create_directories("data");
    save();
    EXPECT_FALSE(engine.dirty);
    EXPECT_EQ(saved()["paper_cash"], 42.5);
    // The first success after a failure logs once. A further good save adds nothing, so the count
    // stays at 2.
    EXPECT_EQ(log_texts().front(), "Saved data/bot_state.json again.");
    save();
    EXPECT_EQ(log_texts().size(), 2u);
}

TEST_F(StateFileTest, KeyConfigIsRead)
{
    fs::create_directories("config");
    // api_key_id is kept exactly, trailing space included.
    ASSERT_TRUE(write_file_atomic("config/kalshi.json", R"({"api_key_id": "abc ", "private_key_path": "/k.pem"})"));
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        load_state(engine);
    }
    EXPECT_EQ(engine.api_key_id, "abc ");
    EXPECT_EQ(engine.private_key_path, "/k.pem");

    Engine other;
    // A mistyped private_key_path leaves that field empty, while api_key_id still loads and
    // nothing is logged.
    ASSERT_TRUE(write_file_atomic("config/kalshi.json", R"({"api_key_id": "kept", "private_key_path": 5})"));
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        load_state(other);
    }
    EXPECT_EQ(other.api_key_id, "kept");
    EXPECT_EQ(other.private_key_path, "");
    EXPECT_TRUE(other.log.empty());
}

// A save killed at any moment leaves the previous file whole and loadable.
TEST_F(StateFileTest, KilledSaveLeavesPreviousFileWhole)
{
    // Two thousand trades make each save a large file, which widens the span a kill can fall
    // inside.
    for (int i = 0; i < 2000; i++)
        engine.trades.push_back(make_trade(i));
    save();

    for (int round = 0; round < 20; round++) {
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        // The child saves in a loop and sends one byte through the pipe after each finished save.
        // The parent waits for the first byte, sleeps round × 700 µs (0 to 13.3 ms over 20 rounds)
        // and then kills the child.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(done[0]);
            // Each save writes a different paper cash, so a torn file would show.
            for (int n = 0;; n++) {
                engine.paper_cash = 1000 + n;
                save_state(engine);
                if (write(done[1], "s", 1) != 1)
                    _exit(1);
            }
        }
        close(done[1]);
        char c;
        ASSERT_EQ(read(done[0], &c, 1), 1);  // one save has completed
        usleep(round * 700);                 // then kill somewhere inside a later one
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(done[0]);

        json j;
        ASSERT_NO_THROW(j = json::parse(read_file("data/bot_state.json"))) << "round " << round;
        // At least one child save finished before the kill, so the file must hold a child's value
        // of 1000 or more, never the parent's 100.
        EXPECT_GE(j["paper_cash"].get<double>(), 1000.0);
        EXPECT_EQ(j["trades"].size(), 2000u);
        Engine check;
        std::lock_guard<std::mutex> lock(check.mutex);
        load_state(check);
        // An empty log means the file loaded without damage, so no kept copy was made.
        EXPECT_TRUE(check.log.empty()) << "round " << round;
    }
}

// A full disk while saving keeps the previous file.
TEST_F(StateFileTest, FailedWriteKeepsPreviousFile)
{
    engine.paper_cash = 77.0;
    save();
    const std::string before = read_file("data/bot_state.json");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // process, so save_state sees the failure.
        signal(SIGXFSZ, SIG_IGN);
        // The 512-byte file size limit is smaller than a saved state file, so writing the
        // temporary file fails part way.
        struct rlimit lim{512, 512};
        setrlimit(RLIMIT_FSIZE, &lim);
        engine.paper_cash = 1.0;
        save_state(engine);
        _exit(engine.dirty ? 0 : 1);  // still marked, so the next pass tries again
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The old file is untouched, and the partial temporary file is removed.
    EXPECT_EQ(read_file("data/bot_state.json"), before);
    EXPECT_FALSE(fs::exists("data/bot_state.json.tmp"));
}

TEST_F(StateFileTest, RealOrdersAwaitingTheExchangeAreKeptAcrossARestart)
{
    PendingOrder sale;
    sale.bot = "BTC-15m";
    sale.kind = "sale";
    sale.ticker = "KXBTC15M-25DEC141215";
    sale.side = "no";
    sale.count = 3;
    sale.price = 0.64;
    sale.client_order_id = "vlts-1765731000250-2";
    sale.sent_at = 1765731000.25;
    sale.sent_at_exchange = 1765730880.25;  // the machine's clock ran 2 minutes fast
    sale.close_ts = 1765731600;
    sale.opened = 1765730400.5;
    sale.px = 0.7;
    sale.stop_tries = 1;
    sale.checked_at = SteadyTime{40};
    // checked_at and unanswered are not written. On load they start over from the start Moment.
    sale.unanswered = 4;
    PendingOrder buy;
    buy.bot = "ETH-1h";
    buy.kind = "buy";
    buy.ticker = "KXETHD-25DEC1417-T3500";
    buy.side = "yes";
    buy.count = 2;
    buy.price = 0.93;
    buy.client_order_id = "vlt-1765731000250-250";
    buy.sent_at = 1765731000.25;
    buy.ask = 0.91;
    buy.close_ts = 1765735200;
    buy.hourly = true;
    engine.pending_orders = {sale, buy};
    save();

    json j = saved();
    ASSERT_EQ(j["orders"].size(), 2u);
    std::vector<std::string> keys;
    for (auto& [k, v] : j["orders"][0].items())
        keys.push_back(k);
    // Every order is written with the same 16 keys. The sale carries ask and rest_s though it set
    // neither, while checked_at, unanswered and sent_steady are never written.
    EXPECT_EQ(keys, (std::vector<std::string>{"ask", "bot", "client_order_id", "close_ts", "count", "hourly", "kind",
                                              "opened", "price", "px", "rest_s", "sent_at", "sent_at_exchange",
                                              "side", "stop_tries", "ticker"}));

    Engine other;
    const Moment start = moment_now();
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        load_state(other, start);
    }
    EXPECT_TRUE(other.log.empty());
    ASSERT_EQ(other.pending_orders.size(), 2u);
    const PendingOrder& s = other.pending_orders[0];
    EXPECT_EQ(s.kind, "sale");
    EXPECT_EQ(s.bot, sale.bot);
    EXPECT_EQ(s.ticker, sale.ticker);
    EXPECT_EQ(s.side, "no");
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.price, 0.64);
    EXPECT_EQ(s.client_order_id, sale.client_order_id);
    EXPECT_EQ(s.sent_at, sale.sent_at);
    EXPECT_EQ(s.sent_at_exchange, sale.sent_at_exchange);
    EXPECT_EQ(s.opened, sale.opened);
    EXPECT_EQ(s.px, 0.7);
    EXPECT_EQ(s.stop_tries, 1);
    // Looked up on the first pass after the start; what counts from its send starts then.
    EXPECT_EQ(s.checked_at, SteadyTime{});
    EXPECT_EQ(s.sent_steady, start.steady);
    EXPECT_EQ(s.unanswered, 0);
    const PendingOrder& b = other.pending_orders[1];
    EXPECT_EQ(b.kind, "buy");
    EXPECT_EQ(b.ask, 0.91);
    EXPECT_EQ(b.sent_at_exchange, 0);  // not known: looked up with the offset of the look-up
    EXPECT_EQ(b.close_ts, buy.close_ts);
    EXPECT_TRUE(b.hourly);

    // Once none awaits the exchange, the file has its old form again.
    engine.pending_orders.clear();
    save();
    EXPECT_FALSE(saved().contains("orders"));
}

TEST_F(StateFileTest, DamagedSavedOrdersAreSkippedWithALineThatSendsTheUserToTheExchange)
{
    json good = {{"ask", 0.9},       {"bot", "BTC-15m"},  {"client_order_id", "vlt-1765731000250-250"},
                 {"close_ts", 1765731600.0}, {"count", 2}, {"hourly", false}, {"kind", "buy"},
                 {"opened", 0},      {"price", 0.92},     {"px", 0},          {"rest_s", 0},
                 {"sent_at", 1765731000.25}, {"side", "yes"}, {"stop_tries", 0}, {"ticker", "KXBTC15M-25DEC141215"}};
    // Copies good with one key replaced, so each bad case differs from a loadable order in a
    // single field.
    auto with = [&](const char* key, json value) {
        json o = good;
        o[key] = value;
        return o;
    };
    // In "each kind of damage", 17 of the 18 elements are rejected. stop_tries accepts 0 to 3
    // only, and sent_at_exchange may fall before sent_at. A non-list, here a string, gives the
    // singular line.
    const struct {
        const char* what;
        json orders;
        size_t kept;
        const char* line;  // empty: none
    } cases[] = {
        {"a good order", json::array({good}), 1, ""},
        {"not a list", "orders", 0,
         "A saved real order that awaited Kalshi's word couldn't be read - check your orders on Kalshi."},
        {"each kind of damage",
         json::array({good, 7, with("kind", "swap"), with("side", "up"), with("count", 0), with("price", 1.5),
                      with("client_order_id", ""), with("bot", ""), with("ticker", 5), with("sent_at", 1e19),
                      with("sent_at", 0), with("rest_s", 1e9), with("hourly", "yes"), with("sent_at_exchange", 1e19),
                      with("sent_at_exchange", "soon"), with("stop_tries", 2147483647), with("stop_tries", 4),
                      with("stop_tries", -1)}),
         1, "17 saved real orders that awaited Kalshi's word couldn't be read - check your orders on Kalshi."},
        // A record from before the exchange's time was kept, or with the most tries a sale can
        // have made, is no damage.
        {"the least and the most", json::array({good, with("sent_at_exchange", 1765730880.25), with("stop_tries", 3)}),
         3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine.pending_orders.clear();
        engine.log.clear();
        // paper_cash is written alongside, to show that bad orders do not stop the main read.
        load(json{{"orders", c.orders}, {"paper_cash", 42.0}}.dump());
        EXPECT_EQ(engine.pending_orders.size(), c.kept);
        EXPECT_EQ(engine.paper_cash, 42.0);
        EXPECT_EQ(log_texts(), std::string(c.line).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.line});
    }

    // A failure elsewhere in the file does not cost the orders.
    engine.pending_orders.clear();
    engine.log.clear();
    // Orders too are read apart from the main read, so a bad open list still leaves the order
    // loaded.
    load(json{{"orders", {good}}, {"open", "not a list"}}.dump());
    EXPECT_EQ(engine.pending_orders.size(), 1u);
    EXPECT_EQ(log_texts().back(), unreadable_line);
}
