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

// How long a start with "--updated" waits for the copy that installed it to close. That copy
// first finishes its trading pass and the phone remote's request (up to 12 s each) and may be
// in the middle of a 7-day test's download; a shorter wait can end with no copy running.
constexpr int after_update_wait_ms = 120000;

// The whole check for this process: folder is the installation folder, after_update waits
// after_update_wait_ms for a closing copy. The lock, when taken, is held until the process ends.
InstanceCheck check_single_instance(const std::string& folder, bool after_update);
