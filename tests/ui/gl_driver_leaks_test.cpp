// The GL driver's own leaks never fail a run under AddressSanitizer, while a leak of the
// program's own still does. Each case runs a small probe program, since LeakSanitizer checks
// at a process's exit.
#include "common/files.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
namespace {

struct ProbeRun {
    int exit_code = -1;
    std::string err;
};

ProbeRun run_probe(const std::string& mode)
{
    fs::path dir = make_temp_folder();
    fs::path err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {VELTRANO_LEAK_PROBE, mode, VELTRANO_LEAKY_DRIVER};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ProbeRun run;
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
        WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    posix_spawn_file_actions_destroy(&actions);
    run.err = read_file(err);
    fs::remove_all(dir);
    return run;
}

}  // namespace
#endif

TEST(GlDriverLeaks, OnlyTheProgramsOwnLeaksAreReported)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only builds with AddressSanitizer check for leaks";
#else
    struct Case {
        const char* mode;
        bool reported;
    };
    const Case cases[] = {
        {"driver-kept", false},
        // What happened before the driver was kept: a report without a module name.
        {"driver-gone", true},
        {"own", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProbeRun run = run_probe(c.mode);
        EXPECT_EQ(run.err.find("LeakSanitizer: detected memory leaks") != std::string::npos, c.reported) << run.err;
        EXPECT_EQ(run.exit_code != 0, c.reported) << run.err;
        if (!c.reported) {
            EXPECT_NE(run.err.find("_dri.so"), std::string::npos) << "no suppression matched: " << run.err;
        }
    }
#endif
}
