/*
 * Keeps a small certificate authority and a server certificate on disk as PEM, and builds the TLS
 * server context from them. Certificate creation first settles the CA, by loading it or making a
 * new one, because the server certificate is then checked against that CA and, if it doesn't fit,
 * reissued with the CA's key. The context step reads the same files back from disk, so they must
 * exist before it runs. OpenSSL's per-thread error queue is shared state throughout: helpers that
 * tolerate a failure empty it, so that a later error message doesn't report a stale cause.
 */
#include "trial-edge/certs.hpp"

#include "base/file.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <vector>

namespace kw::trialedge {

namespace {

// Passing the free function as a template argument keeps the deleter stateless, so no function
// pointer is stored in each smart pointer.
template <class T, void (*F)(T*)> struct Free {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

constexpr long day = 24 * 60 * 60;

// The text of the most recent OpenSSL error, prefixed with what was being done.
Error sslError(const std::string& what) {
    // Takes the oldest queued entry and drops the rest. With an empty queue the result is 0 and
    // the text stays "unknown error".
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "unknown error";
    if (e != 0)
        ERR_error_string_n(e, buf, sizeof buf);
    return Error(what + ": " + buf);
}

// Decides both the prefix of the alternative name written by altNames and the matching function
// used by fits, so the two agree on what counts as an address.
bool isIp(const std::string& name) {
    error_code ec;
    (void)net::ip::make_address(name, ec);
    return !ec;
}

// The pointer obtained here refers to memory owned by the BIO, so the text is copied out before
// the caller's BIO is freed.
Result<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n < 0)
        return Error("pem: no data");
    return Result<std::string>(boost::system::in_place_value,
                               std::string(data, static_cast<std::size_t>(n)));
}

// No cipher is given, so the key is written unencrypted; only the file mode chosen by the caller
// restricts access to it.
Result<std::string> keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return sslError("write key");
    return bioText(bio.get());
}

Result<std::string> certPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return sslError("write certificate");
    return bioText(bio.get());
}

// Returns null when the text holds no readable key; callers decide whether that is an error or a
// reason to create a new one.
PkeyPtr readKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

X509Ptr readCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

Result<PkeyPtr> newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return sslError("generate key");
    return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates from which "hash" and "keyid" are computed, so the subject's public key must
// already be set.
Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        return sslError("extension " + value);
    // X509_add_ext stores a copy, so our extension is freed whether or not the call succeeds; -1
    // appends it at the end.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1)
        return sslError("extension " + value);
    return {};
}

struct CertSpec {
    std::string commonName;
    bool ca = false;
    std::string altNames; // subjectAltName value, server certificates only
    long days = 0;
};

// A certificate for `key` as `spec` says, signed by `issuerKey`; self-signed when `issuer` is null.
Result<X509Ptr> makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    X509Ptr cert(X509_new());
    BnPtr serial(BN_new());
    // Version value 2 means X.509 v3, which extensions require. A random serial of at most 127
    // bits stays positive and fits in 16 bytes. Validity starts an hour in the past, so peers with
    // slightly slow clocks accept a new certificate.
    if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.days * day) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1)
        return sslError("certificate");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    auto add = [subject](const char* field, const std::string& text) {
        return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(text.c_str()), -1,
                                          -1, 0) == 1;
    };
    // X.509 limits a common name to 64 characters. A longer name is left out here and appears only
    // in the subject alternative names, which is where fits finds it.
    if (!add("O", "kw-trial-edge") || (spec.commonName.size() <= 64 && !add("CN", spec.commonName)))
        return sslError("certificate name");
    // Must follow the subject entries: a self-signed certificate copies its own finished subject
    // as issuer.
    if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1)
        return sslError("certificate issuer");
    X509* signer = issuer ? issuer : cert.get();
    Status s;
    if (spec.ca) {
        if (!(s = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE")) ||
            !(s = addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")) ||
            !(s = addExt(cert.get(), signer, NID_subject_key_identifier, "hash")))
            return s.error();
    } else {
        // "keyid:always" copies the issuer's subject key identifier and fails if there is none, so
        // it depends on the one added in the CA branch.
        if (!(s = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE")) ||
            !(s = addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature")) ||
            !(s = addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth")) ||
            !(s = addExt(cert.get(), signer, NID_subject_key_identifier, "hash")) ||
            !(s = addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) ||
            !(s = addExt(cert.get(), signer, NID_subject_alt_name, spec.altNames)))
            return s.error();
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature length, so 0 is the failure value.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
        return sslError("sign certificate");
    return cert;
}

std::string altNames(const std::string& name) {
    std::vector<std::string> entries{isIp(name) ? "IP:" + name : "DNS:" + name};
    for (const char* e : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"})
        if (entries.front() != e)
            entries.emplace_back(e);
    std::string out;
    for (const auto& e : entries)
        out += (out.empty() ? "" : ",") + e;
    return out;
}

// Whether `cert` is a usable server certificate for `name` issued by `ca`.
bool fits(X509* cert, X509* ca, const std::string& name) {
    EVP_PKEY* caKey = X509_get0_pubkey(ca);
    // X509_verify checks only the signature, so expiry is tested separately. X509_cmp_current_time
    // returns 0 on error, which therefore counts as unfit.
    bool ok = caKey != nullptr && X509_verify(cert, caKey) == 1 &&
              X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
    if (ok) {
        ok = isIp(name) ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
                        : X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1;
    }
    ERR_clear_error();
    return ok;
}

// Accepts the unopened result of keyPem or certPem, so a failed conversion is passed on before the
// file is touched.
Status writePem(const std::string& path, const Result<std::string>& pem, mode_t mode) {
    if (!pem)
        return pem.error();
    return writeFile(path, *pem, mode);
}

} // namespace

CertFiles certFiles(const std::string& dir) {
    return CertFiles{joinPath(dir, "ca.pem"), joinPath(dir, "ca.key"), joinPath(dir, "edge.pem"),
                     joinPath(dir, "edge.key")};
}

Result<CertFiles> ensureCertificates(const std::string& dir, const std::string& name) {
    if (auto s = makeDirs(dir, 0700); !s)
        return s.error();
    const CertFiles f = certFiles(dir);

    X509Ptr ca;
    PkeyPtr caKey;
    auto caText = readFile(f.ca);
    auto caKeyText = readFile(f.caKey);
    if (caText && caKeyText) {
        ca = readCert(*caText);
        caKey = readKey(*caKeyText);
        // A damaged or mismatched CA is an error rather than a reason to make another, since
        // agents that trust the existing ca.pem would reject certificates from a new one.
        if (!ca || !caKey)
            return Error(f.ca + " or " + f.caKey + " is not a certificate and key in PEM");
        if (X509_check_private_key(ca.get(), caKey.get()) != 1) {
            ERR_clear_error();
            return Error(f.caKey + " is not the key of " + f.ca);
        }
    } else {
        // Only a missing file leads to a new CA. Any other read failure, such as denied
        // permission, stops here so that an existing CA isn't overwritten.
        for (const auto* r : {&caText, &caKeyText})
            if (!*r && r->error().code().value() != ENOENT)
                return r->error();
        auto key = newKey();
        if (!key)
            return key.error();
        auto cert =
            makeCert(CertSpec{"kw-trial-edge CA", true, "", 3650}, key->get(), nullptr, key->get());
        if (!cert)
            return cert.error();
        // On a first start interrupted between these two writes, ca.key exists without ca.pem, and
        // the next run creates a fresh pair.
        if (auto s = writePem(f.caKey, keyPem(key->get()), 0600); !s)
            return s.error();
        if (auto s = writePem(f.ca, certPem(cert->get()), 0644); !s)
            return s.error();
        ca = std::move(*cert);
        caKey = std::move(*key);
    }

    // Unlike the CA, the server pair is replaceable: any read, parse or match failure falls
    // through to issuing a new one. A newly created CA also ends up here, because the old
    // certificate's signature no longer verifies.
    auto leafText = readFile(f.cert);
    auto leafKeyText = readFile(f.key);
    if (leafText && leafKeyText) {
        X509Ptr leaf = readCert(*leafText);
        PkeyPtr leafKey = readKey(*leafKeyText);
        if (leaf && leafKey && X509_check_private_key(leaf.get(), leafKey.get()) == 1 &&
            fits(leaf.get(), ca.get(), name))
            return f;
        ERR_clear_error();
    }
    auto key = newKey();
    if (!key)
        return key.error();
    auto cert =
        makeCert(CertSpec{name, false, altNames(name), 825}, key->get(), ca.get(), caKey.get());
    if (!cert)
        return cert.error();
    if (auto s = writePem(f.key, keyPem(key->get()), 0600); !s)
        return s.error();
    if (auto s = writePem(f.cert, certPem(cert->get()), 0644); !s)
        return s.error();
    return f;
}

namespace {

// OpenSSL calls this during the handshake when the client offers ALPN protocols. Without a common
// protocol the handshake ends with a fatal alert.
int selectAlpn(SSL*,
               const unsigned char** out,
               unsigned char* outlen,
               const unsigned char* in,
               unsigned int inlen,
               void*) {
    // ALPN wire format: a length byte, 8, then the eight characters of "http/1.1". It is static
    // because the selected pointer may point into it after the function returns.
    static constexpr unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

Result<std::shared_ptr<net::ssl::context>> serverTlsContext(const CertFiles& files) {
    auto cert = readFile(files.cert);
    if (!cert)
        return cert.error();
    auto key = readFile(files.key);
    if (!key)
        return key.error();
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    error_code ec;
    // The certificate is loaded before the key so that OpenSSL compares the two when the key is
    // set, and a mismatch is reported as an error on the key file.
    ctx->use_certificate_chain(net::buffer(*cert), ec);
    if (ec)
        return Error(files.cert + ": " + describe(ec), ec);
    ctx->use_private_key(net::buffer(*key), net::ssl::context::pem, ec);
    if (ec)
        return Error(files.key + ": " + describe(ec), ec);
    SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
    return ctx;
}

} // namespace kw::trialedge
