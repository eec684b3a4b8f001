/*
 * Builds a TLS client context and opens client sessions over sockets that are already connected.
 * The peer name and the ALPN list are set on the session before the handshake starts, because both
 * shape the first message or the certificate check. The handshake then races a timer, and the
 * result carries the connection together with the protocol the lab picked.
 */
#include "upstream/tls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kw::upstream {

using namespace net::experimental::awaitable_operators;

std::shared_ptr<net::ssl::context> labTlsContext() {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ignored;
    // A failure to load the roots is not reported here; with verify_peer set, a store without
    // roots makes the handshake fail instead.
    ctx->set_default_verify_paths(ignored);
    ctx->set_verify_mode(net::ssl::verify_peer);
    return ctx;
}

namespace {

Status setPeerName(SSL* ssl, const std::string& name) {
    // Parsing serves only as a test: an error means the name is not an IP literal, and SNI carries
    // host names only.
    error_code ec;
    (void)net::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            // OpenSSL's error queue is per thread, so an entry left here could be mistaken for the
            // failure of a later TLS operation.
            ERR_clear_error();
            return Error("tls: cannot check the address " + name);
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
        ERR_clear_error();
        return Error("tls: invalid server name " + name);
    }
    // A wildcard matches a whole left-most label only: "*.example.com", never "f*.example.com".
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

std::string handshakeError(SSL* ssl, error_code ec) {
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
        return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(vr);
    return "tls: " + describe(ec);
}

} // namespace

net::awaitable<Result<Handshaken>> handshake(net::ip::tcp::socket sock,
                                             net::ssl::context& ctx,
                                             const std::string& name,
                                             bool offerH2,
                                             std::chrono::steady_clock::duration limit) {
    auto conn = std::make_unique<TlsConn>(TlsStream(std::move(sock), ctx));
    SSL* ssl = conn->stream().native_handle();
    if (auto st = setPeerName(ssl, name); !st)
        co_return st.error();
    // ALPN wire format: each name follows its length byte, so 2+"h2" and 8+"http/1.1" make 12
    // bytes.
    static constexpr unsigned char both[] = {2,   'h', '2', 8,   'h', 't',
                                             't', 'p', '/', '1', '.', '1'};
    static constexpr unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (offerH2)
        SSL_set_alpn_protos(ssl, both, sizeof both);
    else
        SSL_set_alpn_protos(ssl, h1, sizeof h1);

    net::steady_timer timer(co_await net::this_coro::executor, limit);
    // With use_tuple errors come back as values, so whichever side finishes first wins, even a
    // failed handshake, and the other is cancelled. Index 1 is the timer.
    auto r = co_await (conn->stream().async_handshake(net::ssl::stream_base::client, use_tuple) ||
                       timer.async_wait(use_tuple));
    if (r.index() == 1) {
        conn->close();
        co_return Error("tls: handshake timeout", net::error::timed_out);
    }
    if (auto [ec] = std::get<0>(r); ec) {
        // The text is built before close, while the session still holds its verify result.
        std::string text = handshakeError(ssl, ec);
        conn->close();
        co_return Error(std::move(text), ec);
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    Handshaken out;
    // Without an ALPN choice len is 0, so proto is not read and h2 stays false.
    out.h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
    out.conn = std::move(conn);
    co_return out;
}

} // namespace kw::upstream
