// Self-update, first half: ask the maker's server which build it offers, accept only a newer
// build signed with the maker's Ed25519 key, download it beside the running program and check
// its SHA-256 against the signed digest. The outcome is left in one locked UpdateState.
#pragma once
#include "common/clock.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

struct UpdateState {
    std::mutex mutex;                      // guards every member below; never held across I/O
    int32_t offered_build = 0;             // "build" of the last version reply that parsed
    std::string notes;                     // its "notes"
    std::string message;                   // outcome of the last check or install that set one
    bool ready = false;                    // a verified download waits to be installed
    bool busy = false;                     // a check is running
    SteadyTime ready_time;                 // steady_now() when ready was set
    std::filesystem::path download_path;   // the verified download, set with ready
    std::string download_sha256;           // its signed digest, checked again right before the swap
};

// A copy of what the window shows, taken under the mutex.
struct UpdateStatus {
    int32_t offered_build = 0;
    std::string notes;
    std::string message;
    bool ready = false;
    bool busy = false;
    SteadyTime ready_time;
};

// The program's one update state, alive for the whole run.
extern UpdateState update_state;

UpdateStatus update_status(UpdateState& state);
// Clears busy and, when the text is not empty, stores it as the message.
void end_update_check(UpdateState& state, const std::string& message);

// The check-and-download job; exe is the running program's path, the download goes to exe +
// ".download". Returns at once while another check runs or an update is ready.
void check_for_update(UpdateState& state, const std::filesystem::path& exe);

// Cleared at shutdown: a version request or download in flight stops within about a second
// (it then counts as a failed transfer) instead of holding the shutdown up.
extern std::atomic<bool> update_transfers_allowed;
void stop_update_transfers();

// The running executable's path (/proc/self/exe); the working folder + "Veltrano" when unreadable.
std::filesystem::path exe_path();
// 64 lower-case hex characters; empty when the file cannot be read.
std::string file_sha256_hex(const std::filesystem::path& path);
// Standard or URL-safe base64 with or without "=" padding; empty on a decoding error.
std::string base64_decode(const std::string& text);
// Pure Ed25519 under update_public_key_setting; false on any failure.
bool verify_ed25519(const std::string& message, const std::string& signature);
// verify_ed25519 of the message and the decoded "sig" text.
bool verify_update_signature(const std::string& message, const std::string& sig_text);

// A version reply (four short members) past this ends the check quietly, as a failed request does.
constexpr size_t version_reply_limit = 2 * 1024 * 1024;

// A download that grows past this is stopped and deleted.
constexpr uint64_t update_download_limit = 512ull * 1024 * 1024;
struct DownloadTarget {
    FILE* file = nullptr;
    uint64_t written = 0;
};
// The download's libcurl write callback: fwrite into target's file. Taking fewer bytes than
// offered (a short write, or the size limit reached) makes libcurl fail the transfer.
size_t curl_write_to_file(char* data, size_t size, size_t count, void* target);

// A JSON integer that fits in 32 bits (a float, a text or a larger number does not).
bool read_int32(const nlohmann::json& value, int32_t& out);
