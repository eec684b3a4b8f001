#pragma once
// A test CA and one server certificate for a subjectAltName, made in-process with OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

namespace kwtest {

// A CA and one server certificate for `san` (a subjectAltName value, "DNS:edge.test").
struct Pki {
    explicit Pki(const std::string& san) {
        caKey = EVP_EC_gen("P-256");
        ca = make(caKey, "kw link test CA", nullptr, caKey, "");
        key = EVP_EC_gen("P-256");
        cert = make(key, "edge", ca, caKey, san);
        if (!ca || !cert)
            throw std::runtime_error("cannot make the test certificates");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, ca);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        caPem.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    ~Pki() {
        X509_free(ca);
        X509_free(cert);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(key);
    }
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;

    static X509* make(EVP_PKEY* k,
                      const std::string& cn,
                      X509* issuer,
                      EVP_PKEY* signer,
                      const std::string& san) {
        static long serial = 1;
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, k);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            if (e) {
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
        if (X509_sign(x, signer, EVP_sha256()) == 0) {
            X509_free(x);
            return nullptr;
        }
        return x;
    }

    EVP_PKEY* caKey = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string caPem;
};

} // namespace kwtest
