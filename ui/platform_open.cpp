#include "ui/platform_open.h"

#include "ui/spawn.h"

#include <cerrno>
#include <sys/wait.h>
#include <system_error>
#include <thread>

bool open_url(const std::string& url)
{
    // Only web links: a path or another scheme would make the opener run or show local files.
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0)
        return false;
    pid_t pid = spawn_program({"xdg-open", url});
    if (pid < 0)
        return false;
    // The opener may stay until the browser closes; reap it off the main thread.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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
