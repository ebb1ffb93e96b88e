// The user's Kalshi private key: checking a key file, loading it and signing request texts
// with RSA-PSS (SHA-256, MGF1 SHA-256, 32-byte salt).
#pragma once
#include <cstddef>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace kalshi::live {

// Largest key file that is read; a bigger one cannot be a key.
constexpr size_t max_key_file_bytes = 65536;

// Owns an RSA or RSA-PSS key of 2048 bits or more. Made only by load_private_key.
// Movable, never copied; a moved-from Signer holds no key.
struct Signer {
    EVP_PKEY* key = nullptr;
    std::string last_error;  // last signing failure; cleared by every sign()

    Signer() = default;
    explicit Signer(EVP_PKEY* owned_key) : key(owned_key) {}
    ~Signer();
    Signer(Signer&& other) noexcept;
    Signer& operator=(Signer&& other) noexcept;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // Base64 RSA-PSS signature of the text; empty on failure with last_error set.
    // Not safe to call on one Signer from two threads (last_error); LiveClient guards it.
    std::string sign(const std::string& text);
};

// Empty when the file holds a PEM private key of type RSA or RSA-PSS, otherwise a message
// for the user.
std::string check_key_file(const std::string& path);

// The key as a Signer; empty with error set to the reason on failure (error is left alone
// on success).
std::optional<Signer> load_private_key(const std::string& path, std::string& error);

// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(const unsigned char* data, size_t length);

// Text of the earliest error in this thread's OpenSSL error queue (taken off the queue), or
// "unknown OpenSSL error".
std::string openssl_error_text();

}  // namespace kalshi::live
