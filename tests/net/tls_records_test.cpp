// The TLS record layer under TlsConn, against a server that uses Asio's own TLS stream: whole
// transfers both ways, records that came behind the handshake, a key update the peer asks for,
// and how the peer's end reads.
#include "net/tls.hpp"
#include "support/pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using kw::error_code;
using kw::use_tuple;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class TlsRecords : public ::testing::Test {
protected:
    TlsRecords() : server_(net::ssl::context::tls_server) {
        SSL_CTX* sctx = server_.native_handle();
        SSL_CTX_use_certificate(sctx, cert_.cert);
        SSL_CTX_use_PrivateKey(sctx, cert_.key);
        store_ = X509_STORE_new();
        X509_STORE_add_cert(store_, ca_.own.cert);
        client_ = kw::tlsClientContext(store_);
    }
    ~TlsRecords() override { X509_STORE_free(store_); }

    using Serve = std::function<net::awaitable<void>(kw::TlsStream&)>;
    using Use = std::function<net::awaitable<void>(kw::TlsConn&)>;

    // (Coroutines with parameters, not capturing lambdas: the captures would not outlive
    // co_spawn's call.)
    static net::awaitable<void> serverSide(tcp::acceptor* acc, net::ssl::context* ctx,
                                           Serve serve, bool* done) {
        auto [aec, sock] = co_await acc->async_accept(use_tuple);
        if (aec)
            co_return;
        kw::TlsStream stream(std::move(sock), *ctx);
        auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::server, use_tuple);
        EXPECT_FALSE(hec) << hec.message();
        if (!hec)
            co_await serve(stream);
        *done = true;
    }

    static net::awaitable<void> clientSide(tcp::endpoint ep, net::ssl::context* ctx, Use use,
                                           bool* done) {
        tcp::socket sock(co_await net::this_coro::executor);
        co_await sock.async_connect(ep, use_tuple);
        kw::TlsConn conn(kw::TlsStream(std::move(sock), *ctx));
        const kw::TlsPeer peer{"edge.test", {}, 5s};
        auto alpn = co_await kw::tlsHandshake(conn.stream(), peer);
        EXPECT_TRUE(alpn) << alpn.error().text();
        if (alpn)
            co_await use(conn);
        *done = true;
    }

    // Runs `serve` on the server's handshaken stream and `use` on the client's TlsConn.
    void run(Serve serve, Use use) {
        net::io_context ioc;
        tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
        bool served = false, used = false;
        auto rethrow = [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        };
        net::co_spawn(ioc, serverSide(&acc, &server_, std::move(serve), &served), rethrow);
        net::co_spawn(ioc, clientSide(acc.local_endpoint(), client_.get(), std::move(use), &used),
                      rethrow);
        ioc.run_for(20s);
        EXPECT_TRUE(served && used) << "did not finish";
    }

    kwtest::TestCa ca_{"kw test CA"};
    kwtest::KeyCert cert_ = ca_.issue("edge", "DNS:edge.test");
    net::ssl::context server_;
    X509_STORE* store_ = nullptr;
    std::shared_ptr<net::ssl::context> client_;
};

TEST_F(TlsRecords, LargeTransfersArriveWholeBothWays) {
    const std::string up = pattern(3 << 20), down = pattern((2 << 20) + 12345);
    std::string gotUp, gotDown;
    run(
        [&](kw::TlsStream& s) -> net::awaitable<void> {
            gotUp.resize(up.size());
            auto [rec, rn] = co_await net::async_read(s, net::buffer(gotUp), use_tuple);
            EXPECT_FALSE(rec) << rec.message();
            co_await net::async_write(s, net::buffer(down), use_tuple);
        },
        [&](kw::TlsConn& c) -> net::awaitable<void> {
            // One write hands over up to maxWrite bytes at once, not one record's worth.
            auto [wec, wn] = co_await c.async_write_some(net::buffer(up), use_tuple);
            EXPECT_FALSE(wec) << wec.message();
            EXPECT_EQ(wn, kw::TlsRecordIo::maxWrite);
            auto [rec, rn] = co_await net::async_write(c, net::buffer(up.data() + wn, up.size() - wn),
                                                       use_tuple);
            EXPECT_FALSE(rec) << rec.message();
            gotDown.resize(down.size());
            auto [dec, dn] = co_await net::async_read(c, net::buffer(gotDown), use_tuple);
            EXPECT_FALSE(dec) << dec.message();
        });
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
}

// Records that are already here are read together: one read takes several records' worth
// instead of one record (16 KiB) per read. (The first read from the socket takes one record;
// the buffer grows behind it.)
TEST_F(TlsRecords, RecordsAlreadyHereFillOneRead) {
    const std::string down = pattern(128 * 1024);
    std::string got;
    std::size_t second = 0;
    run(
        [&](kw::TlsStream& s) -> net::awaitable<void> {
            co_await net::async_write(s, net::buffer(down), use_tuple); // one record per 16 KiB
            char b[8];
            co_await s.async_read_some(net::buffer(b), use_tuple); // until the client goes
        },
        [&](kw::TlsConn& c) -> net::awaitable<void> {
            net::steady_timer pause(co_await net::this_coro::executor, 100ms);
            co_await pause.async_wait(use_tuple);
            got.resize(down.size());
            auto [ec, n] = co_await c.async_read_some(net::buffer(got), use_tuple);
            EXPECT_FALSE(ec) << ec.message();
            auto [ec2, n2] =
                co_await c.async_read_some(net::buffer(got.data() + n, got.size() - n), use_tuple);
            EXPECT_FALSE(ec2) << ec2.message();
            second = n2;
            auto [rec, rn] = co_await net::async_read(
                c, net::buffer(got.data() + n + n2, got.size() - n - n2), use_tuple);
            EXPECT_FALSE(rec) << rec.message();
            c.close();
        });
    EXPECT_GT(second, 16u * 1024) << "one record per read";
    EXPECT_TRUE(got == down);
}

// The server writes at once behind its handshake (TLS 1.2, where its Finished comes last): the
// first read after the handshake gets it, wherever it waited.
TEST_F(TlsRecords, DataRightBehindTheHandshakeIsRead) {
    SSL_CTX_set_max_proto_version(server_.native_handle(), TLS1_2_VERSION);
    std::string got;
    run(
        [&](kw::TlsStream& s) -> net::awaitable<void> {
            co_await net::async_write(s, net::buffer(std::string_view("hello")), use_tuple);
            char b[8];
            co_await s.async_read_some(net::buffer(b), use_tuple); // until the client goes
        },
        [&](kw::TlsConn& c) -> net::awaitable<void> {
            got.resize(5);
            auto [ec, n] = co_await net::async_read(c, net::buffer(got), use_tuple);
            EXPECT_FALSE(ec) << ec.message();
            c.close();
        });
    EXPECT_EQ(got, "hello");
}

// A key update the server asks for is answered ahead of the client's next records: were it lost
// or late, the server could not read them.
TEST_F(TlsRecords, KeyUpdateIsAnsweredInOrder) {
    std::string got;
    run(
        [&](kw::TlsStream& s) -> net::awaitable<void> {
            EXPECT_EQ(SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
            co_await net::async_write(s, net::buffer(std::string_view("ping")), use_tuple);
            got.resize(4);
            auto [ec, n] = co_await net::async_read(s, net::buffer(got), use_tuple);
            EXPECT_FALSE(ec) << ec.message();
        },
        [&](kw::TlsConn& c) -> net::awaitable<void> {
            std::string ping(4, '\0');
            auto [ec, n] = co_await net::async_read(c, net::buffer(ping), use_tuple);
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(ping, "ping");
            co_await net::async_write(c, net::buffer(std::string_view("pong")), use_tuple);
            char b[8];
            co_await c.async_read_some(net::buffer(b), use_tuple); // until the server goes
        });
    EXPECT_EQ(got, "pong");
}

// Reads of every size take the records in order, whether the bytes wait in the layer (a small
// read leaves the rest of the batch there), come with the next socket read, or end in a partial
// record that waits for its rest.
class TlsRecordsReadSize : public TlsRecords, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TlsRecordsReadSize, BytesArriveWholeAndInOrder) {
    const std::size_t readSize = GetParam();
    const std::string down = pattern((200 << 10) + 333);
    std::string got;
    run(
        [&](kw::TlsStream& s) -> net::awaitable<void> {
            // Writes of uneven sizes make records of uneven sizes.
            for (std::size_t at = 0, k = 1; at < down.size(); k = k * 3 % 40000 + 17) {
                const std::size_t n = std::min(k, down.size() - at);
                co_await net::async_write(s, net::buffer(down.data() + at, n), use_tuple);
                at += n;
            }
            char b[8];
            co_await s.async_read_some(net::buffer(b), use_tuple); // until the client goes
        },
        [&](kw::TlsConn& c) -> net::awaitable<void> {
            std::string buf(readSize, '\0');
            for (int i = 0; i < 1000000 && got.size() < down.size(); ++i) {
                auto [ec, n] = co_await c.async_read_some(net::buffer(buf), use_tuple);
                got.append(buf.data(), n);
                if (ec) {
                    ADD_FAILURE() << ec.message();
                    break;
                }
            }
            c.close();
        });
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);
}

INSTANTIATE_TEST_SUITE_P(Net, TlsRecordsReadSize, ::testing::Values(7, 1000, 16385, 70000),
                         [](const auto& p) { return "read_" + std::to_string(p.param); });

struct EndCase {
    const char* name;
    bool closeNotify;
    error_code want;
};

class TlsRecordsEnd : public TlsRecords, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsRecordsEnd, PeerEndReads) {
    const EndCase& c = GetParam();
    std::optional<error_code> got;
    std::string data;
    run(
        [&](kw::TlsStream& s) -> net::awaitable<void> {
            co_await net::async_write(s, net::buffer(std::string_view("last")), use_tuple);
            if (c.closeNotify)
                co_await s.async_shutdown(use_tuple);
            else
                s.next_layer().close();
        },
        [&](kw::TlsConn& c) -> net::awaitable<void> {
            char b[64];
            for (int i = 0; i < 10; ++i) {
                auto [ec, n] = co_await c.async_read_some(net::buffer(b), use_tuple);
                data.append(b, n);
                if (ec) {
                    got = ec;
                    break;
                }
            }
        });
    EXPECT_EQ(data, "last");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << got->message();
}

INSTANTIATE_TEST_SUITE_P(
    Net, TlsRecordsEnd,
    ::testing::Values(EndCase{"close_notify", true, net::error::eof},
                      EndCase{"tcp_end", false, net::ssl::error::stream_truncated}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
