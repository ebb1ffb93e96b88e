// The maker's side of a self-update, for tests: an Ed25519 key pair made in the test, and the
// version reply the maker's server sends for a program file.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

struct UpdateSigningKey {
    std::shared_ptr<EVP_PKEY> key;
    std::string public_base64;  // base64 of the 32 raw bytes: 44 characters, as the program holds it
};
UpdateSigningKey make_update_signing_key();

// The 64-byte pure Ed25519 signature of the message.
std::string sign_update(const UpdateSigningKey& key, const std::string& message);
// Standard alphabet with "=" padding.
std::string base64_text(const std::string& bytes);
// The same text in the URL-safe alphabet, padding kept or dropped.
std::string url_safe(const std::string& base64, bool keep_padding);
std::string sha256_hex(const std::string& bytes);

// {"build", "sha256" (lower-case digest of the program), "sig" (over build|sha256), "notes"}.
nlohmann::json signed_offer(const UpdateSigningKey& key, int build, const std::string& program,
                            const std::string& notes);
