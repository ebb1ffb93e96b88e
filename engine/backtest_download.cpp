// The 7-day test's data: the six-hour cache in data/btdata.txt and the download from the
// maker's server that refills it.
#include "engine/backtest.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http_request.h"

#include <sys/stat.h>

static const char* const cache_path = "data/btdata.txt";

static bool has_header(const std::string& text)
{
    return text.size() >= 5 && text.compare(0, 5, "VLTT1") == 0;
}

// The cached text when the file was written less than six hours ago (a write in the future
// counts as fresh); empty otherwise.
static std::string fresh_cache()
{
    struct stat st {};
    if (::stat(cache_path, &st) != 0)
        return {};
    double written = (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec * 1e-9;
    if (now_seconds() - written > 21599.9999999)
        return {};
    return read_file(cache_path);
}

bool load_backtest_data(std::string& text, double& data_time, std::string& error,
                        const std::atomic<bool>* keep_going)
{
    std::string cached = fresh_cache();
    if (has_header(cached)) {
        text = std::move(cached);
        data_time = backtest_data_time(text);
        return true;
    }

    HttpCall call;
    call.url = server_base_url() + "/v1/btdata";
    call.timeout_seconds = 120;
    call.any_encoding = true;
    call.keep_going = keep_going;
    call.max_bytes = backtest_data_limit;
    HttpReply reply = http_request(call);
    if (!reply.error.empty()) {
        error = reply.error == http_no_handle_text ? "couldn't start the download" : reply.error;
        return false;
    }
    if (reply.status == 200 && has_header(reply.body)) {
        // A failed write only costs a download next time. Through ".tmp" and a rename, so a
        // torn file never carries the header.
        write_file_atomic(cache_path, reply.body);
        text = std::move(reply.body);
        data_time = backtest_data_time(text);
        return true;
    }
    if (reply.status == 404) {
        error = "test data isn't published yet - try again later";
        return false;
    }
    error = "download failed (HTTP " + std::to_string(reply.status) + ")";
    return false;
}
