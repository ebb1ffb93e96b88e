// One running copy per installation folder and user: a lock file held with flock.
#pragma once
#include <string>

// "Veltrano_" and the decimal 64-bit FNV-1a of the folder's path with A-Z lower-cased.
std::string instance_name(const std::string& folder);

// A real folder (not a link) of this user that no one else may enter.
bool private_folder(const std::string& path);

// The per-user folder for lock files: $XDG_RUNTIME_DIR when it is a private folder of this
// user, else /tmp/veltrano-<uid> (made 0700). Empty when neither is safe to use.
std::string instance_lock_folder();

enum class InstanceCheck {
    first,         // the lock is ours until the process ends
    already_open,  // another copy holds it (also after waiting)
    unguarded,     // no lock could be made; the program runs without one
};

// Takes the lock file, waiting up to wait_ms for another holder to let go. The lock's file
// descriptor is stored in fd (left open: the lock lasts as long as the process).
InstanceCheck take_instance_lock(const std::string& lock_path, int wait_ms, int& fd);

// The whole check for this process: folder is the installation folder, after_update waits
// 15 s for a closing copy. The lock, when taken, is held until the process ends.
InstanceCheck check_single_instance(const std::string& folder, bool after_update);
