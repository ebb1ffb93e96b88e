// The Dev-rules pack against a fake maker's server, driven with chosen `now` values.
#include "services/dev_rules_pack.h"

#include "common/build_settings.h"
#include "engine/engine.h"
#include "services/computer_id.h"
#include "tests/services/pack_layer.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_maker_server.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The one path the fake server is told to answer. serve() sets its reply and downloads() counts
// requests to it.
const char* const presets_path = "/v1/presets";

// Each test gets its own fake server and engine. Tests that loop over cases replace the engine for
// every case, so pack state cannot carry from one case to the next.
struct DevRulesPack : ::testing::Test {
    FakeMakerServer maker;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();

    // The address setting is separate from the engine, so replacing the engine does not reset it.
    // Tests that point it elsewhere must set it back themselves.
    void SetUp() override { server_url_setting = maker.url(); }

    Engine& e() { return *engine; }
    // An unknown name records a non-fatal failure and returns the first bot, so the caller still
    // gets a reference and the test goes on.
    Bot& bot(const std::string& name)
    {
        for (Bot& b : engine->bots)
            if (b.name == name)
                return b;
        ADD_FAILURE() << "no bot " << name;
        return engine->bots[0];
    }

    // Earlier replies are cleared first, so this reply takes the place of what the server gave
    // before.
    void serve(int status, const std::string& body)
    {
        maker.log.clear_replies();
        maker.log.add_reply(presets_path, status, body);
    }
    void serve(const json& reply) { serve(200, reply.dump()); }

    // Tells a refresh that only checked the clock from one that actually asked the server.
    size_t downloads() const { return maker.log.count(presets_path); }

    // The activity log without its time stamps, newest first.
    std::vector<std::string> log_texts()
    {
        std::vector<std::string> out;
        // Each log line starts with a nine-character "HH:MM:SS " stamp, which is cut off. The
        // order is the log's own.
        for (const std::string& line : engine->log)
            out.push_back(line.substr(9));
        return out;
    }
};

using Lines = std::vector<std::string>;

// The plain "bots" entries apply first, then layers "x" and "x2" in that order, and the unknown
// key "other" and the unknown bot LTC-15m are ignored. The count of 4 shows BTC-15m counted once
// although three sources name it. BTC-1h is counted though only a layer names it.
TEST_F(DevRulesPack, LaterLayersWinAndEveryBotCountsOnce)
{
    // A bot that the last pack held and this one does not: out of the pack, preset kept.
    bot("XRP-15m").in_pack = true;
    // A value no starter uses, so the last check can show that leaving the pack kept this preset.
    bot("XRP-15m").preset_rules.lo = 0.33;
    serve({{"bots",
            {{"BTC-15m", {{"lo", 0.5}}},
             {"ETH-15m", {{"lo", 0.6}}},
             {"SOL-15m", {{"lo", 0.61}}},
             {"LTC-15m", {{"lo", 0.1}}}}},  // no such bot
           {"x", encipher_layer(R"({"bots": {"BTC-15m": {"r": 1, "zt": 1}, "SOL-15m": {"r": 1, "zt": 2},
                                             "BTC-1h": {"r": 1}}})")},
           {"x2", encipher_layer(R"({"bots": {"BTC-15m": {"zt": 3}}})")},
           {"other", 5}});

    refresh_presets(e(), SteadyTime{1000});

    // BTC-15m, ETH-15m, SOL-15m and BTC-1h, each once.
    EXPECT_EQ(log_texts(), Lines{"Dev rules downloaded for 4 bots."});
    // A completed download schedules the next one 1800 seconds after the given now.
    EXPECT_EQ(e().next_presets_time, SteadyTime{1000 + 1800});
    // No bot was stuck on starter gates, so nothing marks the engine for saving.
    EXPECT_FALSE(e().dirty);

    // Each layer's entry is read over the starter rules, not over the entry it replaces.
    const Rules& btc = bot("BTC-15m").preset_rules;
    // x2's entry holds only zt, so r falls back to the starter's false and lo to the starter's
    // 0.85. Both the plain lo of 0.5 and layer x's r of 1 are gone.
    EXPECT_EQ(btc.zt, 3);
    EXPECT_FALSE(btc.r);
    EXPECT_EQ(btc.lo, 0.85);
    const Rules& eth = bot("ETH-15m").preset_rules;
    EXPECT_EQ(eth.lo, 0.6);
    EXPECT_FALSE(eth.r);
    EXPECT_EQ(eth.rs, 60);  // a plain entry keeps the starter's Dev fields
    EXPECT_EQ(eth.s0, -1);
    EXPECT_EQ(eth.xc, -1);
    const Rules& sol = bot("SOL-15m").preset_rules;
    EXPECT_TRUE(sol.r);
    EXPECT_EQ(sol.zt, 2);
    EXPECT_EQ(sol.lo, 0.85);
    // Only layer x names this bot. Read over the hourly starter, it gets gates different from the
    // 15-minute bots.
    const Rules& btc_hour = bot("BTC-1h").preset_rules;
    EXPECT_TRUE(btc_hour.r);
    EXPECT_EQ(btc_hour.t0, 5.0);  // the hourly starter's gates
    EXPECT_EQ(btc_hour.t1, 20.0);
    EXPECT_EQ(btc_hour.s0, 8);
    EXPECT_EQ(btc_hour.s1, 13);

    // Exactly the four bots named anywhere in the pack are marked, and XRP-15m is not.
    for (const Bot& b : e().bots) {
        bool held = b.name == "BTC-15m" || b.name == "ETH-15m" || b.name == "SOL-15m" || b.name == "BTC-1h";
        EXPECT_EQ(b.in_pack, held) << b.name;
    }
    EXPECT_EQ(bot("XRP-15m").preset_rules.lo, 0.33);
}

TEST_F(DevRulesPack, AnEmptyPackTakesEveryBotOut)
{
    // An empty object, an array, and a non-object "bots" with an unused key all hold no bot
    // entries. Each still counts as a completed download, taking every bot out and scheduling the
    // next download 1800 seconds on.
    for (const char* reply : {"{}", "[]", R"({"bots": 5, "x": 7})"}) {
        // A fresh engine for each reply, so every bot starts in the pack again.
        engine = std::make_unique<Engine>();
        for (Bot& b : e().bots)
            b.in_pack = true;
        serve(200, reply);
        refresh_presets(e(), SteadyTime{1000});
        EXPECT_EQ(log_texts(), Lines{"Dev rules downloaded for 0 bots."}) << reply;
        for (const Bot& b : e().bots)
            EXPECT_FALSE(b.in_pack) << reply << " " << b.name;
        EXPECT_EQ(e().next_presets_time, SteadyTime{1000 + 1800}) << reply;
    }
}

// A bad layer is dropped whole while the rest of the pack still applies. The count of 2 is BTC-15m
// from the plain entry plus ETH-15m from x2.
TEST_F(DevRulesPack, BadLayersAreSkippedWhileTheRestApplies)
{
    const std::string good = encipher_layer(R"({"bots": {"BTC-15m": {"r": 1}}})");
    std::string not_base64 = good;
    // '!' is outside the base64 alphabet, so the layer cannot be decoded.
    not_base64[16] = '!';

    // The cases are: a length that is not a multiple of four; 28 decoded bytes, which are an IV
    // and a tag with no ciphertext; a tag that fails authentication; a non-string; and plaintexts
    // that decrypt but lack an object under "bots".
    struct Case {
        const char* name;
        json layer;
    } cases[] = {
        {"39 characters", good.substr(0, 39)},
        {"not base64", not_base64},
        {"28 bytes after decoding", base64(Bytes(28, 0x5a))},
        {"one changed tag byte", with_bit_changed(good, -1)},
        {"not a string", 17},
        {"plaintext without bots", encipher_layer(R"({"BTC-15m": {"r": 1}})")},
        {"bots not an object", encipher_layer(R"({"bots": ["BTC-15m"]})")},
        {"plaintext not an object", encipher_layer(R"([{"bots": {"BTC-15m": {"r": 1}}}])")},
    };
    for (const Case& c : cases) {
        engine = std::make_unique<Engine>();
        serve({{"bots", {{"BTC-15m", {{"lo", 0.5}}}}},
               {"x", c.layer},
               {"x2", encipher_layer(R"({"bots": {"ETH-15m": {"r": 1}}})")}});
        refresh_presets(e(), SteadyTime{1000});
        // The plain entry stands, the layer after the bad one applies, and the refresh completed.
        EXPECT_EQ(bot("BTC-15m").preset_rules.lo, 0.5) << c.name;
        // r stays false, so nothing from the bad layer reached BTC-15m.
        EXPECT_FALSE(bot("BTC-15m").preset_rules.r) << c.name;
        EXPECT_TRUE(bot("ETH-15m").in_pack && bot("ETH-15m").preset_rules.r) << c.name;
        EXPECT_EQ(log_texts(), Lines{"Dev rules downloaded for 2 bots."}) << c.name;
        EXPECT_EQ(e().next_presets_time, SteadyTime{1000 + 1800}) << c.name;
    }
}

// The repair switches use_preset back on for bots in the pack whose own lo, hi, t0, t1 and zmin
// match their own kind's starter gates within a small tolerance. It restores BTC-15m (other fields
// differ), DOGE-15m (within 5e-10) and BTC-1h (hourly starter). It leaves ETH-15m (t1 moved),
// SOL-15m (not in the pack), XRP-15m (hourly gates on a 15-minute bot) and BNB-15m (off by 2e-9).
TEST_F(DevRulesPack, SwitchesDevRulesBackOnForBotsStuckOnStarterGates)
{
    auto stuck = [&](const std::string& name, Rules rules) {
        bot(name).use_preset = false;
        bot(name).rules = rules;
    };
    Rules other_fields = starter_rules(false);  // only lo, hi, t0, t1 and zmin count
    other_fields.stake = 7;
    other_fields.max_per_window = 3;
    other_fields.stop_loss_on = false;
    stuck("BTC-15m", other_fields);
    Rules t1_moved = starter_rules(false);
    t1_moved.t1 += 0.5;
    stuck("ETH-15m", t1_moved);
    stuck("SOL-15m", starter_rules(false));  // not in the pack
    stuck("XRP-15m", starter_rules(true));   // the other kind's gates
    Rules nearly = starter_rules(false);
    // Still counted as equal, while zmin off by 2e-9 below is not. So the tolerance lies between
    // these two numbers.
    nearly.lo += 5e-10;
    stuck("DOGE-15m", nearly);
    Rules just_off = starter_rules(false);
    just_off.zmin += 2e-9;
    stuck("BNB-15m", just_off);
    stuck("BTC-1h", starter_rules(true));

    json listed = json::object();
    for (const char* name : {"BTC-15m", "ETH-15m", "XRP-15m", "DOGE-15m", "BNB-15m", "BTC-1h"})
        listed[name] = json::object();
    serve({{"bots", listed}});
    refresh_presets(e(), SteadyTime{1000});

    // Newest first: the repair line is written after the download line.
    EXPECT_EQ(log_texts(), (Lines{"Restored Dev rules on 3 bot(s) that were stuck on starter entry gates.",
                                  "Dev rules downloaded for 6 bots."}));
    // Turning use_preset back on changes saved settings, so the engine is marked dirty.
    EXPECT_TRUE(e().dirty);
    for (const Bot& b : e().bots) {
        bool restored = b.name == "BTC-15m" || b.name == "DOGE-15m" || b.name == "BTC-1h";
        // Bots the test never switched off keep use_preset on from the start.
        bool never_off = b.name != "ETH-15m" && b.name != "SOL-15m" && b.name != "XRP-15m" && b.name != "BNB-15m";
        EXPECT_EQ(b.use_preset, restored || never_off) << b.name;
    }
    EXPECT_EQ(bot("BTC-15m").rules.stake, 7);  // the repair leaves the own rules alone

    // Every completed refresh repairs; only the first one since the start says so.
    e().dirty = false;
    // Once t1 is back on the starter value, ETH-15m qualifies at the next due refresh (1000 + 1800
    // = 2800). The log still holding two lines shows that this refresh adds neither a download
    // line nor a repair line.
    bot("ETH-15m").rules.t1 = starter_rules(false).t1;
    refresh_presets(e(), SteadyTime{2800});
    EXPECT_TRUE(bot("ETH-15m").use_preset);
    EXPECT_TRUE(e().dirty);
    EXPECT_EQ(log_texts().size(), 2u);
}

TEST_F(DevRulesPack, DownloadsEvery1800SecondsAndRetriesAfter300)
{
    serve({{"bots", {{"BTC-15m", json::object()}}}});
    refresh_presets(e(), SteadyTime{1000});
    EXPECT_EQ(downloads(), 1u);
    // Just under 1000 + 1800, so this call does not ask the server.
    refresh_presets(e(), SteadyTime{2799.9});
    EXPECT_EQ(downloads(), 1u);

    // A status of 500 still counts as an attempt, and the retry comes 300 seconds later instead of
    // 1800.
    serve(500, "{}");
    refresh_presets(e(), SteadyTime{2800});
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(e().next_presets_time, SteadyTime{2800 + 300});
    refresh_presets(e(), SteadyTime{3099.9});
    EXPECT_EQ(downloads(), 2u);

    serve({{"bots", {{"ETH-15m", json::object()}}}});
    refresh_presets(e(), SteadyTime{3100});
    EXPECT_EQ(downloads(), 3u);
    EXPECT_EQ(e().next_presets_time, SteadyTime{3100 + 1800});
    EXPECT_TRUE(bot("ETH-15m").in_pack);
    // BTC-15m leaves the pack because the new reply no longer lists it.
    EXPECT_FALSE(bot("BTC-15m").in_pack);
    EXPECT_EQ(log_texts(), Lines{"Dev rules downloaded for 1 bots."});  // the first download's only
}

// Every case fails the second download: statuses other than 200 (201 and 302 included), a body
// that is not JSON or is empty, or no server listening. The test expects a retry after 300
// seconds, the first pack kept as it was, and nothing logged.
TEST_F(DevRulesPack, AFailedDownloadChangesNothing)
{
    const json pack = {{"bots", {{"ETH-15m", json::object()}}}};
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool unreachable = false;
    } cases[] = {
        {"status 500", 500, pack.dump()},
        {"status 404", 404, pack.dump()},
        {"status 302", 302, pack.dump()},
        {"status 201", 201, pack.dump()},
        {"not JSON", 200, "<html>busy</html>"},
        {"empty body", 200, ""},
        {"no server", 200, pack.dump(), true},
    };
    for (const Case& c : cases) {
        engine = std::make_unique<Engine>();
        // Set again because the previous case may have pointed it at the closed port.
        server_url_setting = maker.url();
        serve({{"bots", {{"BTC-15m", {{"lo", 0.5}}}}}});
        refresh_presets(e(), SteadyTime{1000});
        // Cleared so that any line the failed refresh writes would show.
        e().log.clear();

        serve(c.status, c.body);
        if (c.unreachable)
            server_url_setting = closed_port_url();
        refresh_presets(e(), SteadyTime{2800});
        EXPECT_EQ(e().next_presets_time, SteadyTime{2800 + 300}) << c.name;
        EXPECT_TRUE(bot("BTC-15m").in_pack) << c.name;
        EXPECT_EQ(bot("BTC-15m").preset_rules.lo, 0.5) << c.name;
        EXPECT_FALSE(bot("ETH-15m").in_pack) << c.name;
        EXPECT_TRUE(e().log.empty()) << c.name;
    }
}

// The log lines belong to the first attempt after start. When it fails, the next download (due at
// 1000 + 300 = 1300) completes and repairs BTC-15m but logs nothing.
TEST_F(DevRulesPack, AFailedFirstAttemptMeansNoLogLines)
{
    serve(500, "");
    refresh_presets(e(), SteadyTime{1000});
    EXPECT_EQ(e().next_presets_time, SteadyTime{1300});

    bot("BTC-15m").use_preset = false;  // stuck on the starter gates
    serve({{"bots", {{"BTC-15m", json::object()}, {"ETH-15m", json::object()}}}});
    refresh_presets(e(), SteadyTime{1300});
    EXPECT_TRUE(bot("BTC-15m").in_pack);
    EXPECT_TRUE(bot("ETH-15m").in_pack);
    EXPECT_TRUE(bot("BTC-15m").use_preset);  // repaired all the same
    EXPECT_TRUE(e().log.empty());
}

// Catalogue order: BTC-15m, ETH-15m, SOL-15m, XRP-15m, ...
TEST_F(DevRulesPack, AWronglyTypedEntryStopsTheRefreshWhereItStands)
{
    // Plain entries for the first four bots; XRP-15m is listed so that a completed refresh
    // would repair it.
    auto plain = [](json btc, json eth, json sol) {
        // XRP-15m is listed with an empty entry, so a refresh that reaches the end would put it in
        // the pack and repair it.
        return json{{"BTC-15m", btc}, {"ETH-15m", eth}, {"SOL-15m", sol}, {"XRP-15m", json::object()}};
    };
    const json lo5 = {{"lo", 0.5}};
    struct Case {
        const char* name;
        json reply;
        double btc_lo, eth_lo, sol_lo;  // the presets after the refresh; 0.7 is the old one
    } cases[] = {
        {"plain entry that is a number", {{"bots", plain(lo5, 5, lo5)}}, 0.5, 0.7, 0.7},
        {"plain key of the wrong type", {{"bots", plain(lo5, {{"lo", "0.5"}}, lo5)}}, 0.5, 0.7, 0.7},
        {"layer entry of the wrong type",
         {{"bots", plain(lo5, lo5, lo5)},
          {"x", encipher_layer(R"({"bots": {"BTC-15m": {"lo": 0.4}, "ETH-15m": {"r": "yes"}, "SOL-15m": {"lo": 0.4}}})")}},
         0.4, 0.5, 0.5},
        {"layer entry resting a bid for ever",
         {{"bots", plain(lo5, lo5, lo5)},
          {"x", encipher_layer(R"({"bots": {"BTC-15m": {"lo": 0.4}, "ETH-15m": {"r": 1, "rs": 1e300}, "SOL-15m": {"lo": 0.4}}})")}},
         0.4, 0.5, 0.5},
    };
    // Entries are applied in catalogue order, and a wrongly typed entry stops the refresh. Bots
    // before it keep the new values and bots from it on keep 0.7. In the layer cases the plain 0.5
    // has already applied, BTC-15m takes 0.4, and SOL-15m stays at 0.5. Every case ends like a
    // failed download, with no repair, no log lines and a retry after 300 seconds.
    for (const Case& c : cases) {
        engine = std::make_unique<Engine>();
        const json lo7 = {{"lo", 0.7}};
        serve({{"bots", plain(lo7, lo7, lo7)}});
        refresh_presets(e(), SteadyTime{1000});
        e().log.clear();
        // Switched off so that a refresh reaching its end would show by switching it back on.
        bot("XRP-15m").use_preset = false;

        serve(c.reply);
        refresh_presets(e(), SteadyTime{2800});
        EXPECT_EQ(bot("BTC-15m").preset_rules.lo, c.btc_lo) << c.name;
        EXPECT_EQ(bot("ETH-15m").preset_rules.lo, c.eth_lo) << c.name;
        EXPECT_EQ(bot("SOL-15m").preset_rules.lo, c.sol_lo) << c.name;
        EXPECT_TRUE(bot("SOL-15m").in_pack) << c.name;
        EXPECT_TRUE(bot("XRP-15m").in_pack) << c.name;
        EXPECT_FALSE(bot("XRP-15m").use_preset) << c.name;  // the repair never ran
        EXPECT_FALSE(e().dirty) << c.name;
        EXPECT_TRUE(e().log.empty()) << c.name;
        EXPECT_EQ(e().next_presets_time, SteadyTime{2800 + 300}) << c.name;
    }

    // A first attempt that stops part-way keeps the bots before the bad entry and logs nothing,
    // neither then nor at the next, completed download.
    engine = std::make_unique<Engine>();
    // On a fresh engine the number entry for ETH-15m stops the refresh right after BTC-15m. Only
    // BTC-15m ends up in the pack, and the stop counts as a failure with a retry at 1000 + 300.
    serve(cases[0].reply);
    refresh_presets(e(), SteadyTime{1000});
    EXPECT_TRUE(bot("BTC-15m").in_pack);
    EXPECT_FALSE(bot("ETH-15m").in_pack);
    EXPECT_FALSE(bot("SOL-15m").in_pack);
    EXPECT_EQ(e().next_presets_time, SteadyTime{1300});
    serve({{"bots", {{"SOL-15m", json::object()}}}});
    refresh_presets(e(), SteadyTime{1300});
    EXPECT_TRUE(bot("SOL-15m").in_pack);
    EXPECT_TRUE(e().log.empty());
}

TEST_F(DevRulesPack, TheRequestNamesTheComputerAndNothingElse)
{
    // An empty bots object is enough, since only the request is checked.
    serve({{"bots", json::object()}});
    refresh_presets(e(), SteadyTime{1000});
    std::vector<RecordedRequest> seen = maker.log.requests();
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/presets");
    // The body holds the computer's id under "machine" and no other field.
    EXPECT_EQ(r.body, "{\"machine\":\"" + computer_id() + "\"}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "veltrano/1.0");
}

// fetch_presets writes the text only on success, so a failed fetch leaves the caller's earlier
// text in place.
TEST_F(DevRulesPack, FetchLeavesTheTextAloneOnFailure)
{
    std::string text = "before";
    serve(503, "down");
    EXPECT_FALSE(fetch_presets(text));
    EXPECT_EQ(text, "before");
    serve(200, "{\"bots\":{}}");
    EXPECT_TRUE(fetch_presets(text));
    EXPECT_EQ(text, "{\"bots\":{}}");
}

}  // namespace
