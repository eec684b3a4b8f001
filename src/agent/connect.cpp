// TCP services over CONNECT: the stream is taken over from the HTTP server and spliced to the
// service's TCP connection until both directions have ended.
#include "agent/agent.hpp"
#include "base/dial.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

namespace kw::agent {

namespace {

// A copy buffer starts small, so an idle tunnel costs little, and grows once a read fills it.
constexpr std::size_t copyBufferStart = 4 * 1024;
constexpr std::size_t copyBufferMax = 64 * 1024;
const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

// Closes the stream first, then the upstream connection, once, whichever direction gets here
// first.
struct CloseGuard {
    Conn& stream;
    Conn& upstream;
    bool done = false;
    void closeBoth() {
        if (done)
            return;
        done = true;
        stream.close();
        upstream.close();
    }
};

// Copies until a read ends or a write fails.
net::awaitable<void> copy(Conn& from, Conn& to) {
    std::vector<char> buf(copyBufferStart);
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(net::buffer(buf), use_tuple);
        const bool full = n == buf.size();
        if (n > 0) {
            auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), use_tuple);
            (void)wn;
            if (wec)
                co_return;
        }
        if (rec)
            co_return;
        if (full && buf.size() < copyBufferMax)
            buf.resize(copyBufferMax);
    }
}

// The edge-to-service direction: ends with a half-close toward the service.
net::awaitable<void> edgeToService(Conn& stream, Conn& upstream) {
    co_await copy(stream, upstream);
    upstream.closeWrite();
}

// The service-to-edge direction: ends by closing both connections.
net::awaitable<void> serviceToEdge(Conn& stream, Conn& upstream, CloseGuard& guard) {
    co_await copy(upstream, stream);
    guard.closeBoth();
}

// A stream that is gone (reset by the edge, or its session ended) closes both connections at
// once. Its reads end the way a half-close does, and a service that ignores the end of its
// input, or a copy stuck writing to a service that does not read, would otherwise hold the
// tunnel open for ever.
net::awaitable<void> closeWhenGone(Conn& stream, CloseGuard& guard) {
    const error_code why = co_await stream.waitGone();
    if (why != net::error::operation_aborted)
        guard.closeBoth();
}

} // namespace

// Copies both ways between the taken-over stream and the service until both directions have
// ended, or at once when the stream is gone, then returns with both connections closed.
net::awaitable<void> pipe(Conn& stream, Conn& upstream) {
    using namespace net::experimental::awaitable_operators;
    CloseGuard guard{stream, upstream};
    co_await ((edgeToService(stream, upstream) && serviceToEdge(stream, upstream, guard)) ||
              closeWhenGone(stream, guard));
    guard.closeBoth();
}

net::awaitable<void> Agent::connect(http::ResponseWriter& w, http::Request& r) {
    const std::string key = toLower(r.host);
    const auto it = tcp.find(key);
    if (it == tcp.end()) {
        log.print("refused TCP target " + quote(key));
        co_await http::plainError(w, 421, "Keldarwick agent: this TCP service is not allowed.");
        co_return;
    }

    DialOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto dialed = co_await dialTcp(it->second, opts);
    if (!dialed) {
        log.print("TCP " + key + ": " + dialed.error().text());
        co_await http::plainError(w, 502, "Keldarwick agent: the service did not answer.");
        co_return;
    }
    ConnPtr upstream = makeTcpConn(std::move(*dialed));

    auto taken = w.hijack();
    if (!taken) {
        upstream->close();
        if (taken.error().code() == http::errc::hijack_unsupported)
            co_await http::plainError(w, 500, "no hijack");
        co_return;
    }
    ConnPtr stream = std::move(taken->conn);

    auto [wec, wn] = co_await net::async_write(*stream, net::buffer(established), use_tuple);
    (void)wn;
    if (wec) {
        upstream->close();
        stream->close();
        co_return;
    }
    if (!taken->buffered.empty()) {
        auto [bec, bn] =
            co_await net::async_write(*upstream, net::buffer(taken->buffered), use_tuple);
        (void)bec;
        (void)bn;
        taken->buffered.clear();
    }

    log.print("TCP " + key + " opened");
    co_await pipe(*stream, *upstream);
    log.print("TCP " + key + " closed");
}

} // namespace kw::agent
