#include "app/single_instance.h"

#include "tests/support/temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(InstanceName, HashOfTheLowerCasedFolder)
{
    // The 64-bit FNV-1a of the bytes of "c:\apps\trader".
    EXPECT_EQ(instance_name("C:\\Apps\\Trader"), "Veltrano_11655717636428684572");
    EXPECT_EQ(instance_name("c:\\apps\\TRADER"), "Veltrano_11655717636428684572");
    EXPECT_NE(instance_name("C:\\Apps\\Trader2"), instance_name("C:\\Apps\\Trader"));
    // Only A-Z are lowered: the two bytes of an accented capital stay as they are.
    EXPECT_NE(instance_name("/opt/\xC3\x89t\xC3\xa9"), instance_name("/opt/\xC3\xa9t\xC3\xa9"));
    EXPECT_EQ(instance_name(""), "Veltrano_14695981039346656037");  // the offset basis
}

TEST(InstanceLock, SecondTakerIsTurnedAway)
{
    fs::path dir = make_temp_folder();
    std::string lock = (dir / "Veltrano_1.lock").string();
    int first = -1, second = -1;
    ASSERT_EQ(take_instance_lock(lock, 0, first), InstanceCheck::first);
    EXPECT_EQ(take_instance_lock(lock, 0, second), InstanceCheck::already_open);
    EXPECT_EQ(second, -1);
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);  // programs we start must not inherit it
    close(first);
    EXPECT_EQ(take_instance_lock(lock, 0, second), InstanceCheck::first);
    close(second);
    fs::remove_all(dir);
}

TEST(InstanceLock, AfterAnUpdateWaitsForTheClosingCopy)
{
    fs::path dir = make_temp_folder();
    std::string lock = (dir / "Veltrano_2.lock").string();
    int old_copy = -1, new_copy = -1;
    ASSERT_EQ(take_instance_lock(lock, 0, old_copy), InstanceCheck::first);
    std::thread closing([old_copy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(old_copy);
    });
    EXPECT_EQ(take_instance_lock(lock, 15000, new_copy), InstanceCheck::first);
    closing.join();
    close(new_copy);
    fs::remove_all(dir);
}

TEST(InstanceLock, OnlyAStartAfterAnUpdateWaitsForTheCopyHoldingTheFolder)
{
    fs::path dir = make_temp_folder();
    std::string folder = (dir / "Install").string();
    std::string lock = instance_lock_folder() + "/" + instance_name(folder) + ".lock";
    int old_copy = -1;
    ASSERT_EQ(take_instance_lock(lock, 0, old_copy), InstanceCheck::first);
    EXPECT_EQ(check_single_instance(folder, false), InstanceCheck::already_open);
    std::thread closing([old_copy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(old_copy);
    });
    EXPECT_EQ(check_single_instance(folder, true), InstanceCheck::first);
    closing.join();
    // The copy that installed the update may take longer than 15 s to close: its trading pass
    // and the phone remote's join each wait on requests of up to 12 s, a 7-day test's download
    // longer. The wait itself is not sat out here.
    EXPECT_EQ(after_update_wait_ms, 120000);
    fs::remove(lock);
    fs::remove_all(dir);
}

TEST(InstanceLock, WaitEndsAfterItsTimeOut)
{
    fs::path dir = make_temp_folder();
    std::string lock = (dir / "Veltrano_3.lock").string();
    int holder = -1, waiter = -1;
    ASSERT_EQ(take_instance_lock(lock, 0, holder), InstanceCheck::first);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take_instance_lock(lock, 400, waiter), InstanceCheck::already_open);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    close(holder);
    fs::remove_all(dir);
}

TEST(InstanceLock, ASymlinkInPlaceOfTheLockIsNotFollowed)
{
    fs::path dir = make_temp_folder();
    fs::path target = dir / "elsewhere";
    fs::create_symlink(target, dir / "Veltrano_4.lock");
    int fd = -1;
    EXPECT_EQ(take_instance_lock((dir / "Veltrano_4.lock").string(), 0, fd), InstanceCheck::unguarded);
    EXPECT_FALSE(fs::exists(target));
    fs::remove_all(dir);
}

// Runs the body with XDG_RUNTIME_DIR set to value (unset when null), then puts it back.
template <class F>
static void with_runtime_dir(const char* value, F body)
{
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    if (value)
        setenv("XDG_RUNTIME_DIR", value, 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    body();
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(InstanceLockFolder, OnlyAPrivateFolderOfThisUser)
{
    std::string fallback = "/tmp/veltrano-" + std::to_string(getuid());
    fs::path dir = make_temp_folder();  // mkdtemp makes it 0700
    with_runtime_dir(dir.c_str(), [&] { EXPECT_EQ(instance_lock_folder(), dir.string()); });

    chmod(dir.c_str(), 0755);  // others may enter: not used
    with_runtime_dir(dir.c_str(), [&] { EXPECT_EQ(instance_lock_folder(), fallback); });
    with_runtime_dir("relative/dir", [&] { EXPECT_EQ(instance_lock_folder(), fallback); });
    with_runtime_dir(nullptr, [&] { EXPECT_EQ(instance_lock_folder(), fallback); });

    struct stat st;
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    fs::remove_all(dir);
}

TEST(InstanceLockFolder, PrivateFolderCheck)
{
    fs::path dir = make_temp_folder();
    EXPECT_TRUE(private_folder(dir.string()));
    fs::create_directory_symlink(dir, dir.string() + "-link");
    EXPECT_FALSE(private_folder(dir.string() + "-link"));  // a link could be swapped
    chmod(dir.c_str(), 0770);
    EXPECT_FALSE(private_folder(dir.string()));
    chmod(dir.c_str(), 0700);
    if (getuid() == 0) {
        // Made by another user ("nobody") before us.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(private_folder(dir.string()));
    }
    EXPECT_FALSE(private_folder((dir / "missing").string()));
    fs::remove(dir.string() + "-link");
    fs::remove_all(dir);
}
