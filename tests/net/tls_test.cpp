// The TLS client handshake against a server on 127.0.0.1 with an in-process CA: what it
// verifies, what ALPN gives, and its error texts, after each of which OpenSSL's error queue is
// empty.
#include "net/tls.hpp"
#include "support/pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using kw::error_code;

// Picks how serve behaves for one case. A failing or mute server is as much a part of the table as
// a working one, since the client's error text is what gets compared.
enum class Server {
    normal, // shakes hands; ALPN: "h2" when offered, else "http/1.1"
    tls11,  // offers TLS 1.1 at most
    silent, // accepts and never answers
};

// One row of the table. The defaults describe a handshake that succeeds with no ALPN offered, so a
// row names just what differs from that, plus the outcome it wants.
struct Case {
    const char* label;
    std::string san = "DNS:edge.test"; // the server certificate's subjectAltName
    std::string name = "edge.test";    // what the client checks
    std::vector<std::string> alpn = {};
    Server server = Server::normal;
    bool trusted = true; // the client trusts the test CA (else the system roots only)
    std::string timeoutText = "tls: handshake timeout";
    std::string want; // "alpn:PROTOCOL" on success, else the error text
};

// googletest finds this by argument-dependent lookup and prints the label for a failed case;
// without it the struct would be dumped as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Server-side ALPN callback. OpenSSL calls it when the client sent an ALPN extension, so a client
// that offers nothing ends with an empty protocol and the outcome "alpn:".
int chooseAlpn(SSL*,
               const unsigned char** out,
               unsigned char* outlen,
               const unsigned char* in,
               unsigned inlen,
               void*) {
    // Wire format: each name follows its length byte, 2 for "h2" and 8 for "http/1.1", 12 bytes in
    // all. The order is the server's preference, so an offer of both gives "h2". Static, because
    // the chosen pointer may refer into it after the return.
    static constexpr unsigned char mine[] = {2,   'h', '2', 8,   'h', 't',
                                             't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // Without an overlap the call still sets its output, to a protocol that was not agreed, so the
    // result has to be checked before it is used. NOACK then lets the handshake go on without
    // ALPN.
    if (SSL_select_next_proto(&chosen, outlen, mine, sizeof mine, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

net::awaitable<void> serve(tcp::acceptor& acc, net::ssl::context& ctx, Server kind) {
    auto [aec, sock] = co_await acc.async_accept(kw::use_tuple);
    if (aec)
        co_return;
    kw::TlsStream stream(std::move(sock), ctx);
    // The handshake's result is dropped: in many cases it is meant to fail, and the client's side
    // is the one judged.
    if (kind != Server::silent)
        co_await stream.async_handshake(net::ssl::stream_base::server, kw::use_tuple);
    // Held open, unanswered, until the client has gone.
    char buf[4096];
    // Reads the TCP socket below TLS, so nothing is decrypted or answered; for a silent server
    // this swallows the client's first message. The end of the client's stream gives an error
    // here, which ends the coroutine and lets the io_context run out of work early.
    for (int i = 0; i < 1000; ++i) {
        auto [ec, n] =
            co_await stream.next_layer().async_read_some(net::buffer(buf), kw::use_tuple);
        if (ec)
            break;
    }
}

net::awaitable<std::string> client(tcp::endpoint ep, net::ssl::context* ctx, kw::TlsPeer peer) {
    tcp::socket sock(co_await net::this_coro::executor);
    auto [cec] = co_await sock.async_connect(ep, kw::use_tuple);
    if (cec)
        co_return "connect: " + cec.message();
    kw::TlsStream stream(std::move(sock), *ctx);
    // The peer was passed by value, so the coroutine frame keeps its strings alive across this
    // wait.
    auto r = co_await kw::tlsHandshake(stream, peer);
    std::string out = r ? "alpn:" + *r : r.error().text();
    // OpenSSL's queue belongs to the thread, which the server's coroutine shares. Peeking with no
    // co_await after the handshake keeps the server's own errors out of the answer.
    if (ERR_peek_error() != 0)
        out += " (error queue not empty)";
    co_return out;
}

class TlsHandshake : public ::testing::TestWithParam<Case> {};

TEST_P(TlsHandshake, Outcome) {
    const Case& c = GetParam();
    const kwtest::TestCa ca("kw test CA");
    const kwtest::KeyCert edgeCert = ca.issue("edge", c.san);
    net::io_context ioc;

    net::ssl::context server(net::ssl::context::tls_server);
    SSL_CTX* sctx = server.native_handle();
    SSL_CTX_use_certificate(sctx, edgeCert.cert);
    SSL_CTX_use_PrivateKey(sctx, edgeCert.key);
    SSL_CTX_set_alpn_select_cb(sctx, chooseAlpn, nullptr);
    // OpenSSL 3 permits TLS 1.1 at security level 0 alone, and a system configuration may raise
    // the minimum version; both are lowered so that the server really speaks the old protocol and
    // the failure comes from the version mismatch.
    if (c.server == Server::tls11) {
        SSL_CTX_set_security_level(sctx, 0);
        SSL_CTX_set_min_proto_version(sctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(sctx, TLS1_1_VERSION);
    }
    // Port 0 lets the system pick a free port, read back through local_endpoint. The acceptor
    // already listens here, so the client may connect before the accept starts.
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    net::co_spawn(ioc, serve(acc, server, c.server), net::detached);

    X509_STORE* roots = X509_STORE_new();
    X509_STORE_add_cert(roots, ca.own.cert);
    auto ctx = kw::tlsClientContext(c.trusted ? roots : nullptr);
    X509_STORE_free(roots); // the context holds its own reference

    // A silent server costs 300 ms. The 10 s for the others stays below the 20 s run limit, so a
    // hang still shows up as a timeout text.
    kw::TlsPeer peer{c.name, c.alpn, c.server == Server::silent ? 300ms : 10s, c.timeoutText};
    std::optional<std::string> got;
    net::co_spawn(ioc, client(acc.local_endpoint(), ctx.get(), peer),
                  [&](std::exception_ptr e, std::string s) {
                      // Closing the acceptor releases a server still waiting in accept, as when
                      // the connect failed; otherwise the run would last its full 20 s.
                      got = e ? "exception" : s;
                      error_code ignored;
                      acc.close(ignored);
                  });
    ioc.run_for(20s);
    ASSERT_TRUE(got.has_value()) << "no outcome";
    EXPECT_EQ(*got, c.want);
}

// Over the 253 characters a DNS name may have. These two strings stand above the table because it
// copies them during static initialization, which follows the order of definition.
const std::string longName(300, 'a');
const std::string mismatch = "tls: certificate verify failed: hostname mismatch";

// The last two rows use a silent server on purpose: a client that waited for an answer before
// refusing the name would report the timeout text instead.
const Case cases[] = {
    {.label = "h2_chosen", .alpn = {"h2", "http/1.1"}, .want = "alpn:h2"},
    {.label = "http11_offered_only", .alpn = {"http/1.1"}, .want = "alpn:http/1.1"},
    {.label = "nothing_offered", .want = "alpn:"},
    // A wildcard stands for a whole left-most label only.
    {.label = "whole_label_wildcard",
     .san = "DNS:*.example.com",
     .name = "foo.example.com",
     .want = "alpn:"},
    {.label = "partial_wildcard_front",
     .san = "DNS:f*.example.com",
     .name = "foo.example.com",
     .want = mismatch},
    {.label = "partial_wildcard_back",
     .san = "DNS:*o.example.com",
     .name = "foo.example.com",
     .want = mismatch},
    {.label = "partial_wildcard_inside",
     .san = "DNS:f*o.example.com",
     .name = "foo.example.com",
     .want = mismatch},
    {.label = "other_name", .name = "other.test", .want = mismatch},
    {.label = "address_checked_as_address",
     .san = "DNS:127.0.0.1",
     .name = "127.0.0.1",
     .want = "tls: certificate verify failed: IP address mismatch"},
    {.label = "system_roots_only",
     .trusted = false,
     .want = "tls: certificate verify failed: unable to get local issuer certificate"},
    {.label = "old_protocol",
     .server = Server::tls11,
     .want = "tls: tlsv1 alert protocol version (SSL routines)"},
    {.label = "silent_server", .server = Server::silent, .want = "tls: handshake timeout"},
    {.label = "silent_server_caller_text",
     .server = Server::silent,
     .timeoutText = "tls handshake with 127.0.0.1:1: i/o timeout",
     .want = "tls handshake with 127.0.0.1:1: i/o timeout"},
    {.label = "invalid_name",
     .name = longName,
     .server = Server::silent,
     .want = "tls: invalid server name " + longName},
    {.label = "unusable_address",
     .name = "fe80::1%1",
     .server = Server::silent,
     .want = "tls: cannot check the address fe80::1%1"},
};

INSTANTIATE_TEST_SUITE_P(Net, TlsHandshake, ::testing::ValuesIn(cases), [](const auto& p) {
    return std::string(p.param.label);
});

} // namespace
