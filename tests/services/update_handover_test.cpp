// The hand-over to an installed update, across both programs: the old one's update turn
// installs, a phone command comes in while it closes, it shuts down in main's order, and the
// new one starts in the same folder and puts bots back on real money from the resume file.
#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "engine/engine.h"
#include "services/remote_link.h"
#include "services/remote_loop.h"
#include "services/resume_live.h"
#include "services/update_install.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_tls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/support/update_signing.h"
#include "tests/services/engine_reads.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string relay_key = "relay-key-0123456789";
const std::string token = "0123456789abcdef0123456789abcdef-token";

// Every outside address at loopback fakes that know no path: the workers of both programs
// trade on paper and real money without reaching the internet.
struct Offline {
    FakeHttpServer http;
    MakerServerNotFound maker;
    std::string saved[3] = {coinbase_base_url, kraken_base_url, kalshi_host_url};
    Offline()
    {
        http.start();
        coinbase_base_url = kraken_base_url = http.url();
        set_kalshi_host(http.url());
    }
    ~Offline()
    {
        coinbase_base_url = saved[0];
        kraken_base_url = saved[1];
        set_kalshi_host(saved[2]);
    }
};


bool has_line(const std::vector<std::string>& log, const std::string& text)
{
    return std::find(log.begin(), log.end(), text) != log.end();
}

// The old program's update turn takes a verified download of build 49 and installs it.
void install_build_49(const fs::path& exe)
{
    write_test_file(exe, "#!/bin/sh\n# build 48\n");
    fs::permissions(exe, fs::perms(0755));
    const std::string program = "#!/bin/sh\nexit 0\n";
    fs::path download = exe;
    download += ".download";
    write_test_file(download, program);
    fs::permissions(download, fs::perms(0600));
    {
        std::lock_guard<std::mutex> lock(update_state.mutex);
        update_state.offered_build = 49;
        update_state.ready = true;
        update_state.busy = false;
        update_state.ready_time = steady_now() - 21;  // the countdown is over
        update_state.download_path = download;
        update_state.download_sha256 = sha256_hex(program);
    }
    started_after_update = false;
    update_tick_started = false;
    install_started = false;
    update_times = UpdateTimes();
    UpdateTickAction a = update_tick(steady_now(), exe);
    ASSERT_TRUE(a.close_window) << a.message;
    ASSERT_TRUE(install_started);
    ASSERT_TRUE(fs::exists("data/resume_live.json"));
}

}  // namespace

TEST(UpdateHandOver, APhoneCommandAfterTheInstallBeganHoldsInTheNewProgram)
{
    Offline offline;
    const struct {
        const char* name;
        const char* poll;              // the relay's answer to the poll that comes in while closing
        std::set<std::string> live;    // on real money in the new program
        std::set<std::string> on;
    } cases[] = {
        {"no command: both back on real money", R"({"watch":false})", {"BTC-15m", "ETH-15m"}, {"BTC-15m", "ETH-15m"}},
        {"stop all real money", R"({"cmds":[{"op":"stop_all"}]})", {}, {"BTC-15m", "ETH-15m"}},
        {"one bot off", R"({"cmds":[{"op":"off","bot":"BTC-15m"}]})", {"ETH-15m"}, {"ETH-15m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories("data");
        const fs::path exe = dir.path / "Veltrano";
        {
            // The old program, with two bots on real money.
            Engine old;
            app_engine = &old;
            start_engine(old);
            write_test_file("config/k.pem", rsa2048_key().pkcs8);
            ASSERT_EQ(old.save_api_key("id", "config/k.pem"),
                      "Key loaded - press Test connection to check it with Kalshi.");
            ASSERT_EQ(old.set_real_money("BTC-15m", true), "");
            ASSERT_EQ(old.set_real_money("ETH-15m", true), "");
            ASSERT_NO_FATAL_FAILURE(install_build_49(exe));

            // The phone's command arrives while the window closes, before main stops the remote.
            FakeRelay relay(relay_key, token);
            relay.queue_poll(c.poll);
            remote_link = RemoteLink{relay.url(), relay_key, token, {}, true};
            relay_ca_file = loopback_tls().ca_file;
            SteadyTime last_push;
            remote_cycle(last_push, steady_now);
            ASSERT_EQ(relay.polls(), 1u);
            remote_link = RemoteLink();
            relay_ca_file.clear();

            // main's shutdown after the remote's join.
            stop_engine(old);
            finish_update_hand_over(old);
            app_engine = nullptr;
        }

        // The new program in the same folder.
        Engine fresh;
        app_engine = &fresh;
        start_engine(fresh);
        apply_resume_file(fresh);
        // Its worker's own resume has had its turn once the flag is down (it runs on the first
        // pass that has a key, which this start loads).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(fresh.mutex);
                if (!fresh.resume_pending)
                    break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker's resume never ran";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(bots_where(fresh, &Bot::live), c.live);
        EXPECT_EQ(bots_where(fresh, &Bot::on), c.on);
        std::vector<std::string> log = log_texts(fresh);
        for (const char* name : {"BTC-15m", "ETH-15m"})
            EXPECT_EQ(has_line(log, std::string(name) + ": real money back on after the update."), c.live.count(name) > 0)
                << name;
        stop_engine(fresh);
        app_engine = nullptr;
    }
    install_started = false;
    std::lock_guard<std::mutex> lock(update_state.mutex);
    update_state.ready = false;
    update_state.download_path.clear();
    update_state.download_sha256.clear();
}
