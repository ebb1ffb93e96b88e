/*
 * Tests install_update, remove_update_leftovers, the notes file helpers and update_tick in a
 * temporary folder that is also the working folder, with the global update_state reset before each
 * test. make_ready leaves the state and owner-only file that a successful check leaves. An install
 * moves the running program to "<name>.old", puts the download in its place with the old
 * permissions and starts it with "--updated"; the shell program written as the update records its
 * arguments and folder in started.txt. UpdateTickTest calls update_tick with chosen times against
 * a fake maker server and waits for detached jobs before counting checks.
 */
#include "services/update_install.h"

#include "common/build_settings.h"
#include "common/detached.h"
#include "common/files.h"
#include "engine/engine.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/support/update_signing.h"

#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Stands in for build 49: a program that writes down its arguments and its working folder.
const std::string recording_program = "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(pwd -P)\" > started.txt\n";

struct InstallTest : ::testing::Test {
    TempDir dir;  // the installation folder, also the working folder (data/ lies in it)
    fs::path exe = dir.path / "Veltrano";
    fs::path old = dir.path / "Veltrano.old";
    fs::path download = dir.path / "Veltrano.download";
    // Compared after each failure to show the running program was left as it was.
    const std::string old_program = "#!/bin/sh\n# build 48\n";

    void SetUp() override
    {
        write_test_file(exe, old_program);
        fs::permissions(exe, fs::perms(0755));
        fs::create_directories("data");
        // update_state is global and update_tick reads it, so a ready flag left by another test
        // would start an install.
        reset(update_state);
    }

    // Clears under the lock, since a detached check may touch the same state.
    static void reset(UpdateState& s)
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.offered_build = 0;
        s.notes.clear();
        s.message.clear();
        s.ready = s.busy = false;
        s.ready_time = SteadyTime{};
        s.download_path.clear();
        s.download_sha256.clear();
    }

    // What a successful check leaves: a verified, owner-only download and a ready state.
    void make_ready(UpdateState& s, const std::string& program, SteadyTime ready_time = SteadyTime{1000})
    {
        // Mode 0600 as a check leaves it; the stored digest lets the install hash the file again
        // and refuse it if it changed.
        write_test_file(download, program);
        fs::permissions(download, fs::perms(0600));
        std::lock_guard<std::mutex> lock(s.mutex);
        s.offered_build = 49;
        s.notes = "Faster start|Clearer pill";
        s.message = "Update ready (build 49).";
        s.ready = true;
        s.ready_time = ready_time;
        s.download_path = download;
        s.download_sha256 = sha256_hex(program);
    }

    // The started program runs apart from the test, so this polls for up to 10 s until the record
    // ends in a newline, and returns whatever was read, possibly empty.
    std::string started_record()
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            text = read_file(dir.path / "started.txt");
            if (!text.empty() && text.back() == '\n')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
};

}  // namespace

TEST_F(InstallTest, SwapsTheProgramAndStartsItWithUpdated)
{
    // A file the old program holds open, without close-on-exec: the new one must not get it.
    int held = ::open(exe.c_str(), O_RDONLY);
    // Descriptors 0 to 2 are already taken, so a new one is at least 3.
    ASSERT_GE(held, 3);
    // $$ is expanded by the shell running the new program, so this names that process's descriptor
    // of the same number.
    std::string fd = "/proc/$$/fd/" + std::to_string(held);
    const std::string program = "#!/bin/sh\nif [ -e " + fd + " ]; then fd=inherited; else fd=closed; fi\n" +
                                "printf '%s\\n' \"$@\" \"$(pwd -P)\" \"$fd\" > started.txt\n";
    UpdateState state;
    make_ready(state, program);
    ASSERT_TRUE(install_update(state, exe));
    EXPECT_EQ(read_file(exe), program);
    // The old program is kept beside the new one as Veltrano.old.
    EXPECT_EQ(read_file(old), old_program);
    EXPECT_FALSE(fs::exists(download));
    // The new program takes the old one's permissions.
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
    // One argument, run in the program's own folder, with nothing of the old one's open.
    EXPECT_EQ(started_record(), "--updated\n" + fs::canonical(dir.path).string() + "\nclosed\n");
    ::close(held);
}

// Each row breaks something between the check and the install; every failure must keep the old
// program with its 0755 mode, clear ready and start nothing.
TEST_F(InstallTest, FailuresLeaveTheOldProgramInPlace)
{
    const struct Case {
        const char* name;
        std::function<void(InstallTest&)> after_check;  // what happens between the check and the install
        std::string program;
        std::string message;
    } cases[] = {
        {"the download changed after its check",
         [](InstallTest& t) { write_test_file(t.download, recording_program + "echo extra\n"); }, recording_program,
         "Couldn't install the update."},
        {"the download is gone", [](InstallTest& t) { fs::remove(t.download); }, recording_program,
         "Couldn't install the update."},
        {"the running program cannot be moved aside",
         [](InstallTest& t) { write_test_file(t.old / "in-use", "x"); }, recording_program,
         "Couldn't install the update (file in use)."},
        {"the new program cannot be started", [](InstallTest&) {}, "no program at all\n",
         "Couldn't install the update."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateState state;
        make_ready(state, c.program);
        c.after_check(*this);
        EXPECT_FALSE(install_update(state, exe));
        UpdateStatus s = update_status(state);
        EXPECT_EQ(s.message, c.message);
        // A failed install drops the ready update rather than trying the same file again.
        EXPECT_FALSE(s.ready);
        EXPECT_EQ(read_file(exe), old_program);
        EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
        EXPECT_FALSE(fs::exists(dir.path / "started.txt"));
        std::error_code ec;
        // remove_all because one row makes Veltrano.old a folder with a file in it.
        fs::remove_all(old, ec);
        fs::remove(download, ec);
    }
}

TEST_F(InstallTest, NothingReadyNothingChanges)
{
    UpdateState state;
    state.message = "earlier";
    // With nothing ready the install refuses and the earlier message is kept.
    EXPECT_FALSE(install_update(state, exe));
    EXPECT_EQ(update_status(state).message, "earlier");
    EXPECT_EQ(read_file(exe), old_program);
}

TEST_F(InstallTest, LeftoversOfAnEarlierUpdateGo)
{
    write_test_file(old, "old");
    write_test_file(download, "half a download");
    remove_update_leftovers(exe);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_EQ(read_file(exe), old_program);
    // The second call finds neither file and must not fail.
    remove_update_leftovers(exe);  // nothing left: no error
}

// Notes are returned only when the file's build equals the given one and both fields have the
// right types; the file is deleted in every row, also when nothing is returned.
TEST_F(InstallTest, NotesOfTheBuildNowRunning)
{
    const struct {
        const char* file;  // nullptr: no file
        std::string notes;
    } cases[] = {
        {R"({"build":48,"notes":"Faster start|Clearer pill"})", "Faster start|Clearer pill"},
        {R"({"build":47,"notes":"Faster start"})", ""},
        {R"({"notes":"Faster start"})", ""},
        {R"({"build":48})", ""},
        {R"({"build":"48","notes":"Faster start"})", ""},
        {R"({"build":48,"notes":7})", ""},
        {"[48]", ""},
        {"not json", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        if (c.file)
            write_test_file("data/update_notes.json", c.file);
        EXPECT_EQ(take_update_notes(48), c.notes);
        EXPECT_FALSE(fs::exists("data/update_notes.json"));
    }
    EXPECT_EQ(update_notes_json(49, "A|B"), R"({"build":49,"notes":"A|B"})");
}

namespace {

// The frame's update turn, driven with its own clock against a fake maker's server.
struct UpdateTickTest : InstallTest {
    FakeMakerServer maker;
    // app_engine points at this engine, so an install by update_tick writes the resume file from
    // its bots.
    Engine engine;
    std::string saved_server = server_url_setting;

    void SetUp() override
    {
        InstallTest::SetUp();
        server_url_setting = maker.url();
        app_engine = &engine;
        started_after_update = false;
        update_tick_started = false;
        // Resets the globals update_tick keeps between frames, so each test starts like a freshly
        // started program.
        next_update_check = SteadyTime{};
        install_started = false;
        update_times = UpdateTimes();
    }
    void TearDown() override
    {
        // Checks run as detached jobs; waiting first keeps one from reaching the server after its
        // URL is restored.
        wait_for_detached_jobs();
        server_url_setting = saved_server;
        app_engine = nullptr;
        reset(update_state);
    }
    size_t checks()
    {
        // Lets a check started by the last tick reach the server before the requests are counted.
        wait_for_detached_jobs();
        return maker.log.count("/v1/version");
    }
};

}  // namespace

// The first check is due 20 s after the first tick, or 2 s after a start with --updated, and runs
// only once that time has passed.
TEST_F(UpdateTickTest, FirstCheckComesLaterWithoutUpdated)
{
    for (bool after_update : {false, true}) {
        SCOPED_TRACE(after_update);
        started_after_update = after_update;
        update_tick_started = false;
        maker.log.clear_requests();
        double delay = after_update ? 2 : 20;
        const SteadyTime t0{5000};
        update_tick(t0, exe);
        update_tick(t0 + delay, exe);
        EXPECT_EQ(checks(), 0u);
        update_tick(t0 + delay + 0.25, exe);
        EXPECT_EQ(checks(), 1u);
        // The next one 900 s after this one started.
        update_tick(t0 + delay + 900.25, exe);
        EXPECT_EQ(checks(), 1u);
        update_tick(t0 + delay + 900.5, exe);
        EXPECT_EQ(checks(), 2u);
    }
}

TEST_F(UpdateTickTest, ARunningCheckKeepsTheScheduleWhereItIs)
{
    update_tick(SteadyTime{0}, exe);
    {
        std::lock_guard<std::mutex> lock(update_state.mutex);
        update_state.busy = true;
    }
    // A busy check stops a new one and leaves the due time at 20, set by the first tick at 0.
    update_tick(SteadyTime{100}, exe);
    EXPECT_EQ(checks(), 0u);
    EXPECT_EQ(next_update_check, SteadyTime{20});
    {
        std::lock_guard<std::mutex> lock(update_state.mutex);
        update_state.busy = false;
    }
    update_tick(SteadyTime{101}, exe);
    EXPECT_EQ(checks(), 1u);
    // Once not busy, the check runs at 101 and the next is due 900 s later, at 1001.
    EXPECT_EQ(next_update_check, SteadyTime{1001});
}

TEST_F(UpdateTickTest, InstallsMoreThanTwentySecondsAfterReady)
{
    engine.bots[0].live = true;  // BTC-15m
    make_ready(update_state, recording_program, SteadyTime{3000});
    // Exactly 20 s after ready is not enough; the next tick, 0.01 s later, installs.
    UpdateTickAction a = update_tick(SteadyTime{3020}, exe);
    EXPECT_FALSE(a.close_window);
    EXPECT_FALSE(install_started);
    EXPECT_EQ(read_file(exe), old_program);

    double before = now_seconds();
    a = update_tick(SteadyTime{3020.01}, exe);
    double after = now_seconds();
    EXPECT_TRUE(a.close_window);
    EXPECT_EQ(a.message, "");
    EXPECT_TRUE(install_started);
    EXPECT_EQ(read_file(exe), recording_program);
    EXPECT_EQ(started_record().substr(0, 10), "--updated\n");
    json resume = json::parse(read_file("data/resume_live.json"));
    // Only bots on real money are listed; bots[0] is the only one set live here.
    EXPECT_EQ(resume["live"], json::array({"BTC-15m"}));
    // Dated on the wall clock: the next start compares the stamp with its own.
    EXPECT_GE(resume["ts"].get<double>(), before);
    EXPECT_LE(resume["ts"].get<double>(), after);
    // The notes of the build being installed are saved so the new program can take them on its
    // first start.
    EXPECT_EQ(read_file("data/update_notes.json"), R"({"build":49,"notes":"Faster start|Clearer pill"})");

    // The window closes after this frame; later frames start nothing more.
    a = update_tick(SteadyTime{3021}, exe);
    EXPECT_FALSE(a.close_window);
}

TEST_F(UpdateTickTest, AFailedInstallShowsWhyAndKeepsRunning)
{
    make_ready(update_state, recording_program, SteadyTime{3000});
    write_test_file(old / "in-use", "x");  // the running program cannot be moved aside
    UpdateTickAction a = update_tick(SteadyTime{3021}, exe);
    EXPECT_FALSE(a.close_window);
    EXPECT_EQ(a.message, "Couldn't install the update (file in use).");
    EXPECT_FALSE(install_started);
    // Ready is cleared, so a later tick does not try the same file again.
    EXPECT_FALSE(update_status(update_state).ready);
    EXPECT_FALSE(fs::exists("data/resume_live.json"));
    // The notes file is written before the swap fails and stays.
    EXPECT_TRUE(fs::exists("data/update_notes.json"));
    EXPECT_EQ(read_file(exe), old_program);

    // Checks go on at their next due time.
    update_tick(SteadyTime{3022}, exe);
    // At 3022 no check is due yet; moving the due time to 3022 shows the next tick past it starts
    // one.
    EXPECT_EQ(checks(), 0u);
    next_update_check = SteadyTime{3022};
    update_tick(SteadyTime{3022.5}, exe);
    EXPECT_EQ(checks(), 1u);
}
