// A loopback server that answers every request (any method, any path) with status 200 and a
// body far larger than any reply the program takes: `head`, then `filler` repeated until the
// body holds `bytes` bytes, sent chunked so that no length is announced. With `gzip` the body
// goes out compressed ("Content-Encoding: gzip"): a transfer of a few megabytes that unpacks to
// `bytes`. It counts the body bytes (as unpacked) that it handed to the connection before the
// client stopped taking them, which shows how far the client read.
//
//   FakeFlood flood({"[", "0,", 256 * mebibyte});
//   http_get_json(flood.url() + "/markets", out);   // fails once past its limit
//   EXPECT_LT(flood.bytes_sent(), public_reply_limit + FakeFlood::in_flight);
#pragma once
#include "tests/support/fake_http_server.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct FakeFloodBody {
    std::string head;
    std::string filler;
    uint64_t bytes = 0;
    bool gzip = false;
    std::vector<std::pair<std::string, std::string>> headers;  // sent with every answer

    FakeFloodBody(std::string head_, std::string filler_, uint64_t bytes_, bool gzip_ = false)
        : head(std::move(head_)), filler(std::move(filler_)), bytes(bytes_), gzip(gzip_)
    {
    }
};

struct FakeFlood {
    // What loopback sockets may hold beyond what the client read before it hung up: the
    // receiver's buffer grows to 32 MiB on this system, the sender's to 4 MiB.
    static constexpr uint64_t in_flight = 48ull * 1024 * 1024;

    explicit FakeFlood(FakeFloodBody body);
    ~FakeFlood() { http.stop(); }
    std::string url() const { return http.url(); }
    uint64_t bytes_sent() const { return sent.load(); }
    size_t requests() const { return answered.load(); }

private:
    void answer(const httplib::Request& req, httplib::Response& res);
    FakeFloodBody body;
    std::string plain_chunk;          // the filler repeated to about 64 KiB
    std::string gzip_start;           // gzip header and the head with the first block
    std::string gzip_repeat;          // every later block
    std::string gzip_tail;            // final block, CRC-32 and size of everything unpacked
    uint64_t first_size = 0;          // unpacked bytes of the first block and of every later one
    uint64_t block_size = 0;
    uint64_t blocks = 0;              // in all
    std::atomic<uint64_t> sent{0};
    std::atomic<size_t> answered{0};
    FakeHttpServer http;  // last member: stops first, before what its handlers use goes away
};
