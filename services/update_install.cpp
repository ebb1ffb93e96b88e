// [SECTION] The frame's update turn
// [SECTION] Install
// [SECTION] Start-up after an update
#include "services/update_install.h"

#include "common/clock.h"
#include "common/detached.h"
#include "common/files.h"
#include "common/outside_json.h"
#include "engine/engine.h"
#include "services/resume_live.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;
using nlohmann::json;

UpdateTimes update_times;
bool started_after_update = false;
bool update_tick_started = false;
SteadyTime next_update_check;
bool install_started = false;

//-----------------------------------------------------------------------------
// [SECTION] The frame's update turn
//-----------------------------------------------------------------------------

static void update_check_job(const fs::path& exe)
{
    check_for_update(update_state, exe);
}

UpdateTickAction update_tick(SteadyTime now, const fs::path& exe)
{
    UpdateTickAction action;
    if (!update_tick_started) {
        update_tick_started = true;
        next_update_check = now + (started_after_update ? update_times.first_check_after_update : update_times.first_check);
    }
    UpdateStatus s = update_status(update_state);
    if (!s.ready) {
        // A check still running keeps the schedule where it is.
        if (!s.busy && now > next_update_check) {
            next_update_check = now + update_times.check_interval;
            run_detached([exe] { update_check_job(exe); });
        }
        return action;
    }
    if (install_started || now - s.ready_time <= update_times.install_delay)
        return action;

    install_started = true;
    // What the next start needs; a failed write does not stop the install. The resume file is
    // stamped with the date: the next start compares it with its own wall clock.
    write_file_atomic(fs::path("data") / "resume_live.json", resume_live_json(*app_engine, now_seconds()));
    write_file_atomic(fs::path("data") / "update_notes.json", update_notes_json(s.offered_build, s.notes));
    if (install_update(update_state, exe)) {
        action.close_window = true;
        return action;
    }
    install_started = false;
    std::error_code ec;
    fs::remove(fs::path("data") / "resume_live.json", ec);
    action.message = update_status(update_state).message;
    return action;
}

//-----------------------------------------------------------------------------
// [SECTION] Install
//-----------------------------------------------------------------------------

static bool install_failed(UpdateState& state, const char* message)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.message = message;
    state.ready = false;
    return false;
}

// The program itself, never a shell: argv is the path and "--updated", in the program's folder.
static bool start_updated_program(const fs::path& exe)
{
    std::string path = exe.string();
    std::string arg = "--updated";
    char* argv[] = {&path[0], &arg[0], nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    std::string folder = exe.parent_path().string();
    // Nothing of ours but the standard three streams is handed on.
    bool ok = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
              posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0;
    pid_t pid = -1;
    // glibc reports a failed exec (a file that is no program) here, not in the child.
    ok = ok && posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

bool install_update(UpdateState& state, const fs::path& exe)
{
    fs::path download;
    std::string digest;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        download = state.download_path;
        digest = state.download_sha256;
    }
    if (download.empty())
        return false;

    // The verified file lay on disk through the countdown: check it again right before it
    // replaces the program, and throw away one that changed.
    std::error_code ec;
    if (file_sha256_hex(download) != digest) {
        fs::remove(download, ec);
        return install_failed(state, "Couldn't install the update.");
    }

    fs::path old = exe;
    old += ".old";
    fs::remove(old, ec);
    struct stat st;
    mode_t mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0700;
    if (::rename(exe.c_str(), old.c_str()) != 0)
        return install_failed(state, "Couldn't install the update (file in use).");

    // Only now, with both checks passed, may the download become a program.
    if (::chmod(download.c_str(), mode) != 0 || ::rename(download.c_str(), exe.c_str()) != 0) {
        ::rename(old.c_str(), exe.c_str());
        return install_failed(state, "Couldn't install the update.");
    }
    if (!start_updated_program(exe)) {
        ::rename(old.c_str(), exe.c_str());
        return install_failed(state, "Couldn't install the update.");
    }
    return true;
}

void finish_update_hand_over(Engine& engine)
{
    if (!install_started)
        return;
    write_file_atomic(fs::path("data") / "resume_live.json", resume_live_json(engine));
}

void remove_update_leftovers(const fs::path& exe)
{
    std::error_code ec;
    fs::path old = exe, download = exe;
    old += ".old";
    download += ".download";
    fs::remove(old, ec);
    fs::remove(download, ec);
}

//-----------------------------------------------------------------------------
// [SECTION] Start-up after an update
//-----------------------------------------------------------------------------

std::string update_notes_json(int32_t build, const std::string& notes)
{
    return json{{"build", build}, {"notes", notes}}.dump();
}

std::string take_update_notes(int32_t build)
{
    const fs::path file = fs::path("data") / "update_notes.json";
    std::string text = read_file(file), notes;
    if (!text.empty()) {
        json j = parse_outside_json(text, false);
        int32_t file_build = 0;
        if (j.is_object() && (!j.contains("build") || read_int32(j["build"], file_build)) && file_build == build &&
            j.contains("notes") && j["notes"].is_string())
            notes = j["notes"].get<std::string>();
    }
    std::error_code ec;
    fs::remove(file, ec);
    return notes;
}

void pause_after_update()
{
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::duration<double>(update_times.after_update_pause));
}
