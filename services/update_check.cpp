// [SECTION] Update state
// [SECTION] Digest, base64 and signature
// [SECTION] Version reply
// [SECTION] Download
// [SECTION] The check
#include "services/update_check.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_request.h"
#include "common/json_number.h"
#include "common/outside_json.h"
#include "services/computer_id.h"

#include <cerrno>
#include <curl/curl.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

//-----------------------------------------------------------------------------
// [SECTION] Update state
//-----------------------------------------------------------------------------

UpdateState update_state;
// Cleared once by stop_update_transfers. The download's progress callback and the version
// request's keep_going both read it, so clearing it aborts a running transfer.
std::atomic<bool> update_transfers_allowed{true};

void stop_update_transfers()
{
    update_transfers_allowed.store(false);
}

// All fields are copied under one lock, so a reader gets a consistent set. The download path and
// digest are not included.
UpdateStatus update_status(UpdateState& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    UpdateStatus s;
    s.offered_build = state.offered_build;
    s.notes = state.notes;
    s.message = state.message;
    s.ready = state.ready;
    s.busy = state.busy;
    s.ready_time = state.ready_time;
    return s;
}

// An empty message keeps the previous one, so a silent failure leaves the last shown text in
// place.
void end_update_check(UpdateState& state, const std::string& message)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.busy = false;
    if (!message.empty())
        state.message = message;
}

fs::path exe_path()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        return exe;
    // If /proc/self/exe cannot be read, the path falls back to a fixed file name in the current
    // directory.
    return fs::current_path(ec) / "Veltrano";
}

//-----------------------------------------------------------------------------
// [SECTION] Digest, base64 and signature
//-----------------------------------------------------------------------------

std::string file_sha256_hex(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buf(65536);
    while (ok) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 is end of file and counts as success; a negative return is a read
            // error and the digest is dropped.
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), (size_t)n) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return {};
    // Each byte becomes two lowercase hex digits, so SHA-256's 32 bytes give the 64 characters
    // that check_for_update requires.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string base64_decode(const std::string& text)
{
    // The URL-safe characters '-' and '_' are mapped to '+' and '/', so both base64 alphabets
    // decode.
    std::string padded = text;
    for (char& c : padded) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Padding is added up to a multiple of 4. For example, "QQ" becomes "QQ==".
    while (padded.size() % 4 != 0)
        padded += '=';
    if (padded.empty())
        return {};
    // Four input characters yield at most three bytes.
    std::string out(padded.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(padded.data()), (int)padded.size());
    // A negative result means a character outside the alphabet; the whole decode yields empty.
    if (n < 0)
        return {};
    // The decoder counts padding as zero bytes.
    int pad = 0;
    // Only the last two characters can hold padding. "QQ==" decodes to 3 bytes, 2 of them padding,
    // so 1 byte is kept.
    for (size_t i = padded.size() - 2; i < padded.size(); i++)
        if (padded[i] == '=')
            pad++;
    out.resize((size_t)std::max(0, n - pad));
    return out;
}

bool verify_ed25519(const std::string& message, const std::string& signature)
{
    // The key setting is decoded on every call. 32 bytes is an Ed25519 raw public key and 64 bytes
    // an Ed25519 signature; any other size fails.
    std::string key = base64_decode(update_public_key_setting);
    if (signature.size() != 64 || key.size() != 32)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 is verified in one shot, so no digest is named in the init call.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only a return of exactly 1 means the signature is valid; errors and mismatches both give
    // false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool verify_update_signature(const std::string& message, const std::string& sig_text)
{
    return verify_ed25519(message, base64_decode(sig_text));
}

//-----------------------------------------------------------------------------
// [SECTION] Version reply
//-----------------------------------------------------------------------------

bool read_int32(const json& value, int32_t& out)
{
    // An integer JSON type only: 49.0 is a float, another type than the reply's "build" has.
    std::optional<int32_t> v = value.is_number_integer() ? json_int32(value) : std::nullopt;
    // out is left untouched when the value is not a 32-bit integer.
    if (v)
        out = *v;
    return v.has_value();
}

// Filled from the version reply. Keys that are absent keep their defaults: build 0 and empty
// strings.
struct VersionOffer {
    int32_t build = 0;
    std::string sha256;
    std::string sig;
    std::string notes;
};

// False for a reply that is not a JSON object or has one of the four keys of another type.
static bool parse_version_reply(const std::string& body, VersionOffer& offer)
{
    json j = parse_outside_json(body, false);
    if (!j.is_object())
        return false;
    if (j.contains("build") && !read_int32(j["build"], offer.build))
        return false;
    // The three text members share one check: a key that is present must hold a string.
    for (auto [key, target] : {std::pair<const char*, std::string*>{"sha256", &offer.sha256},
                               {"sig", &offer.sig},
                               {"notes", &offer.notes}}) {
        if (!j.contains(key))
            continue;
        if (!j[key].is_string())
            return false;
        *target = j[key].get<std::string>();
    }
    return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Download
//-----------------------------------------------------------------------------

size_t curl_write_to_file(char* data, size_t size, size_t count, void* target)
{
    // written counts the bytes saved so far. A chunk that would pass update_download_limit is
    // refused whole: with a limit of 100 and 90 written, a 20-byte chunk returns 0, which libcurl
    // takes as a write error and aborts on.
    DownloadTarget* t = static_cast<DownloadTarget*>(target);
    uint64_t offered = (uint64_t)size * count;
    if (t->written + offered > update_download_limit)
        return 0;
    size_t written = fwrite(data, size, count, t->file);
    // A short fwrite returns less than was offered, which also makes libcurl abort.
    t->written += (uint64_t)written * size;
    return written * size;
}

// libcurl calls this about once a second and on every chunk; a non-zero answer aborts.
static int stop_when_cleared(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // Once the flag is cleared, this returns 1 and the transfer ends with
    // CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 0 : 1;
}

// cannot_create and failed lead to different messages; a failed download is also removed.
enum class DownloadResult { saved, cannot_create, failed };

// Streams the reply into a new owner-only file: nothing downloaded may be run, or read by
// another user, before its checks have passed. A failed transfer leaves the file behind.
static DownloadResult download_to(const fs::path& file, const std::string& url)
{
    // A leftover could be a link or carry wider permissions; the new file is made afresh.
    ::unlink(file.c_str());
    // O_EXCL with O_NOFOLLOW fails if anything reappeared at the path after the unlink. Mode 0600
    // keeps the file owner-only.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return DownloadResult::cannot_create;
    DownloadTarget target;
    // From here the FILE owns fd; the fclose below closes both.
    target.file = ::fdopen(fd, "wb");
    if (!target.file) {
        ::close(fd);
        return DownloadResult::cannot_create;
    }

    // If curl_easy_init fails, rc stays at this error and the result is failed.
    CURLcode rc = CURLE_FAILED_INIT;
    long status = 0;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (curl) {
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write_to_file);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
        // 300 s is the limit for the whole transfer.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
        // NOSIGNAL keeps libcurl's timeouts from using signals, which matters on a worker thread.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A reply announced as larger is refused before its first byte.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)update_download_limit);
        // The progress callback is only called while NOPROGRESS is 0.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_when_cleared);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &update_transfers_allowed);
        rc = curl_easy_perform(h);
        // status stays 0 when no response arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    }
    // Buffered bytes are flushed here, so a failed fclose means the file may be incomplete.
    bool closed = fclose(target.file) == 0;
    return rc == CURLE_OK && status == 200 && closed ? DownloadResult::saved : DownloadResult::failed;
}

//-----------------------------------------------------------------------------
// [SECTION] The check
//-----------------------------------------------------------------------------

void check_for_update(UpdateState& state, const fs::path& exe)
{
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // busy keeps two checks from overlapping, and ready stops new checks while a verified
        // download waits.
        if (state.busy || state.ready)
            return;
        state.busy = true;
    }

    HttpCall call;
    call.url = server_base_url() + "/v1/version?m=" + computer_id();
    call.timeout_seconds = 15;
    call.user_agent.clear();
    // Clearing update_transfers_allowed also cuts this version request short.
    call.keep_going = &update_transfers_allowed;
    call.max_bytes = version_reply_limit;
    HttpReply reply = http_request(call);
    VersionOffer offer;
    // A failed or malformed version reply ends the check with no message.
    if (!reply.ok() || !parse_version_reply(reply.body, offer)) {
        end_update_check(state, "");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The offered build and notes are recorded even when the build is not newer, so the status
        // can show them.
        state.offered_build = offer.build;
        state.notes = offer.notes;
    }
    // A build that is not newer, or a digest that is not 64 characters, ends the check quietly.
    if (offer.build <= build_number() || offer.sha256.size() != 64) {
        end_update_check(state, "");
        return;
    }
    // The signed message ties the build to the digest, as in "49|" followed by the 64 hex
    // characters; a digest signed for another build does not verify.
    if (!verify_update_signature(std::to_string(offer.build) + "|" + offer.sha256, offer.sig)) {
        end_update_check(state, "An update was offered but its signature didn't check out - ignored.");
        return;
    }

    // The download goes next to the executable, under its path with ".download" appended.
    fs::path file = exe;
    file += ".download";
    std::error_code ec;
    switch (download_to(file, server_base_url() + "/v1/download?m=" + computer_id())) {
    case DownloadResult::cannot_create:
        end_update_check(state, "Couldn't save the update (folder is read-only?).");
        return;
    case DownloadResult::failed:
        // A failed transfer leaves its file behind, so it is removed here.
        fs::remove(file, ec);
        end_update_check(state, "Update download failed - will try again later.");
        return;
    case DownloadResult::saved:
        break;
    }
    // Compared byte for byte: the server must send the digest in lower case.
    if (file_sha256_hex(file) != offer.sha256) {
        // The damaged file is removed so it can never be taken for a ready update.
        fs::remove(file, ec);
        end_update_check(state, "Update download was damaged - will try again later.");
        return;
    }

    // All the fields are set under one lock, so a reader never sees ready without its path and
    // digest.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.download_path = file;
    state.download_sha256 = offer.sha256;
    state.ready = true;
    // ready_time is on the steady clock, like the other timings.
    state.ready_time = steady_now();
    state.busy = false;
    state.message = "Update ready (build " + std::to_string(offer.build) + ").";
}
