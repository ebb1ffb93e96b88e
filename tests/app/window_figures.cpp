// Prints figures of the program under Xvfb: the time from start to its first drawn frame, its
// resident memory after a minute without input, and the processor time it used in that minute
// and in a minute minimised. Not a test; run it by hand, with the seconds of each phase and
// another build of the test program to compare with (for instance one built before a change):
//   ./build/tests/window_figures [60 [PROGRAM]]
#include "tests/app/window_session.h"

#include "common/files.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

static long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// User plus system time of the whole process (every thread), in seconds.
static double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which is in brackets and may hold spaces.
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

static void print_cpu(const char* phase, pid_t pid, int seconds)
{
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double used = cpu_seconds(pid) - before;
    printf("processor time %s for %d s: %.2f s (%.1f%% of one core)\n", phase, seconds, used, 100.0 * used / seconds);
    fflush(stdout);
}

// What a window manager does when the user minimises the window, or restores it: WM_STATE,
// which the program reads, and the window taken off or put back on the screen.
static void set_minimised(Display* dpy, Window w, bool minimised)
{
    Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
    long state[2] = {minimised ? IconicState : NormalState, None};
    XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace, (unsigned char*)state, 2);
    if (minimised)
        XUnmapWindow(dpy, w);
    else
        XMapWindow(dpy, w);
    XSync(dpy, False);
}

int main(int argc, char** argv)
{
    int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    FakeHttpServer nowhere;
    nowhere.start();
    fs::path dir = make_temp_folder();
    fs::copy_file(argc > 2 ? argv[2] : VELTRANO_TEST_APP, dir / "Veltrano");
    write_file_atomic(dir / "test_settings.json", nlohmann::json{{"address", nowhere.url()}}.dump());

    Xvfb xvfb;
    XConnection x(xvfb.display);
    auto start = std::chrono::steady_clock::now();
    ProgramGuard program{start_program(dir / "Veltrano", {}, xvfb.display, dir / "output.txt")};
    XWindow w = 0;
    const Rgb logo{55, 115, 245};
    // Poll as fast as the server answers: a 1-pixel read of the logo.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        if (!w)
            w = x.wait_for_window(program.pid, 0);
        if (w && x.pixel(w, 22, 28) == logo)
            break;
    }
    double first_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("start to first frame: %.0f ms\n", first_frame_ms);
    fflush(stdout);

    print_cpu("idle", program.pid, idle_seconds);
    printf("resident memory after %d s idle: %.1f MiB\n", idle_seconds, resident_kib(program.pid) / 1024.0);
    set_minimised(x.dpy, w, true);
    print_cpu("minimised", program.pid, idle_seconds);
    set_minimised(x.dpy, w, false);

    x.request_close(w);
    int code = -1;
    wait_for_exit(program.pid, 30000, code);
    printf("exit code: %d\n", code);
    fs::remove_all(dir);
    return code;
}
