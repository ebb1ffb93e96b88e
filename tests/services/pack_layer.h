// Enciphered pack layers made the way the maker's server makes them, under the build's key.
#pragma once
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The build's pack key, rebuilt at run time from the test target's compile definition (which
// holds its hex text cut in two, so this program does not hold the key whole either).
std::string test_pack_key_hex();  // 64 lower-case hex digits
Bytes test_pack_key();

// Base64 (standard alphabet, "=" padding) of a random 12-byte IV, the AES-256-GCM ciphertext of
// `plaintext` and the 16-byte tag.
std::string encipher_layer(const std::string& plaintext, const Bytes& key = test_pack_key());

// The layer with one bit of one byte changed; a negative index counts from the end (-1: the
// last byte of the tag).
std::string with_bit_changed(const std::string& layer, long index);

std::string base64(const Bytes& bytes);
Bytes unbase64(const std::string& text);  // well-formed base64 only
