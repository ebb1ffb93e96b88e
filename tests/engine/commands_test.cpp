/*
 * Checks the engine's user commands against the state they leave behind: bot flags, rules, trading
 * hours, sharing choices, paper cash, the log and the saved file data/bot_state.json. Each test
 * builds a fresh Engine inside a TempDir and reads the log and the saved file back through the
 * fixture's helpers. The log helpers take the engine's mutex. Some commands save and log at once,
 * while others only mark the engine dirty. The tests tell these apart by whether the saved file
 * exists and by how many log lines appeared.
 */
#include "common/files.h"
#include "engine/engine.h"
#include "engine/state_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct CommandsTest : ::testing::Test {
    TempDir dir;
    Engine engine;

    // The state file is written under the relative path data/, so the directory is made before any
    // command runs; after that, saved_file returning false means no command wrote the file.
    void SetUp() override { fs::create_directories("data"); }

    bool saved_file() { return fs::exists("data/bot_state.json"); }
    json saved() { return json::parse(read_file("data/bot_state.json")); }
    std::string newest_log()
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // New lines go to the front of the log, so front() is the newest; an empty log yields "".
        return engine.log.empty() ? "" : engine.log.front();
    }
    std::string newest_log_text()
    {
        std::string l = newest_log();
        // Timed lines carry a 9-character prefix before their text; a line of 9 characters or
        // fewer is returned whole.
        return l.size() > 9 ? l.substr(9) : l;
    }
    size_t log_size()
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.log.size();
    }
    Bot& bot(const std::string& name)
    {
        for (Bot& b : engine.bots)
            if (b.name == name)
                return b;
        // Throwing on an unknown name makes a misspelt bot fail the test instead of handing back a
        // bad reference.
        throw std::runtime_error("no bot " + name);
    }
};

}  // namespace

TEST_F(CommandsTest, RealMoneyNeedsAKey)
{
    // Without a loaded key the refusal leaves the bot off and not live, writes no file and logs
    // nothing.
    EXPECT_EQ(engine.set_real_money("BTC-15m", true), "Add your Kalshi API key in Settings first.");
    EXPECT_FALSE(bot("BTC-15m").on);
    EXPECT_FALSE(bot("BTC-15m").live);
    EXPECT_FALSE(saved_file());
    EXPECT_EQ(log_size(), 0u);
}

TEST_F(CommandsTest, RealMoneyWithAKeyTurnsTheBotOnAndLive)
{
    fs::create_directories("config");
    write_test_file("keys/k.pem", rsa2048_key().pkcs8);
    ASSERT_EQ(engine.save_api_key("id", "keys/k.pem"), "Key loaded - press Test connection to check it with Kalshi.");
    EXPECT_EQ(engine.set_real_money("BTC-15m", true), "");
    EXPECT_TRUE(bot("BTC-15m").on);
    EXPECT_TRUE(bot("BTC-15m").live);
    // In memory was_live stays false, yet the saved file records was_live true for the bot.
    EXPECT_FALSE(bot("BTC-15m").was_live);
    EXPECT_EQ(newest_log_text(), "BTC-15m real money ON.");
    EXPECT_TRUE(saved()["bots"]["BTC-15m"]["was_live"].get<bool>());
    EXPECT_TRUE(saved()["bots"]["BTC-15m"]["on"].get<bool>());

    EXPECT_EQ(engine.set_real_money("BTC-15m", false), "");
    EXPECT_TRUE(bot("BTC-15m").on);
    EXPECT_FALSE(bot("BTC-15m").live);
    EXPECT_EQ(newest_log_text(), "BTC-15m real money OFF.");
}

TEST_F(CommandsTest, RealMoneyUnknownBot)
{
    EXPECT_EQ(engine.set_real_money("LTC-15m", true), "Unknown bot.");
    EXPECT_EQ(engine.set_real_money("btc-15m", false), "Unknown bot.");  // names compare byte for byte
    EXPECT_FALSE(saved_file());
}

TEST_F(CommandsTest, RealMoneyOffKeepsBotOnPaper)
{
    Bot& b = bot("BTC-15m");
    b.on = true;
    b.live = true;
    b.was_live = true;
    EXPECT_EQ(engine.set_real_money("BTC-15m", false), "");
    EXPECT_TRUE(b.on);
    EXPECT_FALSE(b.live);
    // Turning real money off clears was_live in memory and in the file, but leaves the bot on.
    EXPECT_FALSE(b.was_live);
    EXPECT_EQ(newest_log_text(), "BTC-15m real money OFF.");
    EXPECT_FALSE(saved()["bots"]["BTC-15m"]["was_live"].get<bool>());
}

TEST_F(CommandsTest, BotOnAndOff)
{
    engine.set_bot_on("ETH-1h", true);
    EXPECT_TRUE(bot("ETH-1h").on);
    EXPECT_EQ(newest_log_text(), "ETH-1h on (paper).");
    EXPECT_TRUE(saved()["bots"]["ETH-1h"]["on"].get<bool>());

    Bot& b = bot("ETH-1h");
    b.live = true;
    b.was_live = true;
    engine.set_bot_on("ETH-1h", false);
    EXPECT_FALSE(b.on);
    EXPECT_FALSE(b.live);
    EXPECT_FALSE(b.was_live);
    EXPECT_EQ(newest_log_text(), "ETH-1h off.");
    EXPECT_FALSE(saved()["bots"]["ETH-1h"]["was_live"].get<bool>());
}

TEST_F(CommandsTest, BotOnUnknownNameStillSaves)
{
    engine.set_bot_on("nobody", true);
    EXPECT_TRUE(saved_file());
    // An unknown name still writes the file, though it adds no log line.
    EXPECT_EQ(log_size(), 0u);
}

TEST_F(CommandsTest, RulesAndPresetMarkDirtyOnly)
{
    Rules r = starter_rules(false);
    r.stake = 7.5;
    r.zt = 3;  // Dev fields are stored as passed
    engine.set_bot_rules("XRP-15m", r);
    EXPECT_EQ(bot("XRP-15m").rules.stake, 7.5);
    EXPECT_EQ(bot("XRP-15m").rules.zt, 3.0);
    EXPECT_TRUE(engine.dirty);
    engine.dirty = false;
    engine.set_use_preset("XRP-15m", false);
    EXPECT_FALSE(bot("XRP-15m").use_preset);
    EXPECT_TRUE(engine.dirty);
    engine.dirty = false;
    // Even rules for an unknown bot mark the engine dirty; none of these calls writes the file or
    // logs.
    engine.set_bot_rules("nobody", r);
    EXPECT_TRUE(engine.dirty);
    EXPECT_FALSE(saved_file());
    EXPECT_EQ(log_size(), 0u);
}

TEST_F(CommandsTest, TradingHoursClampedAndLoggedOnce)
{
    engine.set_trading_hours({true, 2000, -5, false});
    // Minutes are clamped into 0..1439, so 2000 becomes 1439 and -5 becomes 0, and the logged text
    // shows the clamped times.
    EXPECT_EQ(engine.hours, (TradingHours{true, 1439, 0, false}));
    EXPECT_TRUE(engine.dirty);
    EXPECT_EQ(newest_log_text(),
              "Trading hours set: bots only place new bets 11:59 PM - 12:00 AM (this computer's time). Open bets are held to the end.");
    engine.dirty = false;
    // Setting the same hours again changes nothing: the engine is not marked dirty and no second
    // line is logged.
    engine.set_trading_hours({true, 1439, 0, false});
    EXPECT_FALSE(engine.dirty);
    EXPECT_EQ(log_size(), 1u);

    engine.set_trading_hours({false, 1439, 0, false});
    EXPECT_EQ(newest_log_text(), "Trading hours off: bots can bet any time.");
    EXPECT_FALSE(saved_file());
}

TEST_F(CommandsTest, ShareResults)
{
    engine.next_share_time = SteadyTime{500};
    // The second identical call logs nothing more; turning results on also turns rules on and
    // resets next_share_time from 500 to its default.
    engine.set_share_results(true);
    engine.set_share_results(true);
    EXPECT_TRUE(engine.share_results);
    EXPECT_TRUE(engine.share_rules);
    EXPECT_EQ(engine.next_share_time, SteadyTime{});
    EXPECT_FALSE(engine.share_delete_pending);
    EXPECT_TRUE(engine.dirty);
    ASSERT_EQ(log_size(), 1u);
    EXPECT_EQ(newest_log(), "Sharing your results summary (wins, losses, profit and rules per bot) - thank you.");

    engine.set_share_results(false);
    EXPECT_FALSE(engine.share_results);
    EXPECT_FALSE(engine.share_rules);
    EXPECT_TRUE(engine.share_delete_pending);
    // Turning results off clears both flags and sets share_delete_pending.
    EXPECT_EQ(newest_log(), "Stopped sharing results; your summary is being deleted from the server.");
}

TEST_F(CommandsTest, ShareRules)
{
    engine.next_share_time = SteadyTime{500};
    engine.set_share_rules(true);
    EXPECT_TRUE(engine.share_rules);
    EXPECT_FALSE(engine.share_results);  // independent of results sharing
    EXPECT_EQ(engine.next_share_time, SteadyTime{});
    EXPECT_EQ(newest_log(), "Thanks - your summary now includes each bot's rules, so support can help you (never Dev rules, keys or balance).");
    engine.set_share_rules(true);
    EXPECT_EQ(log_size(), 1u);
    engine.set_share_rules(false);
    EXPECT_EQ(newest_log(), "Your summary leaves your bots' rules out from now on.");
}

TEST_F(CommandsTest, UntimedLinesAreTrimmedByTheNextTimedLine)
{
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // These 200 untimed lines fill the log up to its trim point.
        for (int i = 0; i < 200; i++)
            engine.log.push_back("old");
    }
    engine.set_share_results(true);
    // An untimed line is added without trimming, giving 201. The timed line that follows brings
    // the count back to 200 by dropping from the back, so the share line ends up at index 1,
    // behind the newest.
    EXPECT_EQ(log_size(), 201u);
    engine.set_bot_on("BTC-15m", true);
    EXPECT_EQ(log_size(), 200u);
    std::lock_guard<std::mutex> lock(engine.mutex);
    EXPECT_EQ(engine.log[1], "Sharing your results summary (wins, losses, profit and rules per bot) - thank you.");
}

TEST_F(CommandsTest, ResetPaperCash)
{
    Position p;
    p.bot = "BTC-15m";
    engine.positions.push_back(p);
    // Resetting paper cash leaves open positions in place.
    EXPECT_TRUE(engine.reset_paper_cash(250.5));
    EXPECT_EQ(engine.paper_cash, 250.5);
    EXPECT_EQ(newest_log_text(), "Paper money reset.");
    EXPECT_EQ(saved()["paper_cash"], 250.5);
    EXPECT_EQ(engine.positions.size(), 1u);

    EXPECT_TRUE(engine.reset_paper_cash(-3));  // any finite amount is taken as given
    EXPECT_EQ(engine.paper_cash, -3.0);
}

TEST_F(CommandsTest, ResetPaperCashRefusesNonFinite)
{
    EXPECT_TRUE(engine.reset_paper_cash(40));
    const std::string before = read_file("data/bot_state.json");
    size_t lines = log_size();
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_FALSE(engine.reset_paper_cash(bad));
        EXPECT_EQ(engine.paper_cash, 40.0);
    }
    // A refused amount leaves paper_cash, the saved file and the log as they were.
    EXPECT_EQ(read_file("data/bot_state.json"), before);
    EXPECT_EQ(log_size(), lines);

    // And the saved file still loads.
    Engine other;
    std::lock_guard<std::mutex> lock(other.mutex);
    load_state(other);
    EXPECT_EQ(other.paper_cash, 40.0);
    // The loaded state brings back the cash but no log lines.
    EXPECT_TRUE(other.log.empty());
}

TEST_F(CommandsTest, LiveBotNames)
{
    bot("ETH-15m").live = true;
    bot("BTC-1h").live = true;
    bot("SOL-15m").on = true;
    // Only bots with live set are listed; SOL-15m is on but on paper, so it is left out.
    EXPECT_EQ(engine.live_bot_names(), (std::vector<std::string>{"ETH-15m", "BTC-1h"}));
}
