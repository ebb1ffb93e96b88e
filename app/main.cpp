// Start-up and shutdown, in order.
#include "app/close_signals.h"
#include "app/engine_worker.h"
#include "app/single_instance.h"
#include "common/files.h"
#include "engine/backtest.h"
#include "engine/engine.h"
#include "common/build_settings.h"
#include "common/detached.h"
#include "common/http_request.h"
#include "exchange/live_client.h"
#include "services/remote_link.h"
#include "services/remote_loop.h"
#include "services/resume_live.h"
#include "services/update_install.h"
#include "ui/message_window.h"
#include "ui/shell.h"
#include "ui/update_display.h"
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
    // From here a logout or Ctrl+C closes as the close box does: the state is saved.
    catch_close_signals();

    // The hand-over from the program that installed this one.
    started_after_update = updated;
    if (started_after_update) {
        show_update_completed = true;
        update_notes_text = take_update_notes(build_number());
        pause_after_update();
    }
    remove_update_leftovers(exe_path());

    Engine engine;
    app_engine = &engine;
    start_engine(engine);
    // Bots that an update's restart left on real money go back on it.
    apply_resume_file(engine);

    std::thread remote;
    if (load_remote_link())
        remote = std::thread(remote_loop);

    // The loop sees a close signal within a frame, also one that came before the window.
    int result = run_window("Veltrano", 1360, 880, [] {
        if (close_signal_received())
            request_window_close();
        draw_frame();
    });
    // Started without a desktop: one line on why, rather than an end without a word.
    if (result != 0)
        fprintf(stderr, "%s\n", window_failure.c_str());

    // A 7-day test's download stops within a second, so the wait below stays short.
    stop_backtest(engine);
    // An update download in flight stops now rather than holding the shutdown up.
    stop_update_transfers();
    // So do the exchange's reads (a connection test, the worker's balance); an order on its
    // way still gets its answer.
    kalshi::live::stop_exchange_reads();
    // And the worker's public reads and its requests to the maker's server.
    stop_worker_requests();
    // A relay request in progress finishes first (at most its 6 s time-out); none starts after it.
    remote_running.exchange(false);
    if (remote.joinable())
        remote.join();
    stop_engine(engine);
    // After an installed update the new program puts back on real money what this one ended with.
    finish_update_hand_over(engine);
    // A connection test still running uses the engine: let it end before the engine goes.
    wait_for_detached_jobs();
    return result;
}
