// A client-role session and a server-role session wired together: over a memory pipe on one
// io_context, and over loopback TCP with each session on a thread of its own.
#include "peer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <thread>

namespace {

using namespace kw;
using namespace kw::muxtest;
namespace flag = kw::mux::flag;
namespace http = boost::beast::http;

// Writes `data` and closes; reads everything the other side sends until end of stream.
net::awaitable<std::string> talk(Conn& s, std::string data) {
    auto [wec, wn] = co_await net::async_write(s, net::buffer(data), use_tuple);
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(wn, data.size());
    s.closeWrite();
    std::string got;
    std::vector<char> buf(50000);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(buf), use_tuple);
        got.append(buf.data(), n);
        if (ec) {
            EXPECT_EQ(ec, net::error::eof) << ec.message();
            break;
        }
    }
    co_return got;
}

net::awaitable<void> oneStream(MuxSession& client, int i, std::size_t size, int* ok) {
    auto [ec, s] = co_await client.open();
    EXPECT_FALSE(ec) << ec.message();
    if (ec)
        co_return;
    const std::string up = pattern(size, static_cast<unsigned>(i));
    std::string down = co_await talk(*s, up);
    EXPECT_EQ(down.size(), size + 5);
    EXPECT_TRUE(down == "echo:" + up);
    ++*ok;
}

// Opens `streams` streams one after another (ids 1, 3, 5, ...) or all at once.
net::awaitable<void> clientSide(MuxSession& client, int streams, std::size_t size, int* ok,
                                bool together = false) {
    for (int i = 0; i < streams; ++i) {
        if (together) {
            net::co_spawn(client.get_executor(), oneStream(client, i, size, ok), net::detached);
            continue;
        }
        const int before = *ok;
        co_await oneStream(client, i, size, ok);
        if (*ok == before)
            co_return;
    }
}

// Reads a whole stream, then answers "echo:" + what it read and closes.
net::awaitable<void> echo(std::unique_ptr<MuxStream> s) {
    std::string got;
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s->async_read_some(net::buffer(buf), use_tuple);
        got.append(buf.data(), n);
        if (ec)
            break;
    }
    const std::string reply = "echo:" + got;
    co_await net::async_write(*s, net::buffer(reply), use_tuple);
    s->close();
}

net::awaitable<void> serverSide(MuxSession& server) {
    for (;;) {
        auto [ec, s] = co_await server.acceptStream();
        if (ec)
            co_return;
        net::co_spawn(server.get_executor(), echo(std::move(s)), net::detached);
    }
}

MuxConfig pairConfig() {
    auto c = quietConfig();
    c.keepAlive = true;
    c.pingInterval = 20ms;
    c.writeTimeout = 5s; // generous: sanitizer builds on a busy machine
    c.closeWait = 2s;
    return c;
}

TEST(MuxPair, PipeMovesDataBothWays) {
    net::io_context ioc;
    auto [a, b] = makeMemoryPipe(ioc.get_executor(), 100000);
    auto client = MuxSession::create(std::move(a), pairConfig(), MuxRole::client).value();
    auto server = MuxSession::create(std::move(b), pairConfig(), MuxRole::server).value();
    net::co_spawn(ioc, serverSide(*server), net::detached);
    int ok = 0;
    net::co_spawn(ioc, clientSide(*client, 4, 700000, &ok), net::detached);
    EXPECT_TRUE(runUntil(ioc, [&] { return ok == 4; }, 20000ms));
    // Keep-alive pings went back and forth meanwhile without ending anything.
    runFor(ioc, 60ms);
    EXPECT_FALSE(client->isEnded());
    EXPECT_FALSE(server->isEnded());
    EXPECT_TRUE(runUntil(ioc, [&] { return server->stats().streams == 0; }));
    client->close();
    EXPECT_TRUE(runUntil(ioc, [&] { return server->isEnded(); }));
    // The peer's close shows as end of data, or as a broken pipe when a keep-alive ping of the
    // server was being written at that moment.
    const auto end = server->endError();
    EXPECT_TRUE(end == net::error::eof || end == net::error::broken_pipe) << end.message();
}

TEST(MuxPair, TcpOnTwoThreads) {
    net::io_context serverCtx;
    net::io_context clientCtx;
    net::ip::tcp::acceptor acc(serverCtx, {net::ip::make_address("127.0.0.1"), 0});
    net::ip::tcp::socket cs(clientCtx);
    cs.connect(acc.local_endpoint());
    auto ss = acc.accept();
    cs.set_option(net::ip::tcp::no_delay(true));
    ss.set_option(net::ip::tcp::no_delay(true));
    // Small send buffers: socket writes regularly have to wait for room.
    for (auto* s : {&cs, &ss})
        s->set_option(net::socket_base::send_buffer_size(8192));
    auto server = MuxSession::create(makeTcpConn(std::move(ss)), pairConfig(), MuxRole::server).value();
    auto client = MuxSession::create(makeTcpConn(std::move(cs)), pairConfig(), MuxRole::client).value();
    net::co_spawn(serverCtx, serverSide(*server), net::detached);
    int ok = 0;
    // All at once, both directions busy.
    net::co_spawn(clientCtx, clientSide(*client, 8, 512 * 1024, &ok, true), net::detached);
    std::thread serverThread([&] { serverCtx.run_for(30s); });
    runUntil(clientCtx, [&] { return ok == 8; }, 30000ms);
    EXPECT_EQ(ok, 8);
    client->close(); // on this thread, the client's
    runUntil(clientCtx, [&] { return false; }, 20ms);
    server->close(); // from another thread than the server's
    serverThread.join();
    EXPECT_TRUE(server->isEnded());
}

TEST(MuxPair, OpenIsRefusedWithRstWhenTheBacklogIsFull) {
    net::io_context ioc;
    auto [a, b] = makeMemoryPipe(ioc.get_executor());
    auto cfg = quietConfig();
    cfg.backlog = 1;
    auto client = MuxSession::create(std::move(a), quietConfig(), MuxRole::client).value();
    auto server = MuxSession::create(std::move(b), cfg, MuxRole::server).value();
    std::vector<error_code> results;
    auto openOne = [&] {
        net::co_spawn(ioc, client->open(),
                      [&](std::exception_ptr, std::pair<error_code, std::unique_ptr<MuxStream>> r) {
                          results.push_back(r.first);
                      });
    };
    openOne();
    openOne();
    // The first waits for an accept that never comes (server side); the second is refused.
    EXPECT_TRUE(runUntil(ioc, [&] { return results.size() == 1; }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message(), "connection reset");
    EXPECT_EQ(server->stats().acceptQueued, 1u);
}

// Answers each stream and lets go of it at once, as the HTTP server does after a refusal.
net::awaitable<void> answerAndDrop(MuxSession& server) {
    const std::string answer = "no";
    for (;;) {
        auto [ec, s] = co_await server.acceptStream();
        if (ec)
            co_return;
        auto [wec, wn] = co_await net::async_write(*s, net::buffer(answer), use_tuple);
        (void)wec;
        (void)wn;
    }
}

struct Fed {
    int done = 0;
    int failed = 0;
    std::vector<std::unique_ptr<MuxStream>> held; // never closed: no FIN from this side
};

// Opens `n` streams one after another; on each reads the answer to its end, then sends a
// body without FIN (every 100th one larger than two windows) and holds the stream.
net::awaitable<void> feedDropped(MuxSession& client, int n, std::size_t bytes, Fed& fed) {
    std::vector<char> buf(64);
    const std::string small = pattern(bytes);
    const std::string large = pattern(600000, 2);
    for (int i = 0; i < n; ++i) {
        auto [ec, s] = co_await client.open();
        if (ec) {
            ++fed.failed;
            co_return;
        }
        std::string got;
        for (;;) {
            auto [rec, rn] = co_await s->async_read_some(net::buffer(buf), use_tuple);
            got.append(buf.data(), rn);
            if (rec)
                break;
        }
        const std::string& body = i % 100 == 0 ? large : small;
        auto [wec, wn] = co_await net::async_write(*s, net::buffer(body), use_tuple);
        if (got != "no" || wec || wn != body.size())
            ++fed.failed;
        fed.held.push_back(std::move(s));
        ++fed.done;
    }
}

TEST(MuxPair, StreamsDroppedByTheServerKeepNoBytesAndStayBounded) {
    net::io_context ioc;
    auto [a, b] = makeMemoryPipe(ioc.get_executor(), 1 << 20);
    auto cfg = quietConfig();
    cfg.writeTimeout = 30s; // generous: sanitizer builds on a busy machine
    cfg.maxStreams = 1000;
    auto client = MuxSession::create(std::move(a), quietConfig(), MuxRole::client).value();
    auto server = MuxSession::create(std::move(b), cfg, MuxRole::server).value();
    net::co_spawn(ioc, answerAndDrop(*server), net::detached);
    constexpr int streams = 3000;
    Fed fed;
    net::co_spawn(ioc, feedDropped(*client, streams, 16384, fed), net::detached);
    std::size_t maxBuffered = 0;
    std::size_t maxLive = 0;
    std::size_t polls = 0;
    EXPECT_TRUE(runUntil(
        ioc,
        [&] {
            if (++polls % 64 == 0) { // stats() walks the table: sample it now and then
                const MuxStats st = server->stats();
                maxBuffered = std::max(maxBuffered, st.bufferedBytes);
                maxLive = std::max(maxLive, st.streams);
            }
            return fed.done + fed.failed == streams || fed.failed > 0;
        },
        120000ms));
    runFor(ioc, 20ms);
    EXPECT_EQ(fed.done, streams);
    EXPECT_EQ(fed.failed, 0);
    // Bytes sent after the server let go were dropped as they came: the senders were never held
    // up (the large bodies needed the credit back), and the table stayed within its limit by
    // ending the oldest close waits early.
    const MuxStats st = server->stats();
    EXPECT_EQ(st.bufferedBytes, 0u);
    EXPECT_LE(maxBuffered, 64u * 1024);
    EXPECT_LE(maxLive, 1000u);
    EXPECT_EQ(st.detachedStreams, st.streams);
    EXPECT_FALSE(server->isEnded());
    EXPECT_FALSE(client->isEnded());
}

// Accepts one stream and reads it until it fails; the coroutine owns the stream, so its pending
// read holds the stream that holds the read.
net::awaitable<void> readToTheEnd(MuxSession& server, std::shared_ptr<int> /*freed with the frame*/) {
    auto [ec, s] = co_await server.acceptStream();
    if (ec)
        co_return;
    std::array<char, 16> buf{};
    for (;;) {
        auto [rec, n] = co_await s->async_read_some(net::buffer(buf), use_tuple);
        if (rec)
            co_return;
    }
}

// Sessions dropped off their io_context's thread whose posted ends never run, because the
// io_context goes first: everything is freed all the same.
TEST(MuxPair, DroppedWithTheirContextFreeEverything) {
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    {
        net::io_context ioc;
        auto [a, b] = makeMemoryPipe(ioc.get_executor());
        auto client = MuxSession::create(std::move(a), quietConfig(), MuxRole::client).value();
        auto server = MuxSession::create(std::move(b), quietConfig(), MuxRole::server).value();
        net::co_spawn(ioc, readToTheEnd(*server, std::move(token)), net::detached);
        std::unique_ptr<MuxStream> opened;
        net::co_spawn(ioc, client->open(),
                      [&](std::exception_ptr, std::pair<error_code, std::unique_ptr<MuxStream>> r) {
                          opened = std::move(r.second);
                      });
        ASSERT_TRUE(runUntil(ioc, [&] { return opened && server->stats().acceptQueued == 0; }));
        runFor(ioc, 10ms); // the reader waits
        opened.reset();
        client.reset();
        server.reset();
    }
    EXPECT_TRUE(watch.expired());
}

// A connection that passes everything to another and records the size of each write.
class WriteRecorder final : public Conn {
public:
    WriteRecorder(ConnPtr inner, std::vector<std::size_t>* writes)
        : in_(std::move(inner)), writes_(writes) {}
    executor_type get_executor() noexcept override { return in_->get_executor(); }
    void startRead(net::mutable_buffer b, Handler h) override { in_->startRead(b, std::move(h)); }
    void startWrite(std::span<const net::const_buffer> b, Handler h) override {
        writes_->push_back(net::buffer_size(b));
        in_->startWrite(b, std::move(h));
    }
    void setReadDeadline(Deadline d) override { in_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { in_->setWriteDeadline(d); }
    void closeWrite() override { in_->closeWrite(); }
    void close() override { in_->close(); }
    net::ip::tcp::endpoint localEndpoint() const override { return in_->localEndpoint(); }
    net::ip::tcp::endpoint remoteEndpoint() const override { return in_->remoteEndpoint(); }

private:
    ConnPtr in_;
    std::vector<std::size_t>* writes_;
};

// A frame of 64 KiB goes to the connection whole, with its header, in one write: handed over in
// pieces of at most 64 KiB, its last bytes went in a write (and a TLS record) of their own.
TEST(MuxPair, ALargeFrameLeavesInOneWrite) {
    net::io_context ioc;
    std::vector<std::size_t> writes;
    auto [a, b] = makeMemoryPipe(ioc.get_executor(), 4 * 1024 * 1024);
    auto client = MuxSession::create(std::make_unique<WriteRecorder>(std::move(a), &writes),
                                     quietConfig(), MuxRole::client)
                      .value();
    Peer peer(std::move(b));
    auto [ec, s] = client->openNow();
    ASSERT_FALSE(ec);
    auto big = startWrite(*s, pattern(65536));
    ASSERT_TRUE(runUntil(ioc, [&] { return big->done(); }));
    EXPECT_EQ(big->value->n, 65536u);
    // The SYN rides with the first frame.
    EXPECT_EQ(writes, (std::vector<std::size_t>{2 * mux::headerSize + 65536}));
    client->close();
    runFor(ioc, 10ms);
}

class ClientRole : public SessionFixture {};

TEST_F(ClientRole, OpenSendsSynAndWaitsForAck) {
    start(quietConfig(), MuxRole::client);
    std::optional<std::pair<error_code, std::unique_ptr<MuxStream>>> r;
    net::co_spawn(ioc, session->open(),
                  [&](std::exception_ptr, std::pair<error_code, std::unique_ptr<MuxStream>> v) {
                      r = std::move(v);
                  });
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::syn, 1, 0)) << describe(f[0]);
    runFor(ioc, 20ms);
    EXPECT_FALSE(r);
    peer->send(windowUpdate(flag::ack, 1, 0));
    ASSERT_TRUE(until([&] { return r.has_value(); }));
    EXPECT_FALSE(r->first);
    ASSERT_TRUE(r->second);
    EXPECT_EQ(r->second->state(), MuxStreamState::open);
    write(*r->second, "hi");
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::data, 0, 1, 2));
}

TEST_F(ClientRole, IdentifiersStepByTwo) {
    start(quietConfig(), MuxRole::client);
    std::vector<std::uint32_t> ids;
    std::vector<std::unique_ptr<MuxStream>> held; // a dropped stream would send its FIN
    auto openOne = [&] {
        net::co_spawn(ioc, session->open(),
                      [&](std::exception_ptr, std::pair<error_code, std::unique_ptr<MuxStream>> v) {
                          ids.push_back(v.second ? v.second->id() : 0);
                          held.push_back(std::move(v.second));
                      });
    };
    for (std::uint32_t want : {1u, 3u, 5u}) {
        openOne();
        auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::syn, want, 0)) << describe(f[0]);
        peer->send(windowUpdate(flag::ack, want, 0));
        ASSERT_TRUE(until([&] { return ids.size() == (want + 1) / 2; }));
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 5}));
}

TEST_F(ClientRole, OpenTimesOutAndResets) {
    auto cfg = quietConfig();
    cfg.openWait = 50ms;
    start(cfg, MuxRole::client);
    std::optional<error_code> got;
    net::co_spawn(ioc, session->open(),
                  [&](std::exception_ptr, std::pair<error_code, std::unique_ptr<MuxStream>> v) {
                      got = v.first;
                  });
    ASSERT_TRUE(until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, MuxErrc::open_timeout);
    auto f = frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(isFrame(f[1], FrameType::windowUpdate, flag::rst, 1, 0));
    EXPECT_EQ(session->stats().streams, 0u);
}

TEST_F(ClientRole, OpenNowSendsTheSynWithTheFirstWrite) {
    start(quietConfig(), MuxRole::client);
    auto [ec, s] = session->openNow();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(s->state(), MuxStreamState::synSent);
    auto wrote = startWrite(*s, "GET /");
    auto f = frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::syn, 1, 0)) << describe(f[0]);
    EXPECT_TRUE(isFrame(f[1], FrameType::data, 0, 1, 5)) << describe(f[1]);
    EXPECT_EQ(peer->reads(), 1u) << "the SYN and the first bytes share one write";
    ASSERT_TRUE(until([&] { return wrote->done(); }));
    EXPECT_FALSE(wrote->value->ec);
    // The peer's answer is read before its ACK has been awaited.
    peer->send(windowUpdate(flag::ack, 1, 0) + dataFrame(0, 1, "200"));
    auto got = read(*s, 16);
    EXPECT_EQ(got.data, "200");
}

// What opened() reports for a stream from openNow(), by what the peer answers.
struct OpenedCase {
    const char* name;
    std::uint16_t answer; // flags of the peer's window update; 0: none
    bool endSession;
    MuxErrc want; // MuxErrc{} for success
    MuxStreamState after;
};

class OpenedAnswers : public SessionFixture, public testing::WithParamInterface<OpenedCase> {};

TEST_P(OpenedAnswers, Report) {
    const OpenedCase& c = GetParam();
    auto cfg = quietConfig();
    cfg.openWait = 50ms;
    start(cfg, MuxRole::client);
    auto [ec, s] = session->openNow();
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(frames().size(), 1u);
    if (c.answer)
        peer->send(windowUpdate(c.answer, 1, 0));
    if (c.endSession)
        session->close();
    std::optional<error_code> got;
    net::co_spawn(ioc, s->opened(), [&](std::exception_ptr, error_code e) { got = e; });
    ASSERT_TRUE(until([&] { return got.has_value(); }));
    if (c.want == MuxErrc{})
        EXPECT_FALSE(*got) << got->message();
    else
        EXPECT_EQ(*got, c.want) << got->message();
    EXPECT_EQ(s->state(), c.after);
    if (c.want == MuxErrc::open_timeout) {
        auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::rst, 1, 0)) << describe(f[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ClientRole, OpenedAnswers,
    testing::Values(
        OpenedCase{"ack", flag::ack, false, MuxErrc{}, MuxStreamState::open},
        OpenedCase{"refused", flag::rst, false, MuxErrc::connection_reset, MuxStreamState::reset},
        // Reset after it was accepted: open, and the holder's reads report the reset.
        OpenedCase{"ack_then_reset", flag::ack | flag::rst, false, MuxErrc{},
                   MuxStreamState::reset},
        OpenedCase{"silence", 0, false, MuxErrc::open_timeout, MuxStreamState::reset},
        OpenedCase{"session_ends", 0, true, MuxErrc::session_shutdown, MuxStreamState::closed}),
    [](const testing::TestParamInfo<OpenedCase>& i) { return std::string(i.param.name); });

// Beast serves one HTTP/1.1 request on an accepted stream, as the agent's HTTP server will.
net::awaitable<void> serveOne(MuxSession& server, bool* served) {
    auto [ec, conn] = co_await server.accept();
    if (ec)
        co_return;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    conn->setReadDeadline(Conn::Clock::now() + 5s);
    auto [rec, rn] = co_await http::async_read(*conn, buf, req, use_tuple);
    EXPECT_FALSE(rec) << rec.message();
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = "path=" + std::string(req.target()) + " body=" + req.body();
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*conn, res, use_tuple);
    EXPECT_FALSE(wec) << wec.message();
    conn->close();
    *served = true;
}

net::awaitable<void> fetchOne(MuxSession& client, std::string* answer) {
    auto [ec, s] = co_await client.open();
    if (ec)
        co_return;
    http::request<http::string_body> req{http::verb::post, "/hello", 11};
    req.set(http::field::host, "dev.example.com");
    req.body() = pattern(100000);
    req.prepare_payload();
    co_await http::async_write(*s, req, use_tuple);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*s, buf, res, use_tuple);
    EXPECT_FALSE(rec) << rec.message();
    *answer = res.body();
}

TEST(MuxPair, BeastServesHttpOnAStream) {
    net::io_context ioc;
    auto [a, b] = makeMemoryPipe(ioc.get_executor());
    auto client = MuxSession::create(std::move(a), quietConfig(), MuxRole::client).value();
    auto server = MuxSession::create(std::move(b), quietConfig(), MuxRole::server).value();
    bool served = false;
    std::string answer;
    net::co_spawn(ioc, serveOne(*server, &served), net::detached);
    net::co_spawn(ioc, fetchOne(*client, &answer), net::detached);
    EXPECT_TRUE(runUntil(ioc, [&] { return served && !answer.empty(); }, 5000ms));
    EXPECT_EQ(answer, "path=/hello body=" + pattern(100000));
}

} // namespace
