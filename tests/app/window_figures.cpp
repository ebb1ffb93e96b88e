// Prints two figures of the program under Xvfb: the time from start to its first drawn frame,
// and its resident memory after a minute without input. Not a test; run it by hand:
//   ./build/tests/window_figures
#include "tests/app/window_session.h"

#include "common/files.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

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

int main(int argc, char** argv)
{
    int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    FakeHttpServer nowhere;
    nowhere.start();
    fs::path dir = make_temp_folder();
    fs::copy_file(VELTRANO_TEST_APP, dir / "Veltrano");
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

    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    printf("resident memory after %d s idle: %.1f MiB\n", idle_seconds, resident_kib(program.pid) / 1024.0);

    x.request_close(w);
    int code = -1;
    wait_for_exit(program.pid, 30000, code);
    printf("exit code: %d\n", code);
    fs::remove_all(dir);
    return code;
}
