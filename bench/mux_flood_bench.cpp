// kw-bench-mux-flood: resident memory of a server-role session under a flood of streams that it
// answers and lets go at once (as the HTTP server does after a refusal), while the peer goes on
// sending a body on each without FIN and holds the stream open. The client runs in a forked
// process over loopback TCP, so only the server side is measured.
//
// Usage: kw-bench-mux-flood [STREAMS [BYTES]]   (default 5000 streams, 262144 bytes each)
#include "base/conn.hpp"
#include "mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kw;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = net::ip::tcp;

constexpr int workers = 64;

MuxConfig benchConfig() {
    MuxConfig c; // the agent's limits: backlog, stream limit, close wait
    c.pingInterval = 20s;
    c.logSink = MuxConfig::discardSink();
    return c;
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long statusKiB(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

struct ClientState {
    int left = 0;
    int done = 0;
    int failed = 0;
    std::vector<std::unique_ptr<MuxStream>> held;
};

net::awaitable<void> feedOne(MuxSession& client, ClientState& cs, std::size_t bytes) {
    std::vector<char> buf(4096);
    const std::string body(bytes, 'b');
    while (cs.left > 0) {
        --cs.left;
        auto [ec, s] = co_await client.open();
        if (ec) {
            ++cs.failed;
            continue;
        }
        for (;;) {
            auto [rec, n] = co_await s->async_read_some(net::buffer(buf), use_tuple);
            if (rec)
                break;
        }
        auto [wec, wn] = co_await net::async_write(*s, net::buffer(body), use_tuple);
        (void)wn;
        if (wec)
            ++cs.failed;
        else
            ++cs.done;
        cs.held.push_back(std::move(s));
    }
}

[[noreturn]] void floodClient(tcp::endpoint ep, int streams, std::size_t bytes) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(ep);
    sock.set_option(tcp::no_delay(true));
    auto client =
        MuxSession::create(makeTcpConn(std::move(sock)), benchConfig(), MuxRole::client).value();
    ClientState cs;
    cs.left = streams;
    for (int w = 0; w < workers; ++w)
        net::co_spawn(ioc, feedOne(*client, cs, bytes), net::detached);
    const auto limit = Clock::now() + 600s;
    while (cs.done + cs.failed < streams && !client->isEnded() && Clock::now() < limit)
        ioc.run_for(50ms);
    std::printf("client: %d bodies sent, %d streams failed or were reset\n", cs.done, cs.failed);
    std::fflush(stdout);
    // Hold every stream until the server ends the session.
    while (!client->isEnded() && Clock::now() < limit)
        ioc.run_for(50ms);
    std::_Exit(0);
}

net::awaitable<void> answerAndDrop(MuxSession& server, int* accepted) {
    const std::string answer = "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n";
    for (;;) {
        auto [ec, s] = co_await server.acceptStream();
        if (ec)
            co_return;
        ++*accepted;
        auto [wec, wn] = co_await net::async_write(*s, net::buffer(answer), use_tuple);
        (void)wec;
        (void)wn;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int streams = argc > 1 ? std::atoi(argv[1]) : 5000;
    const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 262144;
    net::io_context ioc;
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const auto ep = acc.local_endpoint();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
        floodClient(ep, streams, bytes);
    tcp::socket sock = acc.accept();
    sock.set_option(tcp::no_delay(true));
    auto server =
        MuxSession::create(makeTcpConn(std::move(sock)), benchConfig(), MuxRole::server).value();
    const long before = statusKiB("VmRSS");
    int accepted = 0;
    net::co_spawn(ioc, answerAndDrop(*server, &accepted), net::detached);
    const auto t0 = Clock::now();
    const auto limit = t0 + 600s;
    std::size_t maxBuffered = 0;
    std::size_t maxStreams = 0;
    // Runs until the client has opened every stream and its bodies have stopped arriving.
    auto quietSince = Clock::now();
    int lastAccepted = -1;
    while (Clock::now() < limit && !server->isEnded()) {
        ioc.run_for(50ms);
        const MuxStats st = server->stats();
        maxBuffered = std::max(maxBuffered, st.bufferedBytes);
        maxStreams = std::max(maxStreams, st.streams);
        if (accepted != lastAccepted) {
            lastAccepted = accepted;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince > 2s) {
            break;
        }
    }
    const MuxStats st = server->stats();
    const long after = statusKiB("VmRSS");
    const long peak = statusKiB("VmHWM");
    std::printf("server: %d streams accepted and dropped in %.1f s, %zu bytes sent on each\n",
                accepted, std::chrono::duration<double>(Clock::now() - t0).count(), bytes);
    std::printf("server: stream table %zu now (%zu nobody holds), at most %zu\n", st.streams,
                st.detachedStreams, maxStreams);
    std::printf("server: buffered bytes %zu now, at most %zu\n", st.bufferedBytes, maxBuffered);
    std::printf("server RSS: %ld KiB before, %ld KiB after, peak %ld KiB\n", before, after, peak);
    std::fflush(stdout);
    server->close();
    ioc.run_for(500ms);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
