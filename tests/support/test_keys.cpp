#include "tests/support/test_keys.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdexcept>
#include <vector>

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, (size_t)n);
    BIO_free(bio);
    return out;
}

PkeyPtr generate(const char* type, size_t rsa_bits = 0, const char* curve = nullptr)
{
    EVP_PKEY* key = nullptr;
    if (rsa_bits)
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, rsa_bits);
    else if (curve)
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve);
    else
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!key)
        throw std::runtime_error(std::string("could not make a test key of type ") + type);
    return PkeyPtr(key, &EVP_PKEY_free);
}

std::string pkcs8_of(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
}

RsaTestKey make_rsa2048()
{
    PkeyPtr key = generate("RSA", 2048);
    RsaTestKey k;
    k.pkcs8 = pkcs8_of(key.get());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs1 = bio_text(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    k.public_pem = bio_text(bio);
    return k;
}

}  // namespace

const RsaTestKey& rsa2048_key()
{
    static const RsaTestKey key = make_rsa2048();
    return key;
}

const RsaTestKey& other_rsa2048_key()
{
    static const RsaTestKey key = make_rsa2048();
    return key;
}

std::string rsa1024_pem()
{
    return pkcs8_of(generate("RSA", 1024).get());
}

std::string rsa_pss2048_pem()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        throw std::runtime_error("could not make a test key of type RSA-PSS");
    PkeyPtr owned(key, &EVP_PKEY_free);
    return pkcs8_of(key);
}

std::string ec_p256_pem()
{
    return pkcs8_of(generate("EC", 0, "P-256").get());
}

std::string ed25519_pem()
{
    return pkcs8_of(generate("ED25519").get());
}

std::string encrypted_rsa2048_pem()
{
    PkeyPtr key = generate("RSA", 2048);
    BIO* bio = BIO_new(BIO_s_mem());
    static char phrase[] = "correct horse";
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), phrase, (int)sizeof phrase - 1, nullptr, nullptr);
    return bio_text(bio);
}

std::string pem_body(const std::string& pem)
{
    std::string body;
    size_t start = pem.find('\n') + 1;
    size_t end = pem.find("-----END");
    for (size_t i = start; i < end; i++)
        if (pem[i] != '\n')
            body += pem[i];
    return body;
}

EVP_PKEY* read_public_key(const std::string& public_pem)
{
    BIO* bio = BIO_new_mem_buf(public_pem.data(), (int)public_pem.size());
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

EVP_PKEY* read_private_key(const std::string& private_pem)
{
    BIO* bio = BIO_new_mem_buf(private_pem.data(), (int)private_pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

bool verify_pss(EVP_PKEY* public_key, const std::string& text, const std::string& signature_base64)
{
    if (!public_key || signature_base64.empty() || signature_base64.size() % 4 != 0)
        return false;
    std::vector<unsigned char> sig(signature_base64.size() / 4 * 3);
    int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(signature_base64.data()),
                            (int)signature_base64.size());
    if (n < 0)
        return false;
    // EVP_DecodeBlock keeps the bytes of the padding.
    for (size_t i = signature_base64.size(); i > 0 && signature_base64[i - 1] == '='; i--)
        n--;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, public_key) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), (size_t)n, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) == 1;
}

bool verify_pss(const std::string& public_pem, const std::string& text, const std::string& signature_base64)
{
    PkeyPtr key(read_public_key(public_pem), &EVP_PKEY_free);
    return verify_pss(key.get(), text, signature_base64);
}

void write_test_file(const std::filesystem::path& path, const std::string& bytes)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    out.close();
    ASSERT_TRUE(out) << "could not write " << path;
}
