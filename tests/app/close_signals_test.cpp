#include "app/close_signals.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs body in a child, so the test runner keeps its own handling of the three signals, and
// returns the child's exit code; -1, with a failure, when a signal ended it.
static int exit_code_in_child(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "waitpid failed";
        return -1;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

// Each signal, and the same one again as during the shutdown, only marks the close: the
// process lives on to run its shutdown.
TEST(CloseSignals, OnlyMarkTheCloseAlsoWhenTheyComeAgain)
{
    const struct {
        const char* name;
        int sig;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = exit_code_in_child([&] {
            catch_close_signals();
            bool marked_before = close_signal_received();
            raise(c.sig);
            bool marked = close_signal_received();
            raise(c.sig);
            return !marked_before && marked && close_signal_received() ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << "the signal was not marked";
    }
}

// A signal ignored when the program starts (nohup ignores SIGHUP, a shell without job control
// SIGINT of a background job) stays ignored: it neither closes nor marks the close. The
// others still mark it.
TEST(CloseSignals, OneIgnoredAtStartStaysIgnored)
{
    enum { ok, handler_installed, marked_by_ignored, other_not_marked };
    const struct {
        const char* name;
        int ignored, other;
    } cases[] = {
        {"SIGHUP under nohup", SIGHUP, SIGTERM},
        {"SIGINT in a background job", SIGINT, SIGHUP},
        {"SIGTERM", SIGTERM, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = exit_code_in_child([&] {
            signal(c.ignored, SIG_IGN);
            catch_close_signals();
            raise(c.ignored);
            struct sigaction now = {};
            sigaction(c.ignored, nullptr, &now);
            if (now.sa_handler != SIG_IGN)
                return (int)handler_installed;
            if (close_signal_received())
                return (int)marked_by_ignored;
            raise(c.other);
            return close_signal_received() ? (int)ok : (int)other_not_marked;
        });
        EXPECT_EQ(code, ok) << "1: the handler replaced the ignore, 2: the ignored signal marked the close, "
                               "3: the other signal did not";
    }
}
