// The enciphered layers of the Dev-rules pack.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

// One layer: base64 of a 12-byte IV, the AES-256-GCM ciphertext (at least one byte) and the
// 16-byte tag, under the build's pack key. Returns the plaintext parsed as JSON, or null when
// the layer is too short, not base64, fails authentication or does not hold JSON. The key and
// the plaintext are wiped before it returns, on every path.
nlohmann::json decrypt_pack(const std::string& layer);
