// TLS for loopback fakes: a certificate authority made for this test process only, and a
// server certificate for 127.0.0.1 that it signed. Programs under test trust the authority
// through its PEM file, never through the system's store, so no test weakens a TLS check.
#pragma once
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

struct LoopbackTls {
    X509* server_cert = nullptr;     // CN and subjectAltName IP 127.0.0.1, signed by the authority
    EVP_PKEY* server_key = nullptr;
    std::string ca_file;             // the authority's certificate (PEM) in a temporary folder
};

// Made on first use, kept for the life of the process.
const LoopbackTls& loopback_tls();
