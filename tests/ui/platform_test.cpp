/*
 * Tests the desktop hand-offs: opening web links through xdg-open, picking a key file through
 * zenity, waiting on detached jobs, and the one-line text shown when the window cannot open.
 * FakePrograms puts a temporary folder at the front of PATH and writes small shell scripts there
 * under those programs' names, so the code under test runs the scripts in their place. The scripts
 * leave marker files that the tests poll for, because open_url returns before the opener has
 * finished.
 */
#include "common/detached.h"
#include "ui/platform_open.h"
#include "ui/settings_tab.h"
#include "ui/spawn.h"
#include "ui/window.h"

#include "common/files.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

// Puts stand-in programs first on the search path for one test.
struct FakePrograms {
    fs::path dir = make_temp_folder();
    // Saved before the constructor changes PATH; an unset PATH is saved as an empty string.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Putting the folder first means its scripts are found before any real program of the same
    // name.
    FakePrograms() { setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1); }
    ~FakePrograms()
    {
        setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(dir);
    }
    void add(const std::string& name, const std::string& body)
    {
        fs::path p = dir / name;
        // The script gets a shell line so it runs directly, and mode 0755 makes it executable.
        // Adding the same name again replaces the script, which one test uses to change how the
        // opener behaves.
        write_file_atomic(p, "#!/bin/sh\n" + body + "\n");
        chmod(p.c_str(), 0755);
    }
};

static bool wait_for_file(const fs::path& p)
{
    // Polls every 10 ms for up to 500 tries, about five seconds, since the opener runs apart from
    // the test.
    for (int i = 0; i < 500 && !fs::exists(p); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

TEST(OpenUrl, HandsAWebLinkToTheOpenerAsOneArgument)
{
    FakePrograms fake;
    fs::path out = fake.dir / "args";
    // The script writes its argument count and then each argument, each followed by "|", into a
    // temporary file that is renamed into place, so the test never reads a half-written file.
    fake.add("xdg-open", "printf '%s|' \"$#\" \"$@\" > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                             out.string());
    ASSERT_TRUE(open_url("https://www.example.invalid/?src=app#reviews; rm -rf /"));
    ASSERT_TRUE(wait_for_file(out));
    // The leading 1 shows that the link, shell characters and all, reached xdg-open as a single
    // argument.
    EXPECT_EQ(read_file(out), "1|https://www.example.invalid/?src=app#reviews; rm -rf /|");
}

TEST(OpenUrl, OpensNothingButWebLinks)
{
    FakePrograms fake;
    fs::path out = fake.dir / "called";
    fake.add("xdg-open", "touch " + out.string());
    // Empty text, paths, other schemes and text starting with a dash are all refused before any
    // program runs, as the absent marker file confirms.
    for (const char* url : {"", "/etc/passwd", "file:///etc/passwd", "--help", "javascript:alert(1)", "ftp://x"})
        EXPECT_FALSE(open_url(url)) << url;
    EXPECT_FALSE(fs::exists(out));
}

TEST(OpenUrl, WithoutAnOpenerThePageGetsTheAddress)
{
    FakePrograms fake;
    std::string saved = fake.saved_path;
    // With PATH holding only the fake folder, which has no opener, open_url returns false.
    setenv("PATH", fake.dir.c_str(), 1);  // no xdg-open anywhere
    const std::string url = "https://www.example.invalid/?src=app#reviews";
    EXPECT_FALSE(open_url(url));
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(link_failed_message(url).find(url), std::string::npos) << link_failed_message(url);
}

TEST(OpenUrl, AnOpenerThatEndsWithAnErrorIsReportedOnce)
{
    FakePrograms fake;
    std::string url;
    // A browser that opens: nothing to report.
    fs::path opened = fake.dir / "opened";
    fake.add("xdg-open", "touch " + opened.string());
    ASSERT_TRUE(open_url("https://www.example.invalid/good"));
    ASSERT_TRUE(wait_for_file(opened));
    // xdg-open on a machine without a browser: "no method available", status 3.
    fake.add("xdg-open", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3");
    ASSERT_TRUE(open_url("https://www.example.invalid/bad"));
    bool reported = false;
    // open_url still returns true because the opener started. The opener's exit status 3 is picked
    // up later through take_failed_link, which is polled until it hands over the failed address.
    for (int i = 0; i < 500 && !(reported = take_failed_link(url)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reported);
    EXPECT_EQ(url, "https://www.example.invalid/bad");
    // A second take finds nothing, so each failure is reported only once.
    EXPECT_FALSE(take_failed_link(url));
}

TEST(KeyFilePicker, TheHintNamesBrowseOnlyWhenThereIsOne)
{
    std::string with = key_file_hint(true), without = key_file_hint(false);
    EXPECT_NE(with.find("Browse"), std::string::npos) << with;
    EXPECT_EQ(without.find("Browse"), std::string::npos) << without;
    EXPECT_NE(without.find("path"), std::string::npos) << without;
}

TEST(KeyFilePicker, ReturnsThePickedPathAndNothingOnCancel)
{
    FakePrograms fake;
    // The fake prints a path with a space in it only when called with --file-selection, and that
    // whole line comes back as the path.
    fake.add("zenity", "case \"$*\" in *--file-selection*) echo '/home/me/My Keys/kalshi.pem';; esac");
    std::string path = "before";
    ASSERT_TRUE(pick_key_file(path));
    EXPECT_EQ(path, "/home/me/My Keys/kalshi.pem");

    fake.add("zenity", "exit 1");  // the user pressed Cancel
    path = "before";
    // A non-zero exit counts as a cancel: the call returns false and leaves the path as it was.
    EXPECT_FALSE(pick_key_file(path));
    EXPECT_EQ(path, "before");
}

TEST(KeyFilePicker, NoPickerInstalled)
{
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::path empty = make_temp_folder();
    // PATH points at an empty folder so no picker can be found. sh is checked only after PATH is
    // restored.
    setenv("PATH", empty.c_str(), 1);
    std::string path = "before";
    EXPECT_FALSE(program_on_path("zenity"));
    EXPECT_FALSE(pick_key_file(path));
    EXPECT_EQ(path, "before");
    setenv("PATH", saved.c_str(), 1);
    fs::remove_all(empty);
    EXPECT_TRUE(program_on_path("sh"));
}

TEST(DetachedJobs, WaitReturnsOnlyAfterEveryJobEnded)
{
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; i++)
        run_detached([gate, &finished] {
            gate.wait();
            finished++;
        });
    run_detached([] { throw std::runtime_error("a failing job"); });

    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        wait_for_detached_jobs();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waited.load());  // three jobs still blocked
    release.set_value();
    waiter.join();
    // All three increments happened before wait_for_detached_jobs returned.
    EXPECT_EQ(finished.load(), 3);
}

TEST(WindowFailure, OneLineSaysWhatIsMissing)
{
    const struct {
        const char* display;
        const char* wayland;
        const char* reason;
        bool glfw_started;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, "X11: The DISPLAY environment variable is missing", false,
         "Veltrano needs a desktop to show its window: no display was found (DISPLAY is not set)."},
        {"", "", nullptr, false,  // set but empty counts as not set
         "Veltrano needs a desktop to show its window: no display was found (DISPLAY is not set)."},
        {":99999", nullptr, "X11: Failed to open display :99999", false,
         "Veltrano needs a desktop to show its window: the display :99999 could not be opened (X11: Failed to "
         "open display :99999)."},
        {nullptr, "wayland-0", "X11: The DISPLAY environment variable is missing", false,
         "Veltrano needs a desktop to show its window: the display wayland-0 could not be opened (X11: The "
         "DISPLAY environment variable is missing)."},
        {":1", "wayland-0", nullptr, false,  // GLFW said nothing: no brackets
         "Veltrano needs a desktop to show its window: the display :1 could not be opened."},
        {":0", nullptr, "GLX: Failed to create context: GLXBadFBConfig", true,
         "Veltrano could not open its window on the display :0, which must offer OpenGL 3.3 (GLX: Failed to "
         "create context: GLXBadFBConfig)."},
        {nullptr, nullptr, nullptr, true, "Veltrano could not open its window: it needs OpenGL 3.3."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_failure_text(c.display, c.wayland, c.reason, c.glfw_started), c.want)
            << (c.display ? c.display : "(null)") << " " << (c.wayland ? c.wayland : "(null)");
}
