#pragma once
// TLS for the edge link: the root pool read from KW_CA_FILE and the client settings that every
// edge connection is built with.
#include "base/error.hpp"
#include "edge/client.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace kw::edge {

// Reads a PEM file and adds every certificate it finds: blocks labelled CERTIFICATE that carry no
// header lines and parse as X.509. Other blocks, blocks with headers, certificates that do not
// parse and any text around the blocks are passed over. Errors: the read error's text, or
// "<path> holds no certificates".
Result<RootPool> loadRootPool(const std::string& path);
// The same from PEM text (std::nullopt-like empty pool -> error with `path` in the text).
Result<RootPool> rootPoolFromPem(std::string_view pem, const std::string& path);

// Client settings for an edge connection: TLS 1.2 or later, ALPN "http/1.1" only, peer
// verification against `roots` only when given, else against the system roots (which honour
// SSL_CERT_FILE / SSL_CERT_DIR).
std::shared_ptr<net::ssl::context> edgeTlsContext(const RootPool& roots);

// Sets the server name (SNI, unless it is an IP literal) and the name the certificate is checked
// against on a TLS connection about to shake hands.
Status setPeerName(SSL* ssl, const std::string& name);

// A readable text for a failed handshake: the verification result when there is one
// ("tls: certificate verify failed: hostname mismatch"), else the library's reason.
std::string handshakeError(SSL* ssl, error_code ec);

} // namespace kw::edge
