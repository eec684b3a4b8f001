#pragma once
// The edge's throwaway certificate authority and its server certificate, created with OpenSSL on
// first start in a state directory and reused afterwards.
#include "base/error.hpp"
#include "base/net.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace kw::trialedge {

// The files in the state directory.
struct CertFiles {
    std::string ca;    // ca.pem: the CA certificate; agents trust it through KW_CA_FILE
    std::string caKey; // ca.key
    std::string cert;  // edge.pem: the server certificate
    std::string key;   // edge.key
};

CertFiles certFiles(const std::string& dir);

// Makes sure `dir` holds a CA and a server certificate for `name` issued by it. Creates the
// directory (0700), the CA (EC P-256, ten years) when ca.pem or ca.key is missing, and a server
// certificate (subject alternative names: `name`, localhost, 127.0.0.1 and ::1) when edge.pem
// is missing, unreadable, not for `name`, not issued by the CA or expired. Keys are written
// with mode 0600, certificates with 0644.
Result<CertFiles> ensureCertificates(const std::string& dir, const std::string& name);

// Server settings for the agents' listener: the certificate and key of `files`, TLS 1.2 or
// later, ALPN "http/1.1".
Result<std::shared_ptr<net::ssl::context>> serverTlsContext(const CertFiles& files);

} // namespace kw::trialedge
