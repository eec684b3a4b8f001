/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and writes them out as PEM. The
 * CA and the certificates it issues go through the same path: a key is generated, a certificate is
 * filled in around it, and the signature comes last. Whether an issuer is given decides who signs,
 * and whether the name list is empty decides which extensions are set.
 */
#include "support/pki.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace kwtest {
namespace {

// A CA certificate when `san` is empty (self-signed when `issuer` is null), else a server
// certificate with those subject alternative names.
X509* certificate(
    EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, const std::string& san) {
    static long serial = 1;
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Clients find the CA by matching this name with the CA's subject; a self-signed certificate
    // names itself.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (e) {
            // X509_add_ext stores a copy, so the extension made here is freed here.
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        }
    };
    if (san.empty()) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, san);
        add(NID_ext_key_usage, "serverAuth");
    }
    // The signature covers all fields and extensions, so nothing may change after this.
    if (X509_sign(x, signer, EVP_sha256()) == 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

KeyCert make(const std::string& cn, const TestCa* ca, const std::string& san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    KeyCert out(key,
                certificate(key, cn, ca ? ca->own.cert : nullptr, ca ? ca->own.key : key, san));
    // `out` already owns both pointers, so throwing here frees whichever of them was made.
    if (!out.key || !out.cert)
        throw std::runtime_error("cannot make the test certificate for " + cn);
    return out;
}

} // namespace

KeyCert::~KeyCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

KeyCert::KeyCert(KeyCert&& o) noexcept
    : key(std::exchange(o.key, nullptr)), cert(std::exchange(o.cert, nullptr)) {}

// The key is tried even when the certificate fails. It is written without encryption, as no cipher
// is passed.
bool KeyCert::write(const std::string& certPath, const std::string& keyPath) const {
    FILE* c = std::fopen(certPath.c_str(), "w");
    const bool certOk = c && PEM_write_X509(c, cert) == 1;
    if (c)
        std::fclose(c);
    FILE* k = std::fopen(keyPath.c_str(), "w");
    const bool keyOk =
        k && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (k)
        std::fclose(k);
    return certOk && keyOk;
}

std::string KeyCert::certPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

TestCa::TestCa(const std::string& commonName) : own(make(commonName, nullptr, "")) {}

// `san` must not be empty: an empty one would select the CA extensions.
KeyCert TestCa::issue(const std::string& commonName, const std::string& san) const {
    return make(commonName, this, san);
}

} // namespace kwtest
