#include "ui/platform_open.h"

#include "ui/spawn.h"

#include <cerrno>
#include <mutex>
#include <sys/wait.h>
#include <system_error>
#include <thread>

// Written by the threads that wait for the opener, taken by the page. Never destroyed, so
// a wait that ends while the program exits finds it still there.
struct FailedLink {
    std::mutex mutex;
    std::string url;  // empty: nothing to report
};

static FailedLink& failed_link()
{
    static FailedLink* failed = new FailedLink;
    return *failed;
}

bool take_failed_link(std::string& url)
{
    FailedLink& f = failed_link();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.url.empty())
        return false;
    url = std::move(f.url);
    f.url.clear();
    return true;
}

std::string link_failed_message(const std::string& url)
{
    return "Could not open a web browser. The address is on the clipboard: " + url;
}

bool open_url(const std::string& url)
{
    // Only web links: a path or another scheme would make the opener run or show local files.
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0)
        return false;
    pid_t pid = spawn_program({"xdg-open", url});
    if (pid < 0)
        return false;
    // The opener may stay until the browser closes; reap it off the main thread. It ends with
    // an error when no browser is set up (xdg-open: "no method available").
    FailedLink& failed = failed_link();
    try {
        std::thread([pid, url, &failed] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::lock_guard<std::mutex> lock(failed.mutex);
                failed.url = url;
            }
        }).detach();
    } catch (const std::system_error&) {
        // Left as a zombie until the program ends.
    }
    return true;
}

bool key_file_picker_available()
{
    static const bool available = program_on_path("zenity");
    return available;
}

bool pick_key_file(std::string& path)
{
    std::string out;
    if (!run_for_output({"zenity", "--file-selection", "--title=Pick the private key file Kalshi downloaded",
                         "--file-filter=Key files (*.pem;*.key;*.txt) | *.pem *.key *.txt",
                         "--file-filter=All files | *"},
                        out))
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (out.empty())
        return false;
    path = out;
    return true;
}
