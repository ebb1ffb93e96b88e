// Checking and loading the user's key file. Both run under the engine lock, so neither reads
// more of a file than a key can be: one byte past the limit tells a file that is too big.
#include "exchange/signer.h"

#include <fstream>
#include <memory>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kalshi::live {

namespace {

// Key bytes are wiped when the buffer goes.
struct KeyBytes {
    std::string bytes;
    ~KeyBytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Reads at most max_key_file_bytes + 1 bytes as raw bytes. False when the file cannot be opened.
bool read_key_bytes(const std::string& path, KeyBytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.bytes.assign(max_key_file_bytes + 1, '\0');
    in.read(out.bytes.data(), (std::streamsize)out.bytes.size());
    size_t got = (size_t)in.gcount();
    OPENSSL_cleanse(out.bytes.data() + got, out.bytes.size() - got);
    out.bytes.resize(got);
    return true;
}

// One PEM private key from the bytes, read with no pass phrase; null when there is none.
EVP_PKEY* read_pem_key(const std::string& bytes, bool& bio_failed)
{
    BIO* bio = BIO_new_mem_buf(bytes.data(), (int)bytes.size());
    bio_failed = bio == nullptr;
    if (!bio)
        return nullptr;
    // A callback that gives no pass phrase: an encrypted key fails here instead of prompting
    // on the terminal and waiting there.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(bio);
    return key;
}

bool is_rsa(const EVP_PKEY* key)
{
    int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
}

}  // namespace

std::string check_key_file(const std::string& path)
{
    KeyBytes file;
    if (!read_key_bytes(path, file))
        return "Couldn't find a file at that location. Use Browse to pick the key file Kalshi downloaded.";
    bool bio_failed = false;
    EVP_PKEY* key = read_pem_key(file.bytes, bio_failed);
    ERR_clear_error();
    if (!key)
        return "That file isn't a private key file. Pick the .pem/.key/.txt file Kalshi downloaded when you made the API key.";
    bool rsa = is_rsa(key);
    EVP_PKEY_free(key);
    if (rsa)
        return {};
    return "That's a private key, but not a Kalshi one (Kalshi keys are RSA and start with "
           "-----BEGIN RSA PRIVATE KEY-----).";
}

std::optional<Signer> load_private_key(const std::string& path, std::string& error)
{
    KeyBytes file;
    if (!read_key_bytes(path, file)) {
        error = "could not open '" + path + "' (check the private key path in the Settings tab)";
        return std::nullopt;
    }
    if (file.bytes.empty()) {
        error = "'" + path + "' is empty";
        return std::nullopt;
    }
    if (file.bytes.size() > max_key_file_bytes) {
        error = "'" + path + "' is far too large to be a private key";
        return std::nullopt;
    }
    ERR_clear_error();
    bool bio_failed = false;
    EVP_PKEY* key = read_pem_key(file.bytes, bio_failed);
    if (bio_failed) {
        error = "BIO_new_mem_buf failed";
        return std::nullopt;
    }
    if (!key) {
        error = "could not parse '" + path + "' as a private key: " + openssl_error_text() +
                " (it must be the RSA PRIVATE KEY .pem Kalshi gave you when you created the API key, "
                "not the public key or the key id itself)";
        ERR_clear_error();
        return std::nullopt;
    }
    if (!is_rsa(key)) {
        EVP_PKEY_free(key);
        error = "'" + path + "' is not an RSA key (Kalshi API keys are RSA; this looks like a different kind of key, "
                "e.g. Ed25519). Create a new API key in Kalshi -> Account -> API Keys and save the .pem it downloads.";
        return std::nullopt;
    }
    if (EVP_PKEY_get_bits(key) < 2048) {
        EVP_PKEY_free(key);
        error = "'" + path + "' is an RSA key smaller than 2048 bits; Kalshi keys are 2048+.";
        return std::nullopt;
    }
    return Signer(key);
}

}  // namespace kalshi::live
