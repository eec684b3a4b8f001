#pragma once
// A scripted agent for the trial edge's tests: an HTTP handler that a test serves over the agent's
// end of a session. It records what the edge sent and answers by path.
//   /echo       reads the body, answers 200 "echo:" + body with end-to-end and hop-by-hop fields
//   /echo-chunked the same without a length: chunked
//   /stream     writes "first\n", waits for `release`, writes "second\n" and a trailer
//   /duplex     reads the first body piece, answers "got-first\n", reads the rest, "size=N\n"
//   /cut        writes "partial" and then ends the session under the answer
//   /upgrade    101, then echoes bytes on the taken-over stream until its end
//   /status     the plain-text answer 421 of an agent that does not share the name
//   /close      answers "closing" with "Connection: close"
//   /drop-next  answers "ok"; the next request on the same connection is dropped unanswered
//   host kw-agent.control, PUT /config: a fixed JSON answer
//   CONNECT db:5432: 200 and an echo with half-close; other targets 421
#include "helpers.hpp"
#include "net/prefix_conn.hpp"
#include "trial-edge/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kw::trialtest {

using namespace net::experimental::awaitable_operators;

class ScriptAgent final : public http::Handler {
public:
    explicit ScriptAgent(net::any_io_executor ex) : release(ex, Clock::time_point::max()) {}

    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        ++requests;
        method = r.method;
        target = r.target;
        host = r.host;
        headers = r.headers;
        if (r.connState && !*r.connState) {
            *r.connState = std::make_unique<ConnMark>();
            ++connections;
        }
        auto* mark = r.connState ? static_cast<ConnMark*>(r.connState->get()) : nullptr;
        if (mark && mark->dropNext) {
            ++dropped;
            if (auto h = w.hijack())
                h->conn->close();
            co_return;
        }
        if (r.method == "CONNECT") {
            co_await connect(w);
            co_return;
        }
        if (r.path == "/duplex") {
            co_await duplex(w, r);
            co_return;
        }
        auto whole = co_await trialedge::readWholeBody(r, 64 << 20, std::chrono::seconds(5));
        body = whole ? *whole : "<" + whole.error().text() + ">";
        trailers = r.trailers;
        if (r.host == "kw-agent.control" && r.method == "PUT" && r.path == "/config") {
            w.header().set(bhttp::field::content_type, "application/json");
            co_await w.write(net::buffer(configAnswer));
        } else if (r.path == "/echo" || r.path == "/echo-chunked") {
            w.header().set("X-Agent", "yes");
            w.header().set("Keep-Alive", "timeout=5");
            const std::string out = "echo:" + body;
            if (r.path == "/echo")
                w.header().set(bhttp::field::content_length, std::to_string(out.size()));
            co_await w.write(net::buffer(out));
        } else if (r.path == "/stream") {
            w.header().set(bhttp::field::trailer, "X-Sum");
            co_await w.write(net::buffer(std::string_view("first\n")));
            net::steady_timer limit(release.get_executor(), std::chrono::seconds(5));
            co_await (release.async_wait(use_tuple) || limit.async_wait(use_tuple));
            co_await w.write(net::buffer(std::string_view("second\n")));
            w.trailer().set("X-Sum", "42");
        } else if (r.path == "/cut") {
            w.header().set(bhttp::field::content_length, "100");
            co_await w.write(net::buffer(std::string_view("partial")));
            if (session)
                session->close();
        } else if (r.path == "/upgrade") {
            w.header().set(bhttp::field::connection, "Upgrade");
            w.header().set(bhttp::field::upgrade, "echo");
            w.writeHeader(101);
            co_await w.flush();
            auto h = w.hijack();
            if (!h)
                co_return;
            ConnPtr c = kw::makePrefixConn(std::move(h->conn), std::move(h->buffered));
            co_await echo(*c);
        } else if (r.path == "/status") {
            co_await http::plainError(w, 421, "Keldarwick agent: this hostname is not shared.");
        } else if (r.path == "/close") {
            w.header().set(bhttp::field::connection, "close");
            w.header().set(bhttp::field::content_length, "7");
            co_await w.write(net::buffer(std::string_view("closing")));
        } else if (r.path == "/drop-next") {
            if (mark)
                mark->dropNext = true;
            w.header().set(bhttp::field::content_length, "2");
            co_await w.write(net::buffer(std::string_view("ok")));
        } else {
            co_await http::plainError(w, 404, "404 page not found");
        }
    }

    static constexpr std::string_view configAnswer =
        "{\"active\":[\"app.example.com\",\"dev.example.com\"],\"ignored\":[\"x\\u003cy\"]}\n";

    int requests = 0;
    int connections = 0; // connections (streams) that carried a request
    int dropped = 0;     // requests dropped unanswered by /drop-next
    std::string method, target, host, body;
    http::Fields headers, trailers;
    std::string connectBuffered;   // bytes that came with the CONNECT head
    net::steady_timer release;     // /stream goes on when this is cancelled
    MuxSession* session = nullptr; // /cut ends it

private:
    using Clock = std::chrono::steady_clock;

    struct ConnMark final : http::ConnState {
        bool dropNext = false;
    };

    // Echoes until the peer ends its side, then ends ours.
    static net::awaitable<void> echo(Conn& c) {
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await c.async_read_some(net::buffer(buf), use_tuple);
            if (n > 0 && co_await kw::writeAll(c, std::string_view(buf.data(), n)))
                break;
            if (ec)
                break;
        }
        c.closeWrite();
        c.close();
    }

    net::awaitable<void> connect(http::ResponseWriter& w) {
        if (host != "db:5432") {
            co_await http::plainError(w, 421, "Keldarwick agent: this TCP service is not allowed.");
            co_return;
        }
        auto h = w.hijack();
        if (!h)
            co_return;
        connectBuffered = h->buffered;
        ConnPtr c = kw::makePrefixConn(std::move(h->conn), std::move(h->buffered));
        if (co_await kw::writeAll(*c, "HTTP/1.1 200 Connection established\r\n\r\n"))
            co_return;
        co_await echo(*c);
    }

    net::awaitable<void> duplex(http::ResponseWriter& w, http::Request& r) {
        std::vector<char> buf(65536);
        std::size_t total = 0;
        auto [ec, n] = co_await r.readBody(net::buffer(buf));
        total += n;
        co_await w.write(net::buffer(std::string_view("got-first\n")));
        while (!ec) {
            auto [ec2, n2] = co_await r.readBody(net::buffer(buf));
            total += n2;
            ec = ec2;
        }
        const std::string out = "size=" + std::to_string(total) + "\n";
        co_await w.write(net::buffer(out));
    }
};

inline net::awaitable<void> serveOn(Listener* l, http::Handler* h) {
    http::ServerConfig cfg;
    co_await http::serve(*l, *h, cfg);
}

} // namespace kw::trialtest
