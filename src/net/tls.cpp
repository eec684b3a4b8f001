#include "net/tls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kw {

namespace {

Status setPeerName(SSL* ssl, const std::string& name) {
    error_code ec;
    (void)net::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
            return Error("tls: cannot check the address " + name);
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
        return Error("tls: invalid server name " + name);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

std::string handshakeError(SSL* ssl, error_code ec) {
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
        return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(vr);
    return "tls: " + describe(ec);
}

// The ALPN offer in its wire form: each name behind its length.
std::string alpnWire(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += static_cast<char>(n.size());
        out += n;
    }
    return out;
}

} // namespace

std::shared_ptr<net::ssl::context> tlsClientContext(X509_STORE* roots) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (roots) {
        SSL_CTX_set1_cert_store(ctx->native_handle(), roots);
    } else {
        error_code ignored;
        ctx->set_default_verify_paths(ignored);
    }
    ctx->set_verify_mode(net::ssl::verify_peer);
    return ctx;
}

net::awaitable<Result<std::string>> tlsHandshake(TlsStream& stream, const TlsPeer& peer) {
    using namespace net::experimental::awaitable_operators;
    SSL* ssl = stream.native_handle();
    // Every failure below empties the thread's error queue: a stale entry would otherwise be
    // taken for the cause of the next failing call on this thread.
    if (auto st = setPeerName(ssl, peer.name); !st) {
        ERR_clear_error();
        co_return st.error();
    }
    const std::string alpn = alpnWire(peer.alpn);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));

    net::steady_timer timer(co_await net::this_coro::executor, peer.limit);
    auto r = co_await (stream.async_handshake(net::ssl::stream_base::client, use_tuple) ||
                       timer.async_wait(use_tuple));
    if (r.index() == 1) {
        ERR_clear_error();
        co_return Error(peer.timeoutText, net::error::timed_out);
    }
    if (auto [ec] = std::get<0>(r); ec) {
        std::string text = handshakeError(ssl, ec);
        ERR_clear_error();
        co_return Error(std::move(text), ec);
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    std::string chosen;
    if (proto)
        chosen.assign(reinterpret_cast<const char*>(proto), len);
    co_return Result<std::string>(boost::system::in_place_value, std::move(chosen));
}

} // namespace kw
