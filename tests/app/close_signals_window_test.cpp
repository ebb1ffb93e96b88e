// A logout, a system shutdown or Ctrl+C in the terminal ends the program through the same
// shutdown as its close box: the worker stopped, the state saved, the folder's lock let go.
#include "tests/app/window_session.h"

#include "app/single_instance.h"
#include "common/files.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_keys.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CloseSignals, EndTheProgramAsItsCloseBoxDoes)
{
    const struct {
        const char* name;
        int sig;
        bool before_window;  // sent while a start after an update pauses, before the window is made
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGTERM before the window", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer fake;  // every outside address; it knows no path
        fake.start();
        Installation inst;
        json settings{{"address", fake.url()}};
        // Not the program's own form (indented, every key): only a save rewrites it, and nothing
        // in this state gives the worker's pass a reason to save.
        const std::string state_text = R"({"paper_cash":4321.5})";
        write_test_file(inst.file("data/bot_state.json"), state_text);
        if (c.before_window) {
            // The start takes these notes, then pauses before the engine and the window: the notes
            // gone, the handlers are in and no window is up yet.
            settings["update_times"] = {{"after_update_pause", 3.0}};
            write_test_file(inst.file("data/update_notes.json"), R"({"build":1,"notes":"-"})");
        }
        inst.settings(settings);

        Xvfb xvfb;
        XConnection x(xvfb.display);
        ProgramGuard program{start_program(inst.exe, c.before_window ? std::vector<std::string>{"--updated"}
                                                                      : std::vector<std::string>{},
                                           xvfb.display, inst.output)};
        XWindow w = 0;
        if (c.before_window) {
            ASSERT_TRUE(poll_until([&] { return !fs::exists(inst.file("data/update_notes.json")); }, start_ms))
                << inst.log();
        } else {
            w = wait_for_first_frame(x, program.pid);
            ASSERT_TRUE(w) << inst.log();
        }
        ASSERT_EQ(read_file(inst.file("data/bot_state.json")), state_text) << "saved before the signal";

        auto sent_at = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(program.pid, c.sig), 0);
        if (w) {
            // Again once the window is gone, as when Ctrl+C follows a logout's SIGTERM: the
            // shutdown goes on. A program that has already ended is not yet reaped, so its id
            // is still its own.
            poll_until([&] { return !x.window_exists(w); }, step_ms);
            kill(program.pid, c.sig);
        }
        int code = -1;
        ASSERT_TRUE(wait_for_exit(program.pid, step_ms, code)) << "the program did not end";
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
        std::printf("%s: ended %.2f s after the signal\n", c.name, took);
        // Before the window, the rest of the pause and the window's start come first.
        if (!c.before_window) {
            EXPECT_LT(took, 5.0);
        }
        EXPECT_EQ(code, 0) << inst.log();
        EXPECT_EQ(inst.log().find("Sanitizer"), std::string::npos) << inst.log();

        // The shutdown's save: the program's own form, holding what it loaded.
        json s = inst.state();
        ASSERT_TRUE(s.is_object()) << "no state file";
        EXPECT_TRUE(s.contains("bots")) << "not saved by the program: " << s.dump();
        EXPECT_EQ(s.value("paper_cash", 0.0), 4321.5);

        // The folder's lock is free for the next start.
        int lock = -1;
        std::string lock_path = instance_lock_folder() + "/" + instance_name(fs::canonical(inst.dir).string()) + ".lock";
        EXPECT_EQ(take_instance_lock(lock_path, 0, lock), InstanceCheck::first);
        if (lock >= 0)
            close(lock);
    }
}
