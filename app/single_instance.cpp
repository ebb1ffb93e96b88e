/*
 * Finds a per-user lock folder, names a lock file there after the installation path, and takes an
 * exclusive flock on it, polling every 50 ms until the wait runs out. The descriptor is kept open
 * in a static, so the lock lasts until the process ends. Failing to make the folder or to open the
 * file yields unguarded, and the program then runs without a lock.
 */
#include "app/single_instance.h"

#include "common/fnv1a.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::string instance_name(const std::string& folder)
{
    std::string lower = folder;
    // Only ASCII A-Z is folded, so /Opt/Veltrano and /opt/veltrano share one lock; every other
    // byte passes through unchanged.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return "Veltrano_" + std::to_string(fnv1a_64(lower));
}

// Another user who made the folder first could swap our lock file.
bool private_folder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

std::string instance_lock_folder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && private_folder(runtime))
        return runtime;
    std::string tmp = "/tmp/veltrano-" + std::to_string(::getuid());
    // EEXIST is accepted because private_folder then checks the owner, type and mode of whatever
    // is already there.
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return private_folder(tmp) ? tmp : std::string();
}

InstanceCheck take_instance_lock(const std::string& lock_path, int wait_ms, int& fd)
{
    // Close-on-exec: a program we start must not keep the lock after we end.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return InstanceCheck::unguarded;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return InstanceCheck::first;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            fd = -1;
            return InstanceCheck::unguarded;
        }
        // With wait_ms 0 the first busy try ends here as already_open.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    fd = -1;
    return InstanceCheck::already_open;
}

InstanceCheck check_single_instance(const std::string& folder, bool after_update)
{
    std::string lock_folder = instance_lock_folder();
    if (lock_folder.empty())
        return InstanceCheck::unguarded;
    static int lock_fd = -1;  // never closed
    return take_instance_lock(lock_folder + "/" + instance_name(folder) + ".lock", after_update ? after_update_wait_ms : 0, lock_fd);
}
