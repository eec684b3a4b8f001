// Fuzz target: arbitrary bytes from the peer of a server-role session. The first byte picks how
// the application side behaves (accept or not, read, write, close, a stalled connection); the
// rest is what the peer sends. The session must never crash, hang or hold more than the
// protocol allows: at most `backlog` streams waiting, at most `maxStreams` in the table, at
// most one window of bytes per stream.
#include "base/pipe.hpp"
#include "mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kw;
using namespace std::chrono_literals;

enum Mode : std::uint8_t {
    acceptStreams = 1,
    readStreams = 2,
    writeStreams = 4,
    closeStreams = 8,
    stallPeer = 16,
    peerEof = 32,
    smallBacklog = 64,
    deadlines = 128,
};

struct App {
    std::uint8_t mode = 0;
    std::vector<std::unique_ptr<MuxStream>> held;
};

net::awaitable<void> serveStream(std::unique_ptr<MuxStream> s, std::uint8_t mode) {
    if (mode & deadlines) {
        s->setReadDeadline(Conn::Clock::now() + 1ms);
        s->setWriteDeadline(Conn::Clock::now() + 1ms);
    }
    if (mode & writeStreams) {
        std::string reply(70000, 'r');
        co_await net::async_write(*s, net::buffer(reply), use_tuple);
    }
    if (mode & readStreams) {
        std::vector<char> buf(4096);
        for (int i = 0; i < 1000; ++i) {
            auto [ec, n] = co_await s->async_read_some(net::buffer(buf), use_tuple);
            if (ec)
                break;
        }
    }
    if (mode & closeStreams)
        s->close();
}

net::awaitable<void> acceptLoop(MuxSession& session, App& app) {
    for (;;) {
        auto [ec, s] = co_await session.acceptStream();
        if (ec)
            co_return;
        if (app.mode & (readStreams | writeStreams | closeStreams))
            net::co_spawn(session.get_executor(), serveStream(std::move(s), app.mode), net::detached);
        else
            app.held.push_back(std::move(s));
    }
}

void drainPeer(Conn& peer, std::shared_ptr<std::vector<char>> buf) {
    peer.async_read_some(net::buffer(*buf), [&peer, buf](error_code ec, std::size_t) {
        if (!ec)
            drainPeer(peer, buf);
    });
}

void checkBounds(const MuxSession& s, const MuxConfig& cfg) {
    const MuxStats st = s.stats();
    if (st.acceptQueued > static_cast<std::size_t>(cfg.backlog))
        std::abort();
    if (st.streams > cfg.maxStreams || st.detachedStreams > st.streams)
        std::abort();
    if (st.bufferedBytes > st.streams * std::size_t{262144})
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    App app;
    app.mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    net::io_context ioc;
    auto [a, b] = makeMemoryPipe(ioc.get_executor(), (app.mode & stallPeer) ? 256 : 1 << 20);
    MuxConfig cfg;
    cfg.keepAlive = false;
    cfg.writeTimeout = 2ms;
    cfg.closeWait = 1h;
    cfg.backlog = (app.mode & smallBacklog) ? 2 : 256;
    cfg.maxStreams = (app.mode & smallBacklog) ? 3 : 4096;
    cfg.logSink = MuxConfig::discardSink();
    auto session = MuxSession::create(std::move(a), cfg, MuxRole::server).value();
    ConnPtr peer = std::move(b);
    if (!(app.mode & stallPeer))
        drainPeer(*peer, std::make_shared<std::vector<char>>(65536));
    if (app.mode & acceptStreams)
        net::co_spawn(ioc, acceptLoop(*session, app), net::detached);

    net::async_write(*peer, net::buffer(input), [](error_code, std::size_t) {});
    if (app.mode & peerEof)
        peer->closeWrite();

    for (int i = 0; i < 100000 && ioc.poll() > 0; ++i)
        checkBounds(*session, cfg);
    checkBounds(*session, cfg);

    // Everything must wind down once the session is closed: no timer or wait may remain.
    session->close();
    app.held.clear();
    ioc.restart();
    ioc.run();
    session.reset();
    peer.reset();
    ioc.restart();
    ioc.run();
    return 0;
}
