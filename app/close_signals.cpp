#include "app/close_signals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

// A lock-free atomic is one of the few things a handler may touch; it may run on any thread.
static std::atomic<bool> close_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler needs a lock-free flag");

static void on_close_signal(int)
{
    close_signal.store(true);
}

void catch_close_signals()
{
    struct sigaction action = {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    // Reads and waits that the signal interrupts go on, rather than failing halfway.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // One ignored at start was meant to be: nohup's SIGHUP, a background job's SIGINT.
        struct sigaction current = {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

bool close_signal_received()
{
    return close_signal.load();
}
