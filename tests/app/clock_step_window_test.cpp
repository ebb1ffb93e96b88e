// A bot put on real money shows live within about a second of the confirmation, whatever the
// wall clock did while the program ran: unchanged, set back or set forward by two minutes.
//
// The program's wall clock is stepped through libfaketime, preloaded into the program alone:
// it adds the offset that a file holds ("+0", "-120", "+120") to every wall-clock reading and,
// without its cache, reads the file anew at each one, so rewriting the file steps the running
// program's clock. The steady clock is left real. The machine's clock is never touched, and
// the program carries no hook of its own for it.
#include "tests/app/window_session.h"

#include "tests/support/faketime_offset.h"
#include "tests/support/test_keys.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The program's wall clock, as far off the machine's as the test sets it.
struct SteppableWallClock {
    fs::path file;

    explicit SteppableWallClock(fs::path f) : file(std::move(f)) { set_offset(0); }

    std::vector<std::string> environment() const
    {
        std::vector<std::string> env{"LD_PRELOAD=" VELTRANO_LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE=" + file.string(),
                                     "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's runtime wants to come first among the libraries; the preloaded one
        // only passes the clock calls on to it.
        const char* asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
        return env;
    }

    bool set_offset(int seconds) const { return write_faketime_offset(file, seconds); }

    // How far off the machine's clock a program started with this environment reads the wall
    // clock now: `date`'s reading, since the program shows its own only as text.
    double offset_read() const
    {
        std::string command = "env";
        for (const std::string& e : environment())
            command += " '" + e + "'";
        command += " date +%s.%N";
        FILE* out = popen(command.c_str(), "r");
        if (!out)
            return NAN;
        char line[64] = {};
        bool read = fgets(line, sizeof line, out) != nullptr;
        double machine = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        pclose(out);
        return read ? std::atof(line) - machine : NAN;
    }
};

// libfaketime keeps a shared memory and a semaphore named by the process id, which the
// program's clean exit removes; one killed at a failed check leaves them behind.
struct FaketimeLeftovers {
    pid_t pid = -1;
    ~FaketimeLeftovers()
    {
        if (pid <= 0)
            return;
        std::error_code ec;
        for (const char* name : {"faketime_shm_", "sem.faketime_sem_"})
            fs::remove(fs::path("/dev/shm") / (name + std::to_string(pid)), ec);
    }
};

bool preloaded_into(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return maps.find(fs::path(VELTRANO_LIBFAKETIME).filename().string()) != std::string::npos;
}

// The selected tile's mode mark, top right inside its accent outline: "LIVE" in green.
bool tile_marked_live(const Image& i)
{
    Point top = find_run(i, accent, 100, 400, 240, 190, i.width, i.height / 2);
    if (!top.found())
        return false;
    std::vector<std::pair<int, int>> runs = runs_in_row(i, accent, top.y, 100, top.x);
    if (runs.empty())
        return false;
    int right = runs[0].first + runs[0].second;
    return has_color_near(i, green, 8, right - 90, top.y + 10, right, top.y + 45);
}

bool shown_live(const Image& i)
{
    return live_is_lit(i) && tile_marked_live(i);
}

bool shown_on_paper(const Image& i)
{
    return lit_mode(i) == LitMode::paper && !tile_marked_live(i);
}

// The "Real money?" window's "Yes, use real money".
Box yes_button(const Image& i)
{
    return find_blob(i, accent, 170, 195, 28, 40, 0, 0, i.width, i.height);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct WallClockStep {
    const char* name;
    int seconds;
};

void PrintTo(const WallClockStep& step, std::ostream* os)
{
    *os << step.name;
}

class RealMoneyAfterAClockStep : public testing::TestWithParam<WallClockStep> {};

}  // namespace

TEST_P(RealMoneyAfterAClockStep, TheBotShowsLiveAtTheNextRefresh)
{
    const int step = GetParam().seconds;
    LoopbackKalshi exchange;
    FakeKalshiExchange& kalshi = exchange.kalshi;

    Installation inst;
    inst.settings({{"address", exchange.server.url()}});
    inst.kalshi_key(kalshi.key_id, rsa2048_key().pkcs8);
    inst.write_state(json{{"bots", {{"BTC-15m", {{"on", true}}}}}});  // on paper
    SteppableWallClock clock(inst.file("faketime"));

    Xvfb xvfb;
    XConnection x(xvfb.display);
    FaketimeLeftovers leftovers;  // after the guard has ended the program
    ProgramGuard program{inst.start(xvfb.display, clock.environment())};
    leftovers.pid = program.pid;
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    ASSERT_TRUE(preloaded_into(program.pid)) << "libfaketime is not in the program";
    // The key loaded: its signed balance read was answered.
    ASSERT_TRUE(poll_until(
        [&] {
            for (const FakeKalshiRequest& r : kalshi_requests_to(kalshi, "/trade-api/v2/portfolio/balance"))
                if (r.status == 200)
                    return true;
            return false;
        },
        step_ms))
        << "no signed balance read was answered: " << inst.log();
    Image img = wait_for_image(x, w, shown_on_paper);
    ASSERT_TRUE(shown_on_paper(img)) << "BTC-15m is not shown on paper";

    // The step, while the program runs; the library it preloaded reads the new offset.
    ASSERT_TRUE(clock.set_offset(step));
    ASSERT_NEAR(clock.offset_read(), step, 2.0) << "the wall clock was not stepped";

    // Live, then "Yes, use real money".
    Box off = lit_mode_button(img);
    ASSERT_TRUE(click(x, xvfb.display, w, {off.center().x + 96, off.center().y}));
    img = wait_for_image(x, w, [](const Image& i) { return yes_button(i).found(); });
    Box yes = yes_button(img);
    ASSERT_TRUE(yes.found()) << "no \"Real money?\" confirmation";
    // The window closes as soon as the click is taken, whatever the copy of the engine shows;
    // a click lost in a loaded X server is made again.
    auto confirmed = std::chrono::steady_clock::now();
    bool closed = false;
    for (int tries = 0; tries < 3 && !closed; tries++) {
        ASSERT_TRUE(click(x, xvfb.display, w, yes.center()));
        confirmed = std::chrono::steady_clock::now();
        closed = !yes_button(wait_for_image(x, w, [](const Image& i) { return !yes_button(i).found(); }, 3000)).found();
    }
    ASSERT_TRUE(closed) << "the confirmation did not close";

    // Shown at the copy's next refresh, half a second at most, and a frame: within a second on
    // a quiet machine (0.1 to 0.9 s measured), up to 3 s for a sanitizer build sharing two
    // cores with other window tests, so 6 s is the limit. A copy timed on the wall clock held
    // on for as long as the clock was set back. Watched for ten seconds, so a miss says how far
    // off it was.
    img = wait_for_image(x, w, shown_live, 10000);
    double took = seconds_since(confirmed);
    RecordProperty("seconds_to_live", std::to_string(took));
    img.save_png(screenshot_path(std::string("clock_step_live_") + GetParam().name));
    json s = inst.state();
    ASSERT_TRUE(s.is_object());
    EXPECT_TRUE(s["bots"]["BTC-15m"].value("was_live", false)) << "the engine did not take the switch";
    ASSERT_TRUE(shown_live(img)) << "BTC-15m still not shown live " << took << " s after the confirmation"
                                 << (shown_on_paper(img) ? " (shown on paper)" : "");
    EXPECT_LT(took, 6.0) << "BTC-15m was shown live as late as " << took << " s after the confirmation";

    close_and_expect_clean_exit(x, w, program.pid, inst);
}

INSTANTIATE_TEST_SUITE_P(WallClock, RealMoneyAfterAClockStep,
                         testing::Values(WallClockStep{"Unchanged", 0}, WallClockStep{"SetBack120s", -120},
                                         WallClockStep{"SetForward120s", 120}),
                         [](const testing::TestParamInfo<WallClockStep>& p) { return std::string(p.param.name); });
