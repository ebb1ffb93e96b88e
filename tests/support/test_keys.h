// Keys for tests, made with OpenSSL when a test first asks for them (once per test process),
// and an independent RSA-PSS check of signatures. Nothing here is a real key.
#pragma once
#include <filesystem>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

// One RSA 2048 key in its three PEM forms.
struct RsaTestKey {
    std::string pkcs1;       // "-----BEGIN RSA PRIVATE KEY-----"
    std::string pkcs8;       // "-----BEGIN PRIVATE KEY-----"
    std::string public_pem;  // "-----BEGIN PUBLIC KEY-----"
};
const RsaTestKey& rsa2048_key();
// A second, different RSA 2048 key (for a client whose key the exchange does not know).
const RsaTestKey& other_rsa2048_key();

std::string rsa1024_pem();        // PKCS#8
std::string rsa_pss2048_pem();    // an RSA-PSS key, PKCS#8
std::string ec_p256_pem();
std::string ed25519_pem();
std::string encrypted_rsa2048_pem();  // PKCS#8 under the pass phrase "correct horse"

// The base64 text of the DER body of a PKCS#8 PEM (what a user pastes without the lines).
std::string pem_body(const std::string& pem);

// Read a key PEM; the caller frees it with EVP_PKEY_free. Null when unreadable.
EVP_PKEY* read_public_key(const std::string& public_pem);
EVP_PKEY* read_private_key(const std::string& private_pem);
// True when the base64 signature is a valid RSA-PSS (SHA-256, MGF1 SHA-256, salt 32)
// signature of text under the public key.
bool verify_pss(EVP_PKEY* public_key, const std::string& text, const std::string& signature_base64);
bool verify_pss(const std::string& public_pem, const std::string& text, const std::string& signature_base64);

// Writes bytes to a file (creating folders); fails the test when it cannot.
void write_test_file(const std::filesystem::path& path, const std::string& bytes);
