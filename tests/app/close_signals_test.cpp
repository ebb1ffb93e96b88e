#include "app/close_signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// Each signal, and the same one again as during the shutdown, only marks the close: the
// process lives on to run its shutdown. A child takes them, so the test runner keeps its own
// handling of the three.
TEST(CloseSignals, OnlyMarkTheCloseAlsoWhenTheyComeAgain)
{
    const struct {
        const char* name;
        int sig;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            catch_close_signals();
            bool marked_before = close_signal_received();
            raise(c.sig);
            bool marked = close_signal_received();
            raise(c.sig);
            _exit(!marked_before && marked && close_signal_received() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the signal was not marked";
    }
}
