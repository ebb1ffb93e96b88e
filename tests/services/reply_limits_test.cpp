// Every reply the maker services read, sent far larger than any the maker's server or the
// relay would send: each request stops once past its own limit, fails as that request fails,
// and what the program already held stays as it was.
#include "common/build_settings.h"
#include "common/http_request.h"
#include "engine/engine.h"
#include "services/dev_rules_pack.h"
#include "services/maker_posts.h"
#include "services/remote_link.h"
#include "services/remote_loop.h"
#include "services/update_check.h"
#include "tests/support/fake_flood.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(ReplyLimits, EveryMakerAndRelayReplyStopsPastItsLimit)
{
    TempDir dir;
    fs::create_directories("data");
    Engine engine;
    app_engine = &engine;
    std::string saved_server = server_url_setting;
    const fs::path exe = dir.path / "Veltrano";

    const struct {
        const char* reader;
        size_t limit;
        // Runs the reader against the flood at url and checks how it failed and what it kept.
        std::function<void(const std::string& url)> run;
    } cases[] = {
        {"relay poll", relay_reply_limit,
         [&](const std::string& url) {
             remote_link = RemoteLink{url, "relay-key-0123456789", "0123456789abcdef0123456789abcdef", {}, true};
             {
                 std::lock_guard<std::mutex> lock(engine.mutex);
                 engine.bots[0].on = engine.bots[0].live = true;
             }
             SteadyTime last_push{500};
             EXPECT_FALSE(remote_cycle(last_push, [] { return SteadyTime{1000}; }));
             EXPECT_EQ(last_push, SteadyTime{500});  // a failed poll pushes nothing
             std::lock_guard<std::mutex> lock(engine.mutex);
             EXPECT_TRUE(engine.bots[0].live);
         }},
        {"relay push", relay_reply_limit,
         [&](const std::string& url) {
             std::string body = "{}", reply = "kept";
             EXPECT_FALSE(remote_request(url + "/v1/push", &body, reply));
             EXPECT_EQ(reply, "kept");
         }},
        {"Dev-rules pack", pack_reply_limit,
         [&](const std::string& url) {
             server_url_setting = url;
             Rules preset;
             preset.lo = 0.61;
             {
                 std::lock_guard<std::mutex> lock(engine.mutex);
                 engine.bots[2].in_pack = true;
                 engine.bots[2].preset_rules = preset;
             }
             refresh_presets(engine, SteadyTime{1000});
             EXPECT_EQ(engine.next_presets_time, SteadyTime{1300});  // as after any failed download
             std::lock_guard<std::mutex> lock(engine.mutex);
             EXPECT_TRUE(engine.bots[2].in_pack);
             EXPECT_EQ(engine.bots[2].preset_rules.lo, 0.61);
         }},
        {"version reply", version_reply_limit,
         [&](const std::string& url) {
             server_url_setting = url;
             {
                 std::lock_guard<std::mutex> lock(update_state.mutex);
                 update_state.message = "earlier";
             }
             check_for_update(update_state, exe);
             UpdateStatus s = update_status(update_state);
             EXPECT_FALSE(s.busy);
             EXPECT_FALSE(s.ready);
             EXPECT_EQ(s.offered_build, 0);
             EXPECT_EQ(s.message, "earlier");
             EXPECT_FALSE(fs::exists(dir.path / "Veltrano.download"));
         }},
        {"results summary", maker_post_reply_limit,
         [&](const std::string& url) {
             server_url_setting = url;
             EXPECT_FALSE(post_stats("{}"));
         }},
        {"live-fill report", maker_post_reply_limit,
         [&](const std::string& url) {
             server_url_setting = url;
             post_live_fill("{}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        // Valid JSON as far as it goes; read whole it would cost gigabytes to parse.
        FakeFlood flood({R"({"cmds":[{"op":"stop_all"}],"build":49,"bots":{},"pad":[)", "0,", 256 * mebibyte});
        c.run(flood.url());
        EXPECT_EQ(flood.requests(), 1u);
        EXPECT_LT(flood.bytes_sent(), c.limit + FakeFlood::in_flight);
    }
    server_url_setting = saved_server;
    remote_link = RemoteLink();
    app_engine = nullptr;
}
