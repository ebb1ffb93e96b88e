/*
 * Rebuilds the test pack key from a compile definition and builds pack layers with OpenSSL for the
 * tests to feed to the pack's decryption. encipher_layer joins a random IV, the AES-256-GCM
 * ciphertext and the tag, then base64-encodes the result. with_bit_changed decodes a layer, flips
 * one bit and encodes it again, so a test can spoil one chosen byte and leave the rest
 * well-formed.
 */
#include "tests/services/pack_layer.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

std::string test_pack_key_hex()
{
    // The definition holds the hex text split by one dash. Erasing the dash and lower-casing every
    // digit gives the form that the key-search test looks for.
    std::string hex = VELTRANO_TEST_PACK_KEY;  // "<first 32 digits>-<last 32 digits>"
    hex.erase(hex.find('-'), 1);
    for (char& c : hex)
        c = (char)tolower((unsigned char)c);
    return hex;
}

Bytes test_pack_key()
{
    std::string hex = test_pack_key_hex();
    Bytes key;
    // Each pair of hex digits becomes one byte, so 64 digits give 32 bytes, the key length AES-256
    // needs.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return key;
}

std::string base64(const Bytes& bytes)
{
    // Base64 needs four characters per three bytes, rounded up, and EVP_EncodeBlock also writes a
    // closing NUL. For 40 bytes that is 56 characters plus the NUL, and 40/3*4+5 = 57 leaves room.
    // The resize keeps only the n characters returned.
    std::string out(bytes.size() / 3 * 4 + 5, '\0');
    int n = EVP_EncodeBlock((unsigned char*)out.data(), bytes.data(), (int)bytes.size());
    out.resize((size_t)n);
    return out;
}

Bytes unbase64(const std::string& text)
{
    Bytes out(text.size() / 4 * 3 + 4);
    int n = EVP_DecodeBlock(out.data(), (const unsigned char*)text.data(), (int)text.size());
    EXPECT_GE(n, 0) << text;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing "=" is subtracted.
    // For example, 56 characters ending in "==" decode to 42 bytes, less 2, giving 40.
    size_t pad = text.size() >= 2 ? (text.back() == '=') + (text[text.size() - 2] == '=') : 0;
    out.resize(n < 0 ? 0 : (size_t)n - pad);
    return out;
}

std::string encipher_layer(const std::string& plaintext, const Bytes& key)
{
    // GCM output is as long as its input, so the 16 spare bytes go unused and the resize below
    // trims them.
    Bytes iv(12), ciphertext(plaintext.size() + 16), tag(16);
    EXPECT_EQ(RAND_bytes(iv.data(), (int)iv.size()), 1);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0, last = 0;
    // The IV length must be set before the key and IV are supplied. If any step fails, ok stays
    // false and the test records a failure.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &n, (const unsigned char*)plaintext.data(),
                                (int)plaintext.size()) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + n, &last) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    EXPECT_TRUE(ok);
    ciphertext.resize((size_t)(n + last));
    Bytes layer = iv;
    layer.insert(layer.end(), ciphertext.begin(), ciphertext.end());
    layer.insert(layer.end(), tag.begin(), tag.end());
    return base64(layer);
}

std::string with_bit_changed(const std::string& layer, long index)
{
    Bytes bytes = unbase64(layer);
    // -1 gives the last byte, which is the tag's last byte. at() throws for an index outside the
    // decoded bytes.
    long at = index < 0 ? (long)bytes.size() + index : index;
    bytes.at((size_t)at) ^= 0x01;
    return base64(bytes);
}
