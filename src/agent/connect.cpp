// TCP services over CONNECT: the stream is taken over from the HTTP server and spliced to the
// service's TCP connection until both directions have ended.
#include "agent/agent.hpp"
#include "base/text.hpp"
#include "net/dial.hpp"
#include "net/splice.hpp"

#include <boost/asio/write.hpp>

namespace kw::agent {

namespace {

const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

} // namespace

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

    // The tunnel runs on its own, so that the request that opened it (its head, the server's
    // read buffer and parser, the handler's frames) is freed while the tunnel stays open.
    log.print("TCP " + key + " opened");
    startSplice(std::move(stream), std::move(upstream), OnEnd::closeBoth,
                [key, out = &log] { out->print("TCP " + key + " closed"); });
}

} // namespace kw::agent
