// kw-bench-mux: figures for the multiplexed session over loopback TCP, no TLS.
//
//   raw TCP throughput          one TCP connection, the same Conn and buffer sizes
//   single-stream throughput    one stream, client role -> server role, and its share of raw
//   64-stream throughput        64 streams at once over one session
//   small-write round trips     64-byte write, 64-byte echo, one stream
//   memory per idle stream      10,000 accepted streams, RSS delta of the server-role process
//
// Each side runs its own io_context on its own thread (the memory figure forks a client
// process so that only the server side is measured). Every phase is bounded in time.
#include "base/conn.hpp"
#include "mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kw;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = net::ip::tcp;

// Shared by sendFor and drain, so raw and session transfers use the same write and read sizes and
// their figures can be compared.
constexpr std::size_t chunk = 256 * 1024;
constexpr auto phaseTime = 1s;
// Throughput phases run this many rounds, raw and mux interleaved, and report the best: the
// machine is shared, and the best round is the one least disturbed by other work.
constexpr int rounds = 3;

// Used for both roles. The ping interval is far longer than a one-second phase, and log output is
// discarded so that writing it does not show up in the figures.
MuxConfig benchConfig() {
    MuxConfig c;
    c.pingInterval = 20s;
    c.maxStreams = 16384; // the idle-stream figure holds 10,000 streams
    c.logSink = MuxConfig::discardSink();
    return c;
}

// Returns the server end, bound to `a`, first and the client end, bound to `b`, second. Port 0
// lets the kernel choose a free port. The blocking connect can come before accept on one thread
// because the acceptor is already listening and the kernel completes the handshake from its queue.
std::pair<tcp::socket, tcp::socket> tcpPair(net::io_context& a, net::io_context& b) {
    tcp::acceptor acc(a, {net::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(b);
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    return {std::move(server), std::move(client)};
}

// One measurement, filled from two threads. `start` is set before either context runs. `bytes` and
// `end` are written by drain on the server side, and both threads may poll `receiversDone`. `end`
// is not atomic, so read it only after the server thread is joined. With several receivers the
// last one to finish leaves its time there.
struct Transfer {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> receiversDone{0};
    Clock::time_point start;
    Clock::time_point end;
};

// The clock is checked only between writes, so a write begun just before `until` is still
// completed. The closeWrite at the end is what lets the matching drain finish, as it reads until
// an error or end of stream.
net::awaitable<void> sendFor(Conn& c, Clock::time_point until) {
    std::vector<char> buf(chunk, 'x');
    while (Clock::now() < until) {
        auto [ec, n] = co_await net::async_write(c, net::buffer(buf), use_tuple);
        if (ec)
            break;
    }
    c.closeWrite();
}

net::awaitable<void> drain(Conn& c, Transfer& t) {
    std::vector<char> buf(chunk);
    for (;;) {
        auto [ec, n] = co_await c.async_read_some(net::buffer(buf), use_tuple);
        // Added before `ec` is looked at, so bytes delivered together with an error still count.
        t.bytes += n;
        if (ec)
            break;
    }
    // Stamped before the counter goes up, because muxThroughput stops waiting once the counter
    // reaches the number of streams.
    t.end = Clock::now();
    ++t.receiversDone;
}

// Decimal megabytes per second: 1,500,000,000 bytes in 1.2 s gives 1250. The time runs until the
// receiver has read the tail, not just until the sender stops.
double mbps(const Transfer& t) {
    const double secs = std::chrono::duration<double>(t.end - t.start).count();
    return static_cast<double>(t.bytes.load()) / secs / 1e6;
}

// Runs `ioc` on a thread until it runs out of work or `limit` passes.
std::thread runThread(net::io_context& ioc, std::chrono::seconds limit = 20s) {
    // The context is captured by reference, so the caller must join the thread before the context
    // goes out of scope.
    return std::thread([&ioc, limit] { ioc.run_for(limit); });
}

double rawThroughput() {
    net::io_context sctx, cctx;
    auto [s, c] = tcpPair(sctx, cctx);
    ConnPtr server = makeTcpConn(std::move(s));
    ConnPtr client = makeTcpConn(std::move(c));
    Transfer t;
    t.start = Clock::now();
    // Both coroutines are spawned before their contexts run. A context with no work would return
    // from run_for at once. They hold references to the connections and to `t`, which live until
    // this function returns.
    net::co_spawn(sctx, drain(*server, t), net::detached);
    net::co_spawn(cctx, sendFor(*client, t.start + phaseTime), net::detached);
    auto th = runThread(sctx);
    cctx.run_for(20s);
    // Joining first makes the plain `end` field readable here and ensures that the receiver has
    // stopped.
    th.join();
    return mbps(t);
}

// Two sessions joined by a loopback connection, each on its own context. The contexts are declared
// before the sessions, so they are destroyed after them.
struct SessionPair {
    net::io_context sctx, cctx;
    std::unique_ptr<MuxSession> server, client;
    SessionPair() {
        auto [s, c] = tcpPair(sctx, cctx);
        server = MuxSession::create(makeTcpConn(std::move(s)), benchConfig(), MuxRole::server).value();
        client = MuxSession::create(makeTcpConn(std::move(c)), benchConfig(), MuxRole::client).value();
    }
    // Ends both sessions and runs both contexts dry.
    void finish(std::thread& serverThread) {
        // Posted so that the close runs as a handler on the client's context, driven by the
        // run_for below. The server thread is joined last and has its own time limit, set by the
        // caller.
        net::post(cctx, [this] { client->close(); });
        server->close();
        cctx.run_for(2s);
        serverThread.join();
    }
};

// Takes up to `n` streams and drains them concurrently, all adding to the same Transfer. If
// accepting fails it stops early, `receiversDone` stays below `n`, and muxThroughput then waits
// out its 20 s limit.
net::awaitable<void> acceptAndDrain(MuxSession& server, int n, Transfer& t) {
    for (int i = 0; i < n; ++i) {
        auto [ec, s] = co_await server.acceptStream();
        if (ec)
            co_return;
        // The lambda captures nothing on purpose: its arguments are kept in the coroutine frame,
        // while captures would be lost with the lambda object at the end of this loop pass. The
        // frame owns the stream until drain returns.
        auto body = [](std::unique_ptr<MuxStream> st, Transfer* tr) -> net::awaitable<void> {
            co_await drain(*st, *tr);
        };
        net::co_spawn(server.get_executor(), body(std::move(s), &t), net::detached);
    }
}

// Streams are opened one after another, but each starts sending as soon as it is open. All share
// one absolute deadline, so a stream opened later sends for a shorter time.
net::awaitable<void> openAndSend(MuxSession& client, int n, Clock::time_point until) {
    for (int i = 0; i < n; ++i) {
        auto [ec, s] = co_await client.open();
        if (ec) {
            std::fprintf(stderr, "open %d failed: %s (%s)\n", i, ec.message().c_str(), ec.category().name());
            co_return;
        }
        auto body = [](std::unique_ptr<MuxStream> st, Clock::time_point u) -> net::awaitable<void> {
            co_await sendFor(*st, u);
            // Hold the stream until the receiver has read everything.
            net::steady_timer t(st->get_executor(), 3s);
            co_await t.async_wait(use_tuple);
        };
        net::co_spawn(client.get_executor(), body(std::move(s), until), net::detached);
    }
}

// Measures `streams` concurrent transfers over one session, from before the first open until the
// last receiver is done.
double muxThroughput(int streams) {
    SessionPair p;
    Transfer t;
    t.start = Clock::now();
    net::co_spawn(p.sctx, acceptAndDrain(*p.server, streams, t), net::detached);
    net::co_spawn(p.cctx, openAndSend(*p.client, streams, t.start + phaseTime), net::detached);
    std::thread th([&] {
        const auto limit = Clock::now() + 20s;
        // Runs in 50 ms slices so that the counter is looked at regularly, instead of relying on
        // the context to run out of work. A slice that overruns does not change the result,
        // because drain stamps the end time itself.
        while (t.receiversDone.load() < streams && Clock::now() < limit)
            p.sctx.run_for(50ms);
    });
    const auto limit = Clock::now() + 20s;
    while (t.receiversDone.load() < streams && Clock::now() < limit)
        p.cctx.run_for(50ms);
    th.join();
    if (std::getenv("KW_BENCH_DEBUG"))
        std::fprintf(stderr, "streams %d: %d done, %llu bytes in %.2f s, server %s, client %s\n",
                     streams, t.receiversDone.load(),
                     static_cast<unsigned long long>(t.bytes.load()),
                     std::chrono::duration<double>(t.end - t.start).count(),
                     p.server->endError().message().c_str(), p.client->endError().message().c_str());
    // A context that ran out of work stays stopped, and run_for would then return immediately. The
    // restart lets the second thread drive the server side while finish closes both sessions.
    p.sctx.restart();
    std::thread th2([&] { p.sctx.run_for(1s); });
    p.finish(th2);
    return mbps(t);
}

// ---- round trips ----------------------------------------------------------------------------

net::awaitable<void> echoServer(Conn& c) {
    std::array<char, 64> buf{};
    for (;;) {
        // async_read waits for all 64 bytes, so a message that arrives in pieces is still echoed
        // as one. The client's closeWrite makes this read fail, which ends the loop.
        auto [ec, n] = co_await net::async_read(c, net::buffer(buf), use_tuple);
        if (ec)
            break;
        auto [wec, wn] = co_await net::async_write(c, net::buffer(buf), use_tuple);
        if (wec)
            break;
    }
    c.close();
}

// Keeps one message in flight: the next write starts only after the full echo is back, so the
// count measures latency rather than bandwidth.
net::awaitable<void> pingPong(Conn& c, std::uint64_t* count, Clock::time_point until) {
    std::array<char, 64> buf{};
    while (Clock::now() < until) {
        auto [wec, wn] = co_await net::async_write(c, net::buffer(buf), use_tuple);
        if (wec)
            break;
        auto [ec, n] = co_await net::async_read(c, net::buffer(buf), use_tuple);
        if (ec)
            break;
        ++*count;
    }
    c.closeWrite();
}

double rawRoundTrips() {
    net::io_context sctx, cctx;
    auto [s, c] = tcpPair(sctx, cctx);
    ConnPtr server = makeTcpConn(std::move(s));
    ConnPtr client = makeTcpConn(std::move(c));
    std::uint64_t count = 0;
    const auto start = Clock::now();
    net::co_spawn(sctx, echoServer(*server), net::detached);
    net::co_spawn(cctx, pingPong(*client, &count, start + phaseTime), net::detached);
    auto th = runThread(sctx);
    cctx.run_for(20s);
    // Taken before the join, so that waiting for the server thread does not lower the rate.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    th.join();
    return static_cast<double>(count) / secs;
}

double muxRoundTrips() {
    SessionPair p;
    std::uint64_t count = 0;
    // A plain bool is enough, as `drive` runs on the client context, which this same thread runs
    // and polls below.
    bool done = false;
    auto serve = [](MuxSession& server) -> net::awaitable<void> {
        auto [ec, s] = co_await server.acceptStream();
        if (!ec)
            co_await echoServer(*s);
    };
    auto drive = [](MuxSession& client, std::uint64_t* n, bool* d) -> net::awaitable<void> {
        auto [ec, s] = co_await client.open();
        if (!ec)
            co_await pingPong(*s, n, Clock::now() + phaseTime);
        *d = true;
    };
    const auto start = Clock::now();
    net::co_spawn(p.sctx, serve(*p.server), net::detached);
    net::co_spawn(p.cctx, drive(*p.client, &count, &done), net::detached);
    // One second longer than the client's phase, which leaves time for opening the stream and for
    // the shutdown in finish.
    std::thread th([&] { p.sctx.run_for(phaseTime + 1s); });
    const auto limit = Clock::now() + 20s;
    while (!done && Clock::now() < limit)
        p.cctx.run_for(50ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    p.finish(th);
    return static_cast<double>(count) / secs;
}

// ---- memory per idle stream -----------------------------------------------------------------

long rssBytes() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Must stay a multiple of the 200 workers in idleClient: 10,000 / 200 gives 50 streams each. A
// remainder would never be opened, and the server would wait for it until its time limit.
constexpr int idleStreams = 10000;

// The forked client: opens the streams (at most 200 waiting for their ACK at a time, below the
// backlog), then holds them until the server ends the session.
void idleClient(tcp::endpoint ep) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(ep);
    sock.set_option(tcp::no_delay(true));
    auto client = MuxSession::create(makeTcpConn(std::move(sock)), benchConfig(), MuxRole::client).value();
    std::vector<std::unique_ptr<MuxStream>> held;
    held.reserve(idleStreams);
    auto worker = [](MuxSession& c, std::vector<std::unique_ptr<MuxStream>>& h, int n) -> net::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            auto [ec, s] = co_await c.open();
            if (ec)
                co_return;
            h.push_back(std::move(s));
        }
    };
    for (int w = 0; w < 200; ++w)
        net::co_spawn(ioc, worker(*client, held, idleStreams / 200), net::detached);
    auto waitEnd = [](MuxSession& c) -> net::awaitable<void> { co_await c.wait(); };
    net::co_spawn(ioc, waitEnd(*client), net::detached);
    const auto limit = Clock::now() + 30s;
    while (!client->isEnded() && Clock::now() < limit)
        ioc.run_for(50ms);
    // Leaves without running destructors or exit handlers. The child is a copy of the bench
    // process, and returning would carry it on into the parent's half of idleMemory.
    std::_Exit(0);
}

struct MemoryFigures {
    double perIdle = 0;
    double perReading = 0;
    int accepted = 0;
};

MemoryFigures idleMemory() {
    net::io_context ioc;
    // Listening starts before the fork, so the child has the port number and can connect without
    // waiting for the parent.
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const auto ep = acc.local_endpoint();
    const pid_t child = fork();
    if (child == 0)
        idleClient(ep);
    tcp::socket sock = acc.accept();
    sock.set_option(tcp::no_delay(true));
    auto server = MuxSession::create(makeTcpConn(std::move(sock)), benchConfig(), MuxRole::server).value();
    std::vector<std::unique_ptr<MuxStream>> held;
    held.reserve(idleStreams);
    // One small buffer serves all the pending reads, which works because the client never writes
    // to its streams.
    std::vector<char> sink(16);
    MemoryFigures m;
    // Taken once the session exists, so its fixed cost is not charged to the streams.
    const long before = rssBytes();
    auto acceptAll = [](MuxSession& s, std::vector<std::unique_ptr<MuxStream>>& h) -> net::awaitable<void> {
        while (h.size() < static_cast<std::size_t>(idleStreams)) {
            auto [ec, st] = co_await s.acceptStream();
            if (ec)
                co_return;
            h.push_back(std::move(st));
        }
    };
    net::co_spawn(ioc, acceptAll(*server, held), net::detached);
    const auto limit = Clock::now() + 30s;
    while (held.size() < static_cast<std::size_t>(idleStreams) && Clock::now() < limit)
        ioc.run_for(20ms);
    ioc.run_for(200ms); // let the last ACKs go out
    m.accepted = static_cast<int>(held.size());
    const long idle = rssBytes();
    // As an idle HTTP connection: a read waiting with a deadline.
    int completed = 0;
    for (auto& s : held) {
        // The deadline lies well beyond the end of the measurement, so its cost is counted but it
        // does not fire.
        s->setReadDeadline(Clock::now() + 60s);
        s->async_read_some(net::buffer(sink), [&completed](error_code, std::size_t) { ++completed; });
    }
    ioc.run_for(200ms);
    const long reading = rssBytes();
    if (m.accepted > 0) {
        // Both figures start from the same baseline, so perReading includes the idle cost. Growth
        // of 15 MB and then 22 MB over 10,000 streams gives 1500 and 2200 bytes, or 700 for the
        // read itself.
        m.perIdle = static_cast<double>(idle - before) / m.accepted;
        m.perReading = static_cast<double>(reading - before) / m.accepted;
    }
    // Order matters here: closing the session is what releases the child from its loop, and the
    // context must run for that to reach it. Only then is the child reaped.
    server->close();
    held.clear();
    ioc.run_for(500ms);
    int status = 0;
    waitpid(child, &status, 0);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    // "kw-bench-mux N" runs only the N-stream throughput phase (for profiling).
    if (argc > 1) {
        const int n = std::atoi(argv[1]);
        std::printf("%d stream(s): %.0f MB/s\n", n, muxThroughput(n));
        return 0;
    }
    const auto t0 = Clock::now();
    std::printf("kw-bench-mux: loopback TCP, no TLS, %zu KiB writes, best of %d rounds of %lld ms\n",
                chunk / 1024, rounds,
                static_cast<long long>(std::chrono::milliseconds(phaseTime).count()));
    // Emptied before idleMemory forks, so the child does not inherit buffered text.
    std::fflush(stdout);
    const MemoryFigures mem = idleMemory(); // first, before other phases grow the heap
    double raw = 0, one = 0, many = 0;
    for (int i = 0; i < rounds; ++i) {
        raw = std::max(raw, rawThroughput());
        one = std::max(one, muxThroughput(1));
        many = std::max(many, muxThroughput(64));
    }
    std::printf("raw loopback TCP throughput:    %8.0f MB/s\n", raw);
    std::printf("single-stream throughput:       %8.0f MB/s (%.0f%% of raw; target >= 60%%)\n", one,
                100.0 * one / raw);
    std::printf("64 concurrent streams:          %8.0f MB/s (%.0f%% of raw)\n", many, 100.0 * many / raw);
    std::fflush(stdout);
    const double rawRtt = rawRoundTrips();
    const double rtt = muxRoundTrips();
    std::printf("small-write round trips:        %8.0f /s over a stream (%.0f /s raw TCP)\n", rtt, rawRtt);
    // The accepted count is printed too, so a run that fell short of 10,000 streams can be
    // recognised.
    std::printf("memory per idle open stream:    %8.0f bytes (%d streams; target <= 2048)\n",
                mem.perIdle, mem.accepted);
    std::printf("  ... with a pending read:      %8.0f bytes\n", mem.perReading);
    std::printf("total bench time:               %8.1f s\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
}
