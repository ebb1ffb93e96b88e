#include "tests/support/loopback_tls.h"

#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace {

EVP_PKEY* new_key()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("could not make a test TLS key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        throw std::runtime_error(std::string("could not add the test certificate extension ") + value);
    X509_EXTENSION_free(ext);
}

// A certificate for key, valid from an hour ago for a day. issuer null: self-signed.
X509* new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)common_name, -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!X509_sign(cert, issuer ? issuer_key : key, EVP_sha256()))
        throw std::runtime_error("could not sign the test certificate");
    return cert;
}

std::string pem_of(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, (size_t)n);
    BIO_free(bio);
    return out;
}

LoopbackTls make()
{
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, "Veltrano test authority", 1, nullptr, nullptr);
    LoopbackTls tls;
    tls.server_key = new_key();
    tls.server_cert = new_cert(tls.server_key, "127.0.0.1", 2, ca, ca_key);
    tls.ca_file = (make_temp_folder() / "test-authority.pem").string();
    write_test_file(tls.ca_file, pem_of(ca));
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return tls;
}

// Frees the keys and removes the authority's folder when the process ends.
struct Owner {
    LoopbackTls tls = make();
    ~Owner()
    {
        X509_free(tls.server_cert);
        EVP_PKEY_free(tls.server_key);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(tls.ca_file).parent_path(), ec);
    }
};

}  // namespace

const LoopbackTls& loopback_tls()
{
    static const Owner owner;
    return owner.tls;
}
