#include "tests/support/update_signing.h"

#include <openssl/evp.h>
#include <stdexcept>

UpdateSigningKey make_update_signing_key()
{
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw)
        throw std::runtime_error("could not make an Ed25519 test key");
    UpdateSigningKey k;
    k.key.reset(raw, &EVP_PKEY_free);
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != 32)
        throw std::runtime_error("could not read the Ed25519 public key");
    k.public_base64 = base64_text(std::string(reinterpret_cast<char*>(pub), len));
    return k;
}

std::string sign_update(const UpdateSigningKey& key, const std::string& message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("could not sign");
    return std::string(reinterpret_cast<char*>(sig), len);
}

std::string base64_text(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), (int)bytes.size());
    out.resize((size_t)n);
    return out;
}

std::string url_safe(const std::string& base64, bool keep_padding)
{
    std::string out;
    for (char c : base64) {
        if (c == '=' && !keep_padding)
            continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::string sha256_hex(const std::string& bytes)
{
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

nlohmann::json signed_offer(const UpdateSigningKey& key, int build, const std::string& program,
                            const std::string& notes)
{
    std::string digest = sha256_hex(program);
    return {{"build", build},
            {"sha256", digest},
            {"sig", base64_text(sign_update(key, std::to_string(build) + "|" + digest))},
            {"notes", notes}};
}
