#pragma once
// The TLS client: one context recipe and one handshake for every connection the agent opens
// (the edge link and the labs).
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/stream_conn.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kw {

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;
using TlsConn = StreamConn<TlsStream>;

// A client context: TLS 1.2 or later, the peer verified against `roots` only when given (the
// context takes its own reference), else against the system's default roots (which honour
// SSL_CERT_FILE and SSL_CERT_DIR).
std::shared_ptr<net::ssl::context> tlsClientContext(X509_STORE* roots);

// What a client handshake checks and offers.
struct TlsPeer {
    // SNI and the name the certificate must carry; a wildcard stands for a whole left-most
    // label only. An IP literal is checked as an address and sent without SNI.
    std::string name;
    std::vector<std::string> alpn; // protocols offered, in order of preference
    std::chrono::steady_clock::duration limit;
    std::string timeoutText = "tls: handshake timeout"; // the error when `limit` passes
};

// Shakes hands as a client on `stream`, whose socket is connected. Gives the protocol the peer
// chose by ALPN ("" when none). Errors read "tls: invalid server name NAME", "tls: cannot check
// the address NAME", "tls: certificate verify failed: REASON", "tls: REASON" or `timeoutText`;
// OpenSSL's error queue is left empty on each of them. The caller owns the stream and closes it.
net::awaitable<Result<std::string>> tlsHandshake(TlsStream& stream, const TlsPeer& peer);

} // namespace kw
