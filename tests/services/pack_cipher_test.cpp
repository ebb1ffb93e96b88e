#include "services/pack_cipher.h"

#include "tests/services/pack_layer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

using nlohmann::json;

// The layer's bytes are 28 (IV and tag) plus the plaintext, so the plaintext's length modulo 3
// decides the padding: 11 + 28 = 39 needs none, 12 + 28 = 40 needs "==", 13 + 28 = 41 needs "=".
// A miscounted padding would move the tag and fail authentication.
TEST(PackCipher, OpensLayersWithEveryPadding)
{
    struct Case {
        std::string plaintext;
        size_t padding;
    } cases[] = {
        {R"({"bots":{}})", 0},
        {R"({"bots":{} })", 2},
        {R"({"bots":{}  })", 1},
        {"7", 1},  // one byte of ciphertext, the least a layer holds
        {R"({"bots":{"BTC-15m":{"r":1,"lo":0.8}}})", 1},
    };
    for (const Case& c : cases) {
        std::string layer = encipher_layer(c.plaintext);
        size_t padding = layer.size() - layer.find_last_not_of('=') - 1;
        EXPECT_EQ(padding, c.padding) << c.plaintext;
        EXPECT_EQ(decrypt_pack(layer), json::parse(c.plaintext)) << c.plaintext;
    }
}

TEST(PackCipher, RefusesBadLayers)
{
    std::string good = encipher_layer(R"({"bots":{"ETH-15m":{"r":1}}})");
    ASSERT_FALSE(decrypt_pack(good).is_null());

    Bytes bytes = unbase64(good);
    Bytes twenty_eight(28);
    RAND_bytes(twenty_eight.data(), 28);
    Bytes other_key = test_pack_key();
    other_key[31] ^= 0x01;
    std::string not_base64 = good;
    not_base64[20] = '*';

    struct Case {
        const char* name;
        std::string layer;
    } cases[] = {
        {"empty", ""},
        {"39 characters", good.substr(0, 39)},
        {"36 characters of good base64", base64(Bytes(bytes.begin(), bytes.begin() + 27))},
        {"not base64", not_base64},
        {"28 bytes after decoding", base64(twenty_eight)},
        {"one changed tag byte", with_bit_changed(good, -1)},
        {"one changed ciphertext byte", with_bit_changed(good, 12)},
        {"another key", encipher_layer(R"({"bots":{}})", other_key)},
        {"plaintext that is not JSON", encipher_layer("bots: none")},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(decrypt_pack(c.layer).is_null()) << c.name;
}

// The whole file in one read, and memmem: the programs are tens of megabytes and the search
// should stay quick under the sanitizers too.
static std::string program_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? (size_t)in.tellg() : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), (std::streamsize)bytes.size());
    EXPECT_TRUE(in && !bytes.empty()) << path;
    return bytes;
}

static bool holds(const std::string& bytes, const std::string& needle)
{
    return memmem(bytes.data(), bytes.size(), needle.data(), needle.size()) != nullptr;
}

// The key never stands whole in a built program: neither its 32 bytes nor its hex text in
// either case. This test program links the pack too, so it is searched as well.
TEST(PackKey, NeverStandsWholeInTheProgramFiles)
{
    std::string hex = test_pack_key_hex();
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    Bytes key = test_pack_key();
    std::string raw(key.begin(), key.end());

    std::string self = program_bytes("/proc/self/exe");
    // The search sees what is there: the test's own cut-in-two copy of the hex text.
    ASSERT_TRUE(holds(self, hex.substr(0, 32) + "-" + hex.substr(32)));

    std::vector<std::pair<std::string, std::string>> files;
    files.push_back({"this test program", std::move(self)});
#ifdef VELTRANO_APP
    files.push_back({VELTRANO_APP, program_bytes(VELTRANO_APP)});
    files.push_back({VELTRANO_TEST_APP, program_bytes(VELTRANO_TEST_APP)});
#endif
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(holds(bytes, "/v1/presets")) << name;  // a program that holds the pack's code
        EXPECT_FALSE(holds(bytes, raw)) << name;
        EXPECT_FALSE(holds(bytes, hex)) << name;
        EXPECT_FALSE(holds(bytes, upper)) << name;
    }
}
