// The GL driver's own leaks never fail a run under AddressSanitizer, while a leak of the
// program's own still does. Each case runs a small probe program, since LeakSanitizer checks
// at a process's exit.
#include "common/files.h"
#include "tests/support/temp_dir.h"

#include <cstring>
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

// asan_options, when given, replaces ASAN_OPTIONS in the probe's environment.
ProbeRun run_probe(const std::string& mode, const char* asan_options = nullptr)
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
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; e++)
        if (!asan_options || strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env_texts.push_back(*e);
    if (asan_options)
        env_texts.push_back(std::string("ASAN_OPTIONS=") + asan_options);
    std::vector<char*> envp;
    for (std::string& e : env_texts)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    ProbeRun run;
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0 && waitpid(pid, &status, 0) == pid &&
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

// The sanitizer runtime of GCC up to 13 crashes its own leak check when a dynamic TLS block
// starts 16 bytes into a page; the driver's modules have dynamic TLS, so a window test met it
// at random. The probe puts the stand-in driver's block exactly there.
TEST(GlDriverLeaks, TheLeakCheckSurvivesTheDriversTlsWhereverItLies)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only builds with AddressSanitizer check for leaks";
#else
    const char* fatal = "LeakSanitizer has encountered a fatal error";
    // Only what the program itself sets: the test command's own options are left out.
    ProbeRun run = run_probe("tls", "detect_leaks=1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find(fatal), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("detected memory leaks"), std::string::npos) << run.err;

    // The same run with the runtime's TLS tracking back on meets the fault, so the probe
    // really puts the block where it matters.
    ProbeRun unguarded = run_probe("tls", "detect_leaks=1:intercept_tls_get_addr=1");
    EXPECT_NE(unguarded.exit_code, 0) << unguarded.err;
    EXPECT_NE(unguarded.err.find(fatal), std::string::npos) << unguarded.err;
#endif
}
