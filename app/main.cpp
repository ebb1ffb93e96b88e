// Start-up and shutdown, in order.
#include "app/single_instance.h"
#include "common/files.h"
#include "engine/backtest.h"
#include "engine/engine.h"
#include "engine/worker.h"
#include "common/detached.h"
#include "services/remote_link.h"
#include "services/remote_loop.h"
#include "ui/message_window.h"
#include "ui/shell.h"
#include "ui/window.h"

#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <thread>

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_ALL);

    // Every relative path from here on lies beside the executable.
    std::error_code ec;
    std::filesystem::current_path(app_dir(), ec);
    if (ec) {
        fprintf(stderr, "Veltrano cannot work in its own folder: %s\n", ec.message().c_str());
        return 1;
    }

    // One copy per installation folder; after an update the old copy may still be closing.
    bool updated = argc > 1 && std::strcmp(argv[1], "--updated") == 0;
    if (check_single_instance(std::filesystem::current_path().string(), updated) == InstanceCheck::already_open) {
        show_message_window("Veltrano", "Veltrano is already open. Check the taskbar.");
        return 0;
    }

    Engine engine;
    app_engine = &engine;
    start_engine(engine);

    std::thread remote;
    if (load_remote_link())
        remote = std::thread(remote_loop);

    int result = run_window("Veltrano", 1360, 880, draw_frame);

    // A 7-day test's download stops within a second, so the wait below stays short.
    stop_backtest(engine);
    // A relay request in progress finishes first (at most its 6 s time-out).
    remote_running.exchange(false);
    if (remote.joinable())
        remote.join();
    stop_engine(engine);
    // A connection test still running uses the engine: let it end before the engine goes.
    wait_for_detached_jobs();
    return result;
}
