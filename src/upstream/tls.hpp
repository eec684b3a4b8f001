#pragma once
// TLS to the labs: the client context (TLS 1.2 or later, the system's trusted roots only) and
// the handshake of a new connection under a time limit.
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/stream_conn.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kw::upstream {

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;
using TlsConn = StreamConn<TlsStream>;

// A client context for lab connections: minimum TLS 1.2, peers verified against the system's
// default roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), nothing else.
std::shared_ptr<net::ssl::context> labTlsContext();

struct Handshaken {
    std::unique_ptr<TlsConn> conn;
    bool h2 = false; // the lab chose "h2" by ALPN
};

// Shakes hands over `sock` as a client: SNI and certificate name `name` (an IP literal is
// checked as an address and sent without SNI), ALPN offering "h2" (when `offerH2`) and
// "http/1.1". Errors read "tls: ..." ("tls: handshake timeout" after `limit`,
// "tls: certificate verify failed: <reason>" for a certificate the roots or the name reject).
net::awaitable<Result<Handshaken>> handshake(net::ip::tcp::socket sock,
                                             net::ssl::context& ctx,
                                             const std::string& name,
                                             bool offerH2,
                                             std::chrono::steady_clock::duration limit);

} // namespace kw::upstream
