/*
 * Tests the file helpers with relative paths while a TempDir lives for each test. Reads must cope
 * with missing, empty and size-less kernel files. Atomic writes must create folders, keep every
 * byte and leave no .tmp file behind. Replacements must honour the given mode and report refusals
 * with the system's error text. A forked child writes under a 64-byte file-size limit, and the old
 * file must stay whole; the child reports back only through its exit code.
 */
#include "common/files.h"

#include "tests/support/temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(Files, ReadFileMissingIsEmpty)
{
    TempDir dir;
    // A missing file reads as an empty string, not as a failure.
    EXPECT_EQ(read_file("nothing-here"), "");
}

TEST(Files, ReadFileTakesWhatTheSizeDoesNotTell)
{
    // A kernel file says its size is 0 and still has text; an empty file has none.
    EXPECT_NE(read_file("/proc/self/status").find("Name:"), std::string::npos);
    TempDir dir;
    ASSERT_TRUE(write_file_atomic("empty", ""));
    EXPECT_EQ(read_file("empty"), "");
}

TEST(Files, WriteAtomicCreatesFoldersAndLeavesNoTmp)
{
    TempDir dir;
    // The explicit length keeps the embedded NUL, where a C-string constructor would stop. The CR
    // LF shows that no newline is translated.
    std::string text("a\0b\r\n", 5);
    ASSERT_TRUE(write_file_atomic("new/deeper/file.json", text));
    EXPECT_EQ(read_file("new/deeper/file.json"), text);
    EXPECT_FALSE(fs::exists("new/deeper/file.json.tmp"));

    // A second write over an existing file replaces it completely.
    ASSERT_TRUE(write_file_atomic("new/deeper/file.json", "second"));
    EXPECT_EQ(read_file("new/deeper/file.json"), "second");
}

TEST(Files, ReplaceWithoutFolderFails)
{
    TempDir dir;
    std::string error;
    EXPECT_FALSE(replace_file_atomic("missing/file.json", "x", 0666, &error));
    EXPECT_FALSE(fs::exists("missing"));
    // The error is the strerror text for ENOENT.
    EXPECT_EQ(error, "No such file or directory");
}

TEST(Files, PrivateModeIsOwnerOnly)
{
    TempDir dir;
    ASSERT_TRUE(replace_file_atomic("key.pem", "secret\n", 0600));
    struct stat st{};
    ASSERT_EQ(stat("key.pem", &st), 0);
    // Masking with 0777 drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, FailedWriteKeepsOldFile)
{
    TempDir dir;
    ASSERT_TRUE(write_file_atomic("state.json", "old and whole"));
    // A child whose file-size limit makes every larger write fail, as a full disk would.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ turns a write past the limit into an EFBIG failure instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        // A 64-byte limit, so each 100000-byte write below crosses it.
        struct rlimit lim{64, 64};
        setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = write_file_atomic("state.json", std::string(100000, 'x'));
        std::string error;
        // Or-ing with ok keeps a success reported by the first call.
        ok = replace_file_atomic("state.json", std::string(100000, 'x'), 0666, &error) || ok;
        // Exit 1 means a call claimed success, 0 means both failed with EFBIG's text, and 2 means
        // any other error; the parent checks these codes.
        _exit(ok ? 1 : error == "File too large" ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "a failed write was reported as a success";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the failed write's error does not say why";
    EXPECT_EQ(read_file("state.json"), "old and whole");
    EXPECT_FALSE(fs::exists("state.json.tmp"));
}

TEST(Files, TargetThatIsAFolderFails)
{
    TempDir dir;
    fs::create_directories("taken/inner");
    EXPECT_FALSE(write_file_atomic("taken", "x"));
    std::string error;
    EXPECT_FALSE(replace_file_atomic("taken", "x", 0666, &error));
    EXPECT_EQ(error, "Is a directory");
    // The refused write must leave the folder and its contents in place.
    EXPECT_TRUE(fs::is_directory("taken/inner"));
}

TEST(Files, AppDirIsTheExecutablesFolder)
{
    EXPECT_EQ(app_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}
