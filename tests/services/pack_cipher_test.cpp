#include "services/pack_cipher.h"

#include "common/files.h"
#include "tests/services/pack_layer.h"

#include <algorithm>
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

// The key never stands whole in a built program: neither its 32 bytes nor its hex text in
// either case. This test program links the pack too, so it is searched as well.
TEST(PackKey, NeverStandsWholeInTheProgramFiles)
{
    std::string hex = test_pack_key_hex();
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    Bytes key = test_pack_key();
    std::string raw(key.begin(), key.end());

    std::string self = read_file("/proc/self/exe");
    // The search sees what is there: the test's own cut-in-two copy of the hex text.
    ASSERT_NE(self.find(hex.substr(0, 32) + "-" + hex.substr(32)), std::string::npos);

    std::vector<std::pair<std::string, std::string>> files = {{"this test program", self}};
#ifdef VELTRANO_APP
    files.push_back({VELTRANO_APP, read_file(VELTRANO_APP)});
    files.push_back({VELTRANO_TEST_APP, read_file(VELTRANO_TEST_APP)});
#endif
    for (const auto& [name, bytes] : files) {
        // A program that holds the pack's code.
        ASSERT_NE(bytes.find("/v1/presets"), std::string::npos) << name;
        EXPECT_EQ(bytes.find(raw), std::string::npos) << name;
        EXPECT_EQ(bytes.find(hex), std::string::npos) << name;
        EXPECT_EQ(bytes.find(upper), std::string::npos) << name;
    }
}
