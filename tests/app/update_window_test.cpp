// The self-update as the user meets it: the test build of the program runs from a temporary
// installation folder under a private X server, a fake maker's server offers build 49 signed
// with a key made in the test, and the test watches the pill, the restart, the "Update
// completed" window and the bots afterwards. Build 49 is the same test build with the line
// "veltrano-test-build=49" appended, which its start reads as its build number.
//
// The waits of the update are shortened through the test build's settings: first check after
// 0.5 s instead of 20 s (2 s after an update), a 5 s countdown instead of 20 s, and a 0.5 s
// pause after "--updated" instead of 3 s.
#include "tests/app/window_session.h"

#include "common/files.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/test_keys.h"
#include "tests/support/update_signing.h"

#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <fstream>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The pill's fill: the accent at alpha 0.16 (41/255) over the background (10, 11, 13).
const Rgb pill_fill{17, 28, 50};

const double countdown = 5;

// An installation of the test build (build 48), with the program's bytes to compare against.
struct Build48Installation : Installation {
    std::string program = read_file(VELTRANO_TEST_APP);
};

json update_settings(const UpdateSigningKey& key)
{
    return {{"update_public_key", key.public_base64},
            {"update_times",
             {{"first_check", 0.5}, {"first_check_after_update", 0.5}, {"install_delay", countdown},
              {"after_update_pause", 0.5}}}};
}

// Build 49: the same program, saying so in its last line.
std::string build_49(const Build48Installation& inst)
{
    return inst.program + "\nveltrano-test-build=49\n";
}

// The maker's server answers only requests that name a computer.
void offer(FakeMakerServer& maker, const json& version, const std::string& program)
{
    auto named = [](const std::string& path) {
        return [path](const RecordedRequest& r) { return r.path == path && r.param("m").size() == 32; };
    };
    maker.log.add_reply(named("/v1/version"), 200, version.dump());
    maker.log.add_reply(named("/v1/download"), 200, program);
}

// The pill under the header: the box of its fill colour.
Box pill_box(const Image& img)
{
    Box b;
    for (int y = 170; y < std::min(img.height, 320); y++)
        for (int x = 230; x < img.width; x++)
            if (color_near(img.at(x, y), pill_fill, 2)) {
                if (!b.found()) {
                    b = {x, y, x, y};
                } else {
                    b.x0 = std::min(b.x0, x);
                    b.x1 = std::max(b.x1, x);
                    b.y1 = y;
                }
            }
    return b;
}

std::string crop(const Image& img, Box b)
{
    std::string out;
    for (int y = b.y0; y <= b.y1; y++)
        for (int x = b.x0; x <= b.x1; x++) {
            Rgb p = img.at(x, y);
            out += {(char)p.r, (char)p.g, (char)p.b};
        }
    return out;
}

// The "Update completed" window's OK button: the only lit button while the window dims the rest.
Box ok_button(const Image& img)
{
    return find_blob(img, accent, 110, 130, 28, 44, 0, 0, img.width, img.height);
}

// Lines of white text in the window around the OK button (its title bar excluded).
int white_text_lines(const Image& img, Box ok)
{
    Box body = color_blob(img, panel, {ok.x0 - 5, ok.center().y});
    if (!body.found())
        return -1;
    int lines = 0;
    bool in_line = false;
    for (int y = body.y0; y <= body.y1; y++) {
        bool bright = false;
        for (int x = body.x0; x <= body.x1 && !bright; x++) {
            Rgb p = img.at(x, y);
            bright = p.r >= 200 && p.g >= 200 && p.b >= 200;
        }
        if (bright && !in_line)
            lines++;
        in_line = bright;
    }
    return lines;
}

std::vector<std::string> cmdline(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The copy of the program that the old one started: "--updated", running in the folder.
pid_t find_updated_copy(const Installation& inst, pid_t old_pid)
{
    pid_t found = -1;
    poll_until(
        [&] {
            DIR* d = opendir("/proc");
            if (!d)
                return false;
            while (dirent* e = readdir(d)) {
                pid_t pid = (pid_t)atoi(e->d_name);
                if (pid <= 0 || pid == old_pid)
                    continue;
                std::vector<std::string> args = cmdline(pid);
                std::error_code ec;
                if (args.size() == 2 && args[1] == "--updated" &&
                    fs::equivalent("/proc/" + std::to_string(pid) + "/cwd", inst.dir, ec)) {
                    found = pid;
                    break;
                }
            }
            closedir(d);
            return found > 0;
        },
        step_ms);
    return found;
}

// Ends, at the end of a test that failed half-way, any copy still running in the installation
// folder (the one the old copy started is not known until it is found).
struct StrayCopies {
    const Installation& inst;
    ~StrayCopies()
    {
        DIR* d = opendir("/proc");
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            std::error_code ec;
            if (pid > 0 && pid != getpid() && fs::equivalent("/proc/" + std::to_string(pid) + "/cwd", inst.dir, ec)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        closedir(d);
    }
};

// Files of a folder that were opened for reading and closed again.
struct FolderWatch {
    int fd = -1;
    explicit FolderWatch(const fs::path& dir)
    {
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd >= 0)
            inotify_add_watch(fd, dir.c_str(), IN_CLOSE_NOWRITE);
    }
    ~FolderWatch()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool wait_for_read_to_end(FolderWatch& watch, const std::string& name, int timeout_ms)
{
    return poll_until(
        [&] {
            alignas(inotify_event) char buf[4096];
            ssize_t n = read(watch.fd, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0 && name == e->name)
                    return true;
                at += (ssize_t)(sizeof(inotify_event) + e->len);
            }
            return false;
        },
        timeout_ms);
}

}  // namespace

TEST(UpdateWindow, UpdatesItselfAndPutsTheBotsBack)
{
    // The copy that the old program starts outlives it: it becomes this test's child, so the
    // test can wait for it and end it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    LoopbackKalshi exchange;
    FakeKalshiExchange& kalshi = exchange.kalshi;

    Build48Installation inst;
    StrayCopies strays{inst};
    UpdateSigningKey key = make_update_signing_key();
    std::string new_program = build_49(inst);
    const std::string notes = "Faster start|  |Clearer update pill|";
    FakeMakerServer maker;
    offer(maker, signed_offer(key, 49, new_program, notes), new_program);

    json settings = update_settings(key);
    settings["address"] = exchange.server.url();
    settings["server_address"] = maker.url();
    inst.settings(settings);
    inst.kalshi_key(kalshi.key_id, rsa2048_key().pkcs8);
    // BTC-15m was on real money when the program last closed, ETH-15m on paper.
    inst.write_state(json{{"bots", {{"BTC-15m", {{"on", true}, {"was_live", true}}}, {"ETH-15m", {{"on", true}}}}}});

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard old_copy{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, old_copy.pid);
    ASSERT_TRUE(w) << inst.log();
    Image img = wait_for_image(x, w, live_is_lit);
    img.save_png(screenshot_path("update_bots_before"));
    ASSERT_TRUE(live_is_lit(img)) << "BTC-15m did not go back on real money with the key loaded";

    // The pill counts down; then the program closes for the install.
    std::set<std::string> pill_looks;
    bool first_pill_saved = false;
    const pid_t old_pid = old_copy.pid;
    int status = 0;
    bool exited = poll_until(
        [&] {
            if (waitpid(old_pid, &status, WNOHANG) == old_pid)
                return true;
            Image i = x.capture(w);
            Box b = pill_box(i);
            if (b.found() && b.x1 - b.x0 > 300) {
                pill_looks.insert(crop(i, b));
                if (!first_pill_saved)
                    first_pill_saved = i.save_png(screenshot_path("update_pill"));
            }
            return false;
        },
        start_ms);
    // Two counts seen are a count going down; a loaded machine's sanitizer build may capture
    // no more in the 5 s.
    EXPECT_GE(pill_looks.size(), 2u) << "the pill did not count down";
    ASSERT_TRUE(exited && WIFEXITED(status)) << "the old program did not end: " << inst.log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << inst.log();
    EXPECT_EQ(inst.log().find("Sanitizer"), std::string::npos) << inst.log();
    old_copy.pid = -1;

    // The old program saved its state on the way out; the program file is build 49 now.
    json saved = inst.state();
    ASSERT_TRUE(saved.is_object());
    EXPECT_TRUE(saved["bots"]["BTC-15m"].value("was_live", false));
    EXPECT_TRUE(saved["bots"]["ETH-15m"].value("on", false));
    EXPECT_FALSE(saved["bots"]["ETH-15m"].value("was_live", true));
    EXPECT_EQ(read_file(inst.exe), new_program);
    EXPECT_EQ(maker.log.count("/v1/download"), 1u);

    // Build 49 started with "--updated" in the installation folder.
    ProgramGuard new_copy{find_updated_copy(inst, old_pid)};
    ASSERT_GT(new_copy.pid, 0) << "no copy started with --updated: " << inst.log();
    // The "Update completed" window shows over the dimmed page.
    w = x.wait_for_window(new_copy.pid, start_ms);
    ASSERT_TRUE(w) << inst.log();
    // The page's dimming fades in over a few frames; until it is complete the window's panel
    // colour still matches the tiles around it.
    img = wait_for_image(
        x, w, [](const Image& i) { return ok_button(i).found() && white_text_lines(i, ok_button(i)) == 4; }, start_ms);
    img.save_png(screenshot_path("update_completed"));
    Box ok = ok_button(img);
    ASSERT_TRUE(ok.found()) << "no \"Update completed\" window";
    // "What's new", the two notes of build 49 and the OK label; the fall-back would be one line.
    EXPECT_EQ(white_text_lines(img, ok), 4);
    EXPECT_FALSE(fs::exists(inst.file("data/resume_live.json")));
    EXPECT_FALSE(fs::exists(inst.file("data/update_notes.json")));
    EXPECT_FALSE(fs::exists(inst.file("Veltrano.old")));
    EXPECT_FALSE(fs::exists(inst.file("Veltrano.download")));

    // OK closes the window; BTC-15m is back on real money, ETH-15m still on paper. In this second
    // program of the X server a synthetic click on the lit OK is now and then lost under load
    // (the button shows hovered, the press never arrives): it is clicked again, as a user would.
    ASSERT_TRUE(click_until(x, xvfb.display, w, ok.center(), [](const Image& i) { return !ok_button(i).found(); }));
    ASSERT_TRUE(click(x, xvfb.display, w, {30, 40}));  // the pointer leaves the page (the logo takes no click)
    img = wait_for_image(x, w, [](const Image& i) { return !ok_button(i).found() && live_is_lit(i); });
    img.save_png(screenshot_path("update_bots_after"));
    EXPECT_FALSE(ok_button(img).found());
    EXPECT_TRUE(live_is_lit(img)) << "BTC-15m is not on real money after the update";

    // The new build checks too and finds itself on offer; its first check comes 0.5 s after
    // the start at the earliest, so wait for it before closing.
    EXPECT_TRUE(poll_until([&] { return maker.log.count("/v1/version") >= 2; }, start_ms)) << inst.log();
    x.request_close(w);
    expect_clean_exit(new_copy.pid, inst);
    new_copy.pid = -1;
    saved = inst.state();
    ASSERT_TRUE(saved.is_object());
    for (const auto& [name, bot] : saved["bots"].items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bot.value("on", false), name == "BTC-15m" || name == "ETH-15m");
        EXPECT_EQ(bot.value("was_live", false), name == "BTC-15m");
    }
    // Nothing more was downloaded.
    EXPECT_EQ(maker.log.count("/v1/download"), 1u);
}

TEST(UpdateWindow, ADownloadChangedBeforeTheSwapLeavesTheOldProgramRunning)
{
    FakeHttpServer nowhere;
    nowhere.start();
    Build48Installation inst;
    UpdateSigningKey key = make_update_signing_key();
    // Never run: a short stand-in keeps the transfer quick.
    const std::string new_program = "build 49 of the program\n";
    FakeMakerServer maker;
    offer(maker, signed_offer(key, 49, new_program, "Faster start"), new_program);
    json settings = update_settings(key);
    settings["address"] = nowhere.url();
    settings["server_address"] = maker.url();
    inst.settings(settings);

    FolderWatch watch(inst.dir);
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    // Someone changes the download right after the program has checked its digest (its one
    // read of the file), during the countdown.
    fs::path download = inst.file("Veltrano.download");
    ASSERT_TRUE(wait_for_read_to_end(watch, "Veltrano.download", start_ms)) << inst.log();
    std::ofstream(download, std::ios::binary | std::ios::app) << "x";
    Image img = wait_for_image(x, w, [](const Image& i) { return pill_box(i).found(); });
    ASSERT_TRUE(pill_box(img).found()) << "no update became ready";

    auto failed = [](const Image& i) { return !pill_box(i).found() && status_message_shown(i); };
    img = wait_for_image(x, w, failed, start_ms);
    img.save_png(screenshot_path("update_install_failed"));
    EXPECT_TRUE(failed(img)) << "no \"Couldn't install the update.\" message";
    ASSERT_TRUE(still_running(program.pid)) << inst.log();
    EXPECT_EQ(read_file(inst.exe), inst.program);
    EXPECT_FALSE(fs::exists(inst.file("Veltrano.old")));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(fs::exists(inst.file("data/resume_live.json")));
    EXPECT_EQ(read_file(inst.file("data/update_notes.json")), R"({"build":49,"notes":"Faster start"})");

    x.request_close(w);
    expect_clean_exit(program.pid, inst);
    program.pid = -1;
    EXPECT_EQ(read_file(inst.exe), inst.program);
}

TEST(UpdateWindow, TamperedOffersNeverReplaceTheProgram)
{
    FakeHttpServer nowhere;
    nowhere.start();
    Build48Installation inst;
    UpdateSigningKey key = make_update_signing_key();
    // Never run: a short stand-in keeps the transfer quick.
    const std::string new_program = "build 49 of the program\n";
    FakeMakerServer maker;
    // Later checks: a well-signed offer whose download was changed on the way.
    offer(maker, signed_offer(key, 49, new_program, ""), new_program + "tampered");
    // First check: the build number changed after signing.
    json forged = signed_offer(key, 49, new_program, "");
    forged["build"] = 50;
    maker.log.add_reply("/v1/version", 200, forged.dump(), 1);

    json settings = update_settings(key);
    settings["update_times"]["check_interval"] = 1;
    settings["address"] = nowhere.url();
    settings["server_address"] = maker.url();
    inst.settings(settings);

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    bool pill_seen = false;
    ASSERT_TRUE(poll_until(
        [&] {
            pill_seen = pill_seen || pill_box(x.capture(w)).found();
            return maker.log.count("/v1/version") >= 2 && maker.log.count("/v1/download") >= 1 &&
                   !fs::exists(inst.file("Veltrano.download"));
        },
        start_ms))
        << inst.log();
    EXPECT_FALSE(pill_seen);
    x.request_close(w);
    expect_clean_exit(program.pid, inst);
    program.pid = -1;
    // The first offer was turned away before any download (the Dev-rules pack requests aside).
    std::vector<RecordedRequest> seen;
    for (const RecordedRequest& r : maker.log.requests())
        if (r.path != "/v1/presets")
            seen.push_back(r);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v1/version");
    EXPECT_EQ(seen[1].path, "/v1/version");
    EXPECT_EQ(read_file(inst.exe), inst.program);
    EXPECT_FALSE(fs::exists(inst.file("Veltrano.old")));
    EXPECT_FALSE(fs::exists(inst.file("Veltrano.download")));
}
