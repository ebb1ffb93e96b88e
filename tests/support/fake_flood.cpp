#include "tests/support/fake_flood.h"

#include <gtest/gtest.h>
#include <memory>
#include <zlib.h>

namespace {

const size_t block_target = 1024 * 1024;  // a gzip block unpacks to about this

// The filler repeated to about `size` bytes, ending on a whole filler.
std::string repeated(const std::string& filler, size_t size)
{
    std::string out;
    out.reserve(size + filler.size());
    while (out.size() < size)
        out += filler;
    return out;
}

// Deflates `in` into the stream and flushes it to a byte boundary with nothing carried over,
// so the next block starts afresh.
std::string deflate_block(z_stream& z, const std::string& in)
{
    std::string out(in.size() / 2 + 4096, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = (uInt)in.size();
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = (uInt)out.size();
    int rc = deflate(&z, Z_FULL_FLUSH);
    EXPECT_EQ(rc, Z_OK);
    EXPECT_EQ(z.avail_in, 0u);
    EXPECT_GT(z.avail_out, 0u) << "the block did not fit its buffer";
    out.resize(out.size() - z.avail_out);
    return out;
}

std::string little_endian32(uint32_t v)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++)
        out[i] = (char)((v >> (8 * i)) & 0xff);
    return out;
}

// Where one answer stands: how many chunks or blocks it has written.
struct Progress {
    uint64_t blocks = 0;
};

}  // namespace

FakeFlood::FakeFlood(FakeFloodBody b) : body(std::move(b))
{
    if (!body.gzip) {
        plain_chunk = repeated(body.filler, 64 * 1024);
    } else {
        std::string block = repeated(body.filler, block_target);
        std::string first = body.head + block;
        first_size = first.size();
        block_size = block.size();
        blocks = body.bytes <= first_size ? 1 : 1 + (body.bytes - first_size + block_size - 1) / block_size;
        z_stream z{};
        // 15 + 16: a gzip wrapper around the deflate stream.
        EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        gzip_start = deflate_block(z, first);
        gzip_repeat = deflate_block(z, block);
        // After a full flush nothing of the earlier input is used, so each later block of the
        // same bytes comes out the same; checked, since the stream is built on it.
        EXPECT_EQ(deflate_block(z, block), gzip_repeat);
        deflateEnd(&z);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(first.data()), (uInt)first.size());
        uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), (uInt)block.size());
        for (uint64_t i = 1; i < blocks; i++)
            crc = crc32_combine(crc, block_crc, (z_off_t)block.size());
        uint64_t total = first_size + (blocks - 1) * block_size;
        // An empty final block (fixed codes, only the end code), then the gzip trailer.
        gzip_tail = std::string("\x03\x00", 2) + little_endian32((uint32_t)crc) +
                    little_endian32((uint32_t)(total & 0xffffffffu));
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    http.server.Get(".*", handler);
    http.server.Post(".*", handler);
    http.server.Delete(".*", handler);
    http.start();
}

void FakeFlood::answer(const httplib::Request&, httplib::Response& res)
{
    answered++;
    for (const auto& [name, value] : body.headers)
        res.set_header(name, value);
    auto progress = std::make_shared<Progress>();
    if (!body.gzip) {
        // The head, then whole chunks of filler until the size is reached.
        res.set_chunked_content_provider("application/octet-stream", [this, progress](size_t, httplib::DataSink& sink) {
            if (progress->blocks * plain_chunk.size() >= body.bytes) {
                sink.done();
                return true;
            }
            std::string piece = progress->blocks == 0 ? body.head + plain_chunk : plain_chunk;
            if (!sink.write(piece.data(), piece.size()))
                return false;
            progress->blocks++;
            sent += piece.size();
            return true;
        });
        return;
    }
    // The content type keeps the library from compressing it once more.
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/octet-stream", [this, progress](size_t, httplib::DataSink& sink) {
        if (progress->blocks == blocks) {
            if (!sink.write(gzip_tail.data(), gzip_tail.size()))
                return false;
            sink.done();
            return true;
        }
        const std::string& piece = progress->blocks == 0 ? gzip_start : gzip_repeat;
        if (!sink.write(piece.data(), piece.size()))
            return false;
        sent += progress->blocks == 0 ? first_size : block_size;
        progress->blocks++;
        return true;
    });
}
