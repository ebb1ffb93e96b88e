// The shipped program itself, started where a copy already holds the folder's lock: it must
// answer with the message and leave the folder alone. No display: the message goes to stderr.
#include "tests/app/window_session.h"

#include "app/single_instance.h"
#include "common/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(ShippedProgram, TurnsAwayASecondCopyInTheSameFolder)
{
    fs::path dir = make_temp_folder();
    fs::copy_file(VELTRANO_APP, dir / "Veltrano");
    // The lock a first copy in this folder would hold.
    std::string folder = fs::canonical(dir).string();
    int fd = -1;
    ASSERT_EQ(take_instance_lock(instance_lock_folder() + "/" + instance_name(folder) + ".lock", 0, fd),
              InstanceCheck::first);

    pid_t pid = start_program(dir / "Veltrano", {}, "", dir / "output.txt");
    int code = -1;
    ASSERT_TRUE(wait_for_exit(pid, 30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(dir / "output.txt"), "Veltrano is already open. Check the taskbar.\n");
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_FALSE(fs::exists(dir / "config"));
    close(fd);
    fs::remove_all(dir);
}
