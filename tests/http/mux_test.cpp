// The HTTP server with a multiplexed session as its listener, as the agent runs it: a client-role
// session opens streams over TCP loopback and speaks raw HTTP/1.1 on them.
#include "http/server.hpp"
#include "mux/session.hpp"
#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
namespace http = kw::http;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using kw::error_code;
using kw::use_tuple;
using Clock = std::chrono::steady_clock;

using HandlerFn = std::function<net::awaitable<void>(http::ResponseWriter&, http::Request&)>;

// Adapts a lambda to the handler interface so a test can put its server-side behaviour beside its
// client steps. Calling an empty fn throws std::bad_function_call, so fn must be set before a
// complete request can reach the server.
class FnHandler final : public http::Handler {
public:
    HandlerFn fn;
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        co_await fn(w, r);
    }
};

// Returns just the error, so `!co_await writeAll(...)` reads as success. async_write repeats
// partial writes until the text has gone or a write fails; the caller's bytes must stay alive
// until then.
net::awaitable<error_code> writeAll(kw::Conn& c, std::string_view s) {
    auto [ec, n] = co_await net::async_write(c, net::buffer(s.data(), s.size()), use_tuple);
    co_return ec;
}

// Reads until `marker` has arrived, the stream ends or `limit` passes; returns what came.
net::awaitable<std::string> readUntil(kw::Conn& c, std::string_view marker,
                                      Clock::duration limit = 5s, bool* ended = nullptr) {
    std::string got;
    std::array<char, 4096> buf;
    // The deadline is one absolute point taken before the loop, so `limit` bounds the whole wait.
    // A peer that trickles bytes can't extend it.
    c.setReadDeadline(Clock::now() + limit);
    while (got.find(marker) == std::string::npos) {
        auto [ec, n] = co_await c.async_read_some(net::buffer(buf), use_tuple);
        // Bytes are kept before the error is looked at, because a read may deliver data together
        // with the end of the stream.
        got.append(buf.data(), n);
        if (ec) {
            // The flag tells a stream the peer ended from a wait that ran out of time. It isn't
            // written when the marker is found, so callers set it to false first.
            if (ended)
                *ended = ec != kw::deadlineReached();
            break;
        }
    }
    // Without clearing it, the old deadline would still hold for later reads on the same stream.
    c.setReadDeadline(std::nullopt);
    co_return got;
}

std::string withoutDate(std::string s) {
    auto at = s.find("Date: ");
    // Erases from the field name through its line end; the 2 takes in the CRLF. For "Date: x\r\nA"
    // the name is at 0 and the CRLF at 7, so 9 characters go and "A" is left.
    if (at != std::string::npos)
        s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
}

// Both ends of the session are built from these same settings, so a change here affects client and
// server alike.
kw::MuxConfig muxConfig() {
    kw::MuxConfig c;
    c.keepAlive = false;
    c.logSink = kw::MuxConfig::discardSink();
    c.closeWait = 2s;
    return c;
}

class HttpOverMux : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 makes the system pick a free port, so test processes running side by side don't
        // collide.
        tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
        tcp::socket cs(ioc);
        // A blocking connect before the accept works on one thread, since the kernel completes the
        // loopback handshake from the listen queue.
        cs.connect(acc.local_endpoint());
        tcp::socket ss = acc.accept();
        // Turning off Nagle's algorithm on both ends keeps small frames from being held back,
        // which would disturb the short time limits used below.
        cs.set_option(tcp::no_delay(true));
        ss.set_option(tcp::no_delay(true));
        server = kw::MuxSession::create(kw::makeTcpConn(std::move(ss)), muxConfig(),
                                        kw::MuxRole::server)
                     .value();
        client = kw::MuxSession::create(kw::makeTcpConn(std::move(cs)), muxConfig(),
                                        kw::MuxRole::client)
                     .value();
    }

    // Kept out of SetUp so a test can fill in the handler and the config first. The coroutine
    // makes progress only while the io_context runs, that is inside run().
    void startServer() { net::co_spawn(ioc, serveAndRecord(), net::detached); }
    net::awaitable<void> serveAndRecord() {
        // Stays empty while serve is accepting; a value means that serve has returned.
        serveResult = co_await http::serve(*server, handler, config);
    }

    // A failed ASSERT here leaves just this helper and not the test, so tests go on to check their
    // results after run() themselves.
    void run(net::awaitable<void> body, Clock::duration limit = 20s) {
        ASSERT_TRUE(kwtest::runFor(ioc, std::move(body), limit));
    }

    // Closing both sessions and then running the loop briefly lets the server's coroutines finish
    // while the handler and config they use still exist.
    void TearDown() override {
        client->close();
        server->close();
        ioc.run_for(20ms);
    }

    // Declared first and so destroyed last: the sessions below hold sockets that belong to this
    // io_context.
    net::io_context ioc;
    FnHandler handler;
    http::ServerConfig config;
    std::unique_ptr<kw::MuxSession> server;
    std::unique_ptr<kw::MuxSession> client;
    std::optional<error_code> serveResult;
};

// Sends two requests one after the other on one stream; the second is answered only if the server
// kept the stream open and found the right end of the first body.
TEST_F(HttpOverMux, StreamCarriesSeveralRequestsInTurn) {
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        std::string body;
        std::array<char, 100> buf;
        for (;;) {
            auto [ec, n] = co_await r.readBody(net::buffer(buf));
            body.append(buf.data(), n);
            if (ec)
                break;
        }
        // Path and body together show which request was answered: "/a" with "xyz" gives "/a:xyz",
        // 6 bytes and so chunk size 6, while "/b" without a body gives "/b:" and size 3.
        std::string out = r.path + ":" + body;
        co_await w.write(net::buffer(out));
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        auto [ec, s] = co_await client->open();
        CO_ASSERT(!ec);
        CO_ASSERT(!co_await writeAll(*s, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"));
        // The last chunk serves as the marker for a whole answer, since the handler sets no
        // Content-Length.
        std::string first = co_await readUntil(*s, "0\r\n\r\n");
        EXPECT_EQ(withoutDate(first), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "6\r\n/a:xyz\r\n0\r\n\r\n");
        CO_ASSERT(!co_await writeAll(*s, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
        std::string second = co_await readUntil(*s, "0\r\n\r\n");
        EXPECT_NE(second.find("3\r\n/b:\r\n0\r\n\r\n"), std::string::npos) << second;
        s->close();
    };
    run(body());
}

// A stream's read deadline reports "i/o deadline reached"; the server treats it as its time-out.
TEST_F(HttpOverMux, ReadHeaderTimeoutEndsTheStream) {
    config.readHeaderTimeout = 100ms;
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        auto [ec, s] = co_await client->open();
        CO_ASSERT(!ec);
        // The empty line that ends a head is left out, so the server goes on waiting for it until
        // its header time limit passes.
        CO_ASSERT(!co_await writeAll(*s, "GET / HTTP/1.1\r\n"));
        bool ended = false;
        // The marker is text that doesn't come, so the read lasts until the server ends the stream
        // or 3 s pass; `ended` tells the two apart. The empty result shows that no error answer
        // was sent first.
        std::string got = co_await readUntil(*s, "never", 3s, &ended);
        EXPECT_TRUE(ended);
        EXPECT_EQ(got, "");
        s->close();
    };
    run(body());
}

TEST_F(HttpOverMux, ConnectTakesTheStreamOver) {
    // Both limits are shorter than the 300 ms pause below, so a time-out still running after the
    // take-over would break the echo.
    config.readHeaderTimeout = 100ms;
    config.idleTimeout = 100ms;
    std::string buffered;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        EXPECT_EQ(r.host, "db:5432");
        auto h = w.hijack();
        if (!h) {
            ADD_FAILURE() << h.error().text();
            co_return;
        }
        // Bytes sent in the same write as the head may already have been read by the server; they
        // are handed over here and don't come again from the connection.
        buffered = h->buffered;
        co_await writeAll(*h->conn, "HTTP/1.1 200 Connection established\r\n\r\n");
        std::array<char, 256> buf;
        // The echo ends when the client closes its sending side and the read reports an error. The
        // bound of 100 keeps a faulty stream from looping for ever.
        for (int i = 0; i < 100; ++i) {
            auto [ec, n] = co_await h->conn->async_read_some(net::buffer(buf), use_tuple);
            if (ec)
                break;
            std::string out = "echo:" + std::string(buf.data(), n);
            co_await writeAll(*h->conn, out);
        }
        h->conn->close();
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        auto [ec, s] = co_await client->open();
        CO_ASSERT(!ec);
        CO_ASSERT(!co_await writeAll(*s, "CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\nearly"));
        std::string head = co_await readUntil(*s, "\r\n\r\n");
        // An exact match: the early bytes are stored by the handler and not echoed, so nothing may
        // follow the head yet.
        EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
        net::steady_timer pause(co_await net::this_coro::executor, 300ms);
        co_await pause.async_wait(use_tuple); // past both time-outs of the server
        CO_ASSERT(!co_await writeAll(*s, "ping"));
        std::string echoed = co_await readUntil(*s, "echo:ping");
        EXPECT_EQ(echoed, "echo:ping");
        // Ends just the client's sending direction, so the client can still see the handler close
        // the stream in answer.
        s->closeWrite();
        bool ended = false;
        co_await readUntil(*s, "never", 3s, &ended);
        EXPECT_TRUE(ended);
        s->close();
    };
    run(body());
    EXPECT_EQ(buffered, "early");
}

// The handler hears of the edge ending the stream by either watch: waitClosed, or startWatch
// (no coroutine of its own).
class EdgeEndsTheStream : public HttpOverMux, public ::testing::WithParamInterface<bool> {};

// The parameter picks the kind of watch: false awaits waitClosed, true registers a callback
// through startWatch.
INSTANTIATE_TEST_SUITE_P(HttpOverMux,
                         EdgeEndsTheStream,
                         ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "startWatch" : "waitClosed"; });

TEST_P(EdgeEndsTheStream, TheWatchSeesIt) {
    std::optional<error_code> gone;
    bool watching = false;
    handler.fn = [&](http::ResponseWriter&, http::Request& r) -> net::awaitable<void> {
        if (!GetParam()) {
            watching = true;
            gone = co_await r.waitClosed();
            co_return;
        }
        // The 5 s bound lets the handler end even if the callback isn't called; the test then
        // fails on the missing value and doesn't hang.
        net::steady_timer wait(co_await net::this_coro::executor, 5s);
        // The callback can't co_await, so it stores the error and wakes the handler by cancelling
        // its timer. It refers to that local timer, which is why stopWatch is awaited before the
        // handler returns.
        watching = r.startWatch([&](error_code ec) {
            gone = ec;
            wait.cancel();
        });
        co_await wait.async_wait(use_tuple);
        co_await r.stopWatch();
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        auto [ec, s] = co_await client->open();
        CO_ASSERT(!ec);
        CO_ASSERT(!co_await writeAll(*s, "GET /watch HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Gives the request time to reach the handler. The checks that follow prove that the watch
        // is on and has not fired while the stream is open.
        net::steady_timer pause(co_await net::this_coro::executor, 30ms);
        co_await pause.async_wait(use_tuple);
        EXPECT_TRUE(watching);
        EXPECT_FALSE(gone);
        s->close();
        // Polls for up to 300 times 10 ms, about 3 s, and stops as soon as the watch has reported.
        for (int i = 0; i < 300 && !gone; ++i) {
            net::steady_timer tick(co_await net::this_coro::executor, 10ms);
            co_await tick.async_wait(use_tuple);
        }
    };
    run(body());
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone) << "the watch must end with the stream's error";
}

TEST_F(HttpOverMux, ServeReturnsTheSessionEndError) {
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        client->close();
        // serve runs in its own coroutine, so its return is polled for, up to about 3 s, after the
        // client has gone.
        for (int i = 0; i < 300 && !serveResult; ++i) {
            net::steady_timer tick(co_await net::this_coro::executor, 10ms);
            co_await tick.async_wait(use_tuple);
        }
    };
    run(body());
    ASSERT_TRUE(serveResult);
    EXPECT_TRUE(*serveResult);
    // The accept error must be the session's own end error and not a general one, so a caller can
    // learn why the session ended.
    EXPECT_EQ(*serveResult, server->endError());
}

} // namespace
