// Start-up and shutdown, in order.
#include "app/single_instance.h"
#include "common/files.h"
#include "engine/backtest.h"
#include "engine/engine.h"
#include "engine/worker.h"
#include "common/detached.h"
#include "ui/message_window.h"
#include "ui/shell.h"
#include "ui/window.h"

#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>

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

    int result = run_window("Veltrano", 1360, 880, draw_frame);

    // A 7-day test's download stops within a second, so the wait below stays short.
    stop_backtest(engine);
    stop_engine(engine);
    // A connection test still running uses the engine: let it end before the engine goes.
    wait_for_detached_jobs();
    return result;
}
