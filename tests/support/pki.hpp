#pragma once
// Test certificates made in-process: a CA and the server certificates it issues (EC P-256,
// valid from an hour ago for two days). Throws when OpenSSL cannot make them.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace kwtest {

// A key and its certificate.
class KeyCert {
public:
    KeyCert(EVP_PKEY* key, X509* cert) : key(key), cert(cert) {}
    ~KeyCert();
    KeyCert(KeyCert&& o) noexcept;
    KeyCert(const KeyCert&) = delete;
    KeyCert& operator=(const KeyCert&) = delete;
    KeyCert& operator=(KeyCert&&) = delete;

    // Writes the certificate and the key as PEM files; false when one cannot be written.
    bool write(const std::string& certPath, const std::string& keyPath) const;
    // The certificate in PEM.
    std::string certPem() const;

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

class TestCa {
public:
    explicit TestCa(const std::string& commonName);
    // A server certificate for `san`, a subjectAltName value such as "DNS:a.test,IP:127.0.0.1".
    KeyCert issue(const std::string& commonName, const std::string& san) const;

    KeyCert own;
};

} // namespace kwtest
