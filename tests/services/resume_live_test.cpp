/*
 * Tests for saving and restoring bot switches across a restart. resume_live_json writes the live,
 * on and preset state of every bot plus a timestamp. apply_resume_live restores that state only if
 * the file is younger than ten minutes, and it only turns on real money when an API key is loaded.
 * Otherwise it logs the reason or leaves resume_pending set. apply_resume_file reads
 * data/resume_live.json, always deletes it, and then applies it.
 */
#include "services/resume_live.h"

#include "common/files.h"
#include "engine/engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/services/engine_reads.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets its own TempDir and a fresh Engine. now is a fixed clock value passed in
// explicitly, so file ages are exact.
struct ResumeTest : ::testing::Test {
    TempDir dir;
    Engine engine;
    const double now = 1800000000;

    // apply_resume_file and write_test_file work under data/, so the folder must exist first.
    void SetUp() override { fs::create_directories("data"); }

    // Live mode is refused without a key, so tests that expect real money to come back call this
    // first.
    void load_key()
    {
        write_test_file("config/k.pem", rsa2048_key().pkcs8);
        ASSERT_EQ(engine.save_api_key("id", "config/k.pem"),
                  "Key loaded - press Test connection to check it with Kalshi.");
    }
    // Throwing turns a misspelled or missing bot name into a test failure instead of undefined
    // behaviour.
    Bot& bot(const std::string& name)
    {
        for (Bot& b : engine.bots)
            if (b.name == name)
                return b;
        throw std::runtime_error("no bot " + name);
    }
    std::vector<std::string> log_texts() { return ::log_texts(engine); }
    // ts is written after copying extra, so it replaces any ts the caller passed.
    static std::string file(double ts, const json& extra)
    {
        json j = extra;
        j["ts"] = ts;
        return j.dump();
    }
};

}  // namespace

TEST_F(ResumeTest, TheFileHoldsEveryBotsSwitches)
{
    bot("BTC-15m").on = bot("BTC-15m").live = true;
    // was_live still counts as live in the file, even though live is false.
    bot("ETH-15m").was_live = true;  // saved on real money, key not loaded yet
    bot("SOL-15m").on = true;
    bot("SOL-15m").use_preset = false;
    std::string text = resume_live_json(engine, 1700000000.25);
    // The raw prefix pins "live" as the first member and its order, which comparing parsed JSON
    // would not catch.
    EXPECT_EQ(text.substr(0, 27), R"({"live":["BTC-15m","ETH-15m)");
    json j = json::parse(text);
    EXPECT_EQ(j["live"], json::array({"BTC-15m", "ETH-15m"}));
    // One entry for every bot in the engine (17 here), not only the switched ones.
    ASSERT_EQ(j["on"].size(), 17u);
    ASSERT_EQ(j["preset"].size(), 17u);
    EXPECT_EQ(j["on"]["BTC-15m"], true);
    EXPECT_EQ(j["on"]["ETH-15m"], false);
    EXPECT_EQ(j["preset"]["SOL-15m"], false);
    EXPECT_EQ(j["preset"]["BTC-15m"], true);
    EXPECT_EQ(j["ts"], 1700000000.25);
}

TEST_F(ResumeTest, AppliedOnlyWhileYoungerThanTenMinutes)
{
    load_key();
    const json content = {{"live", {"BTC-15m"}}, {"on", {{"BTC-15m", true}, {"ETH-15m", true}}},
                          {"preset", {{"ETH-15m", false}}}};
    // This is the boundary: 599 seconds old is applied, 600 is not, so the check is strictly less
    // than ten minutes.
    for (double age : {599.0, 600.0}) {
        SCOPED_TRACE(age);
        Engine fresh;
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            // The fresh engine reuses the client that holds the loaded key, and it is copied under
            // the source engine's lock.
            fresh.client = engine.client;
        }
        apply_resume_live(fresh, file(now - age, content), now);
        bool applied = age < 600;
        std::lock_guard<std::mutex> lock(fresh.mutex);
        EXPECT_EQ(fresh.bots[0].live, applied);     // BTC-15m
        EXPECT_EQ(fresh.bots[0].on, applied);
        EXPECT_EQ(fresh.bots[1].on, applied);       // ETH-15m
        EXPECT_EQ(fresh.bots[1].use_preset, !applied);
        EXPECT_EQ(fresh.bots[2].on, false);         // SOL-15m: not in the file
        EXPECT_EQ(fresh.resume_pending, !applied);
        if (applied) {
            ASSERT_GE(fresh.log.size(), 2u);
            // substr(9) drops the first nine characters of each log line, so only the message is
            // compared.
            EXPECT_EQ(fresh.log[0].substr(9), "BTC-15m: real money back on after the update.");
            EXPECT_EQ(fresh.log[1].substr(9), "BTC-15m real money ON.");
        } else {
            EXPECT_TRUE(fresh.log.empty());
        }
    }
}

TEST_F(ResumeTest, WithoutAKeyTheBotStaysOnPaperAndTheLogSaysWhy)
{
    // No key is loaded here, and NOPE-1m matches no bot, so each gives a different log reason.
    apply_resume_live(engine, file(now - 5, {{"live", {"BTC-15m", "NOPE-1m"}}, {"on", {{"BTC-15m", true}}}}), now);
    EXPECT_TRUE(bot("BTC-15m").on);
    EXPECT_FALSE(bot("BTC-15m").live);
    std::vector<std::string> log = log_texts();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "BTC-15m: stayed on paper after the update - Add your Kalshi API key in Settings first.");
    EXPECT_EQ(log[0], "NOPE-1m: stayed on paper after the update - Unknown bot.");
    // The resume counts as handled even though nothing went live.
    EXPECT_FALSE(engine.resume_pending);
}

TEST_F(ResumeTest, AWronglyTypedMemberEndsTheResumeThere)
{
    load_key();
    // Catalogue order: BTC-15m, ETH-15m, SOL-15m, XRP-15m.
    apply_resume_live(engine,
                      file(now - 5, {{"on", {{"XRP-15m", true}, {"SOL-15m", 3}, {"BTC-15m", true}}},
                                     {"preset", {{"BTC-15m", false}}},
                                     {"live", {"BTC-15m"}}}),
                      now);
    // on is applied in catalogue order and stops at SOL-15m's non-boolean 3. BTC-15m, which comes
    // earlier, is set, but XRP-15m is not, and preset and live are never reached.
    EXPECT_TRUE(bot("BTC-15m").on);
    EXPECT_FALSE(bot("SOL-15m").on);
    EXPECT_FALSE(bot("XRP-15m").on);
    EXPECT_TRUE(bot("BTC-15m").use_preset);
    EXPECT_FALSE(bot("BTC-15m").live);
    EXPECT_TRUE(engine.resume_pending);
    // The lock was given back.
    EXPECT_TRUE(engine.mutex.try_lock());
    engine.mutex.unlock();
}

TEST_F(ResumeTest, FilesThatChangeNothing)
{
    load_key();
    // Each input is rejected: empty, unparsable, not an object, no ts, a string ts, and wrongly
    // typed members.
    for (const std::string& text : {std::string(), std::string("not json"), std::string("[1]"),
                                    json{{"live", {"BTC-15m"}}}.dump(),  // no "ts": as old as 1970
                                    json{{"live", {"BTC-15m"}}, {"ts", "now"}}.dump(),
                                    file(now - 5, {{"live", {7, nullptr}}, {"on", "all"}})}) {
        SCOPED_TRACE(text);
        apply_resume_live(engine, text, now);
        EXPECT_FALSE(bot("BTC-15m").on);
        EXPECT_FALSE(bot("BTC-15m").live);
        EXPECT_TRUE(engine.resume_pending);
    }
}

TEST_F(ResumeTest, EveryStartDeletesTheFile)
{
    // The hour-old file is removed even though it is too old to apply.
    write_test_file("data/resume_live.json", file(now - 3600, {{"live", {"BTC-15m"}}}));
    apply_resume_file(engine);
    EXPECT_FALSE(fs::exists("data/resume_live.json"));
    EXPECT_FALSE(bot("BTC-15m").on);

    bot("ETH-15m").on = true;
    // This is a round trip: the file written now restores ETH-15m after it is switched off.
    write_test_file("data/resume_live.json", resume_live_json(engine));
    bot("ETH-15m").on = false;
    apply_resume_file(engine);
    EXPECT_FALSE(fs::exists("data/resume_live.json"));
    EXPECT_TRUE(bot("ETH-15m").on);
    // A missing file must neither throw nor change anything.
    apply_resume_file(engine);  // no file: nothing happens
}
