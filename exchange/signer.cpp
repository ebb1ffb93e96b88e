#include "exchange/signer.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <utility>
#include <vector>

namespace kalshi::live {

Signer::~Signer()
{
    if (key)
        EVP_PKEY_free(key);
}

Signer::Signer(Signer&& other) noexcept
    : key(std::exchange(other.key, nullptr)), last_error(std::move(other.last_error))
{
}

Signer& Signer::operator=(Signer&& other) noexcept
{
    if (this != &other) {
        if (key)
            EVP_PKEY_free(key);
        key = std::exchange(other.key, nullptr);
        last_error = std::move(other.last_error);
    }
    return *this;
}

std::string Signer::sign(const std::string& text)
{
    last_error.clear();
    if (!key) {
        last_error = "no key loaded";
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md) {
        last_error = "EVP_MD_CTX_new failed";
        return {};
    }
    EVP_PKEY_CTX* pctx = nullptr;  // belongs to md
    size_t length = 0;
    std::vector<unsigned char> sig;
    bool ok = EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_DigestSignUpdate(md.get(), text.data(), text.size()) == 1 &&
              EVP_DigestSignFinal(md.get(), nullptr, &length) == 1;
    if (ok) {
        sig.assign(length, 0);
        ok = EVP_DigestSignFinal(md.get(), sig.data(), &length) == 1;
    }
    md.reset();
    if (!ok) {
        last_error = "RSA-PSS sign failed: " + openssl_error_text();
        return {};
    }
    return base64_encode(sig.data(), length);
}

std::string base64_encode(const unsigned char* data, size_t length)
{
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, (int)length);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

std::string openssl_error_text()
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace kalshi::live
