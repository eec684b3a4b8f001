#pragma once
// Helpers for the trial edge's tests: a viewer's HTTP client over loopback TCP, a TLS client that
// trusts only a given CA file, and a scripted agent (an HTTP handler served over the agent's end
// of a session).
#include "base/conn.hpp"
#include "base/stream_conn.hpp"
#include "http/server.hpp"
#include "mux/session.hpp"
#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw::trialtest {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;
namespace bhttp = boost::beast::http;
using TlsStream = net::ssl::stream<tcp::socket>;

using kwtest::runCo;
using kwtest::runUntil;

struct Reply {
    error_code ec;
    unsigned status = 0;
    bhttp::fields fields; // head and trailer fields
    std::string body;
    bool chunked = false;
};

// Reads one final answer from `s` (HEAD answers: `head`).
template <class Stream>
net::awaitable<Reply> readReply(Stream& s, boost::beast::flat_buffer& buf, bool head = false) {
    Reply r;
    // Interim answers (100 Continue) are passed over.
    for (int i = 0; i < 10; ++i) {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(boost::none);
        if (head)
            p.skip(true);
        auto [ec, n] = co_await bhttp::async_read(s, buf, p, use_tuple);
        r.ec = ec;
        if (ec)
            break;
        r.status = p.get().result_int();
        r.chunked = p.chunked();
        r.fields = static_cast<const bhttp::fields&>(p.get());
        r.body = std::move(p.get().body());
        if (r.status >= 200 || r.status == 101)
            break;
    }
    co_return r;
}

inline net::awaitable<tcp::socket> connectTo(tcp::endpoint ep) {
    tcp::socket s(co_await net::this_coro::executor);
    auto [ec] = co_await s.async_connect(ep, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return s;
}

// Sends `raw` as it is on a new connection and reads one answer.
inline net::awaitable<Reply> fetch(tcp::endpoint ep, std::string raw, bool head = false) {
    tcp::socket s = co_await connectTo(ep);
    auto [wec, wn] = co_await net::async_write(s, net::buffer(raw), use_tuple);
    EXPECT_FALSE(wec) << wec.message();
    boost::beast::flat_buffer buf;
    Reply r = co_await readReply(s, buf, head);
    co_return r;
}

// Reads from `s` until end of data; returns what came.
template <class Stream> net::awaitable<std::string> readAll(Stream& s) {
    std::string out;
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(buf), use_tuple);
        out.append(buf.data(), n);
        if (ec)
            break;
    }
    co_return out;
}

// A TLS client context that trusts only `caFile`, TLS 1.2 or later, ALPN http/1.1.
inline std::shared_ptr<net::ssl::context> clientTls(const std::string& caFile) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
    if (!caFile.empty())
        ctx->load_verify_file(caFile);
    ctx->set_verify_mode(net::ssl::verify_peer);
    return ctx;
}

struct TlsResult {
    error_code ec;
    long verify = X509_V_OK;
    std::string alpn;
    std::unique_ptr<TlsStream> stream;
};

// Connects to `ep` and shakes hands, checking the certificate for `name` (a DNS name or an IP
// address).
inline net::awaitable<TlsResult>
tlsConnect(tcp::endpoint ep, net::ssl::context& ctx, const std::string& name) {
    TlsResult r;
    tcp::socket sock = co_await connectTo(ep);
    r.stream = std::make_unique<TlsStream>(std::move(sock), ctx);
    SSL* ssl = r.stream->native_handle();
    error_code ipErr;
    (void)net::ip::make_address(name, ipErr);
    if (ipErr) {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    }
    auto [ec] = co_await r.stream->async_handshake(net::ssl::stream_base::client, use_tuple);
    r.ec = ec;
    r.verify = SSL_get_verify_result(ssl);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (proto)
        r.alpn.assign(reinterpret_cast<const char*>(proto), len);
    co_return r;
}

} // namespace kw::trialtest
