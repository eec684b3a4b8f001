/*
 * Accepts connections and serves each in a detached coroutine, and holds the error category, the
 * default log sink and the plain-text error answer. serve hands each Conn to serveConn, whose
 * Connection runs the handler until the connection is done. Requests without a body reader get
 * fallbacks here: an empty body and a wait that ends only by cancellation.
 */
#include "http/server.hpp"

#include "http/conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <ctime>
#include <exception>

namespace kw::http {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.http"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
        case errc::hijacked:
            return "connection has been hijacked";
        case errc::hijack_unsupported:
            return "hijack not supported";
        case errc::content_length_exceeded:
            return "wrote more than the declared Content-Length";
        case errc::body_not_allowed:
            return "request method or response status code does not allow body";
        case errc::head_not_flushed:
            return "response head written but not flushed";
        case errc::busy:
            return "another read or write of the connection is in progress";
        }
        // Reached for a number outside errc, since an error_code can carry any int.
        return "http error";
    }
};

const Category categoryInstance;

std::string endpointText(const net::ip::tcp::endpoint& ep) {
    // The brackets keep the port apart from the address's own colons, as in "[::1]:80".
    if (ep.address().is_v6())
        return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

net::awaitable<std::pair<error_code, std::size_t>> endOfBody() {
    co_return std::pair{error_code(net::error::eof), std::size_t{0}};
}

// The Conn and the config are taken by value so that they live in the coroutine's frame; the
// handler is only referenced. Exceptions must be caught here, because net::detached would drop
// them without a report.
net::awaitable<void> serveConn(ConnPtr conn, Handler& handler, ServerConfig config) {
    Connection c(std::move(conn), config);
    try {
        co_await c.run(handler);
    } catch (const std::exception& e) {
        c.log()("handler failed serving " + endpointText(c.remote()) + ": " + e.what());
        // Does nothing after a hijack, when the Connection no longer holds the Conn.
        c.close();
    } catch (...) {
        c.log()("handler failed serving " + endpointText(c.remote()) + ": unknown exception");
        c.close();
    }
}

} // namespace

LogSink ServerConfig::stderrSink() {
    return [](std::string_view message) {
        const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        // strftime returns the length written, here 26 characters (19 of date and time, 7 of "
        // http: "), which fits the 32 bytes with its terminator.
        std::string line(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S http: ", &tm));
        line.append(message).push_back('\n');
        // write may take only part of the line, so the loop goes on from there; on an error the
        // rest is dropped.
        for (std::size_t off = 0; off < line.size();) {
            const ssize_t n = ::write(2, line.data() + off, line.size() - off);
            if (n <= 0)
                break;
            off += static_cast<std::size_t>(n);
        }
    };
}

const boost::system::error_category& category() noexcept { return categoryInstance; }

// Argument-dependent lookup finds this when an errc is turned into an error_code, which
// is_error_code_enum in the header enables.
error_code make_error_code(errc e) noexcept { return error_code(static_cast<int>(e), category()); }

net::awaitable<std::pair<error_code, std::size_t>> Request::readBody(net::mutable_buffer buf) {
    if (!body)
        return endOfBody();
    return body->read(buf);
}

net::awaitable<error_code> Request::waitClosed() {
    if (!body)
        return waitUntilCancelled();
    return body->waitClosed();
}

// By default no watch is offered, and false sends the caller to waitClosed.
bool BodyReader::startWatch(std::function<void(error_code)>) { return false; }

net::awaitable<void> BodyReader::stopWatch() { co_return; }

net::awaitable<void> Request::stopWatch() {
    if (body)
        co_await body->stopWatch();
}

net::awaitable<error_code> plainError(ResponseWriter& w, unsigned status, std::string_view message) {
    // The copy lives in the coroutine's frame until the write completes. The coroutine starts only
    // when awaited, so `message` must stay valid until then.
    std::string body(message);
    body += '\n';
    Fields& h = w.header();
    h.erase(bhttp::field::content_length);
    h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    // The answer is complete in one write, so it is framed by its length.
    h.set(bhttp::field::content_length, std::to_string(body.size()));
    w.writeHeader(status);
    co_return co_await w.write(net::buffer(body));
}

net::awaitable<error_code> serve(Listener& listener, Handler& handler, ServerConfig config) {
    for (;;) {
        auto [ec, conn] = co_await listener.accept();
        if (ec)
            co_return ec;
        if (!conn)
            co_return net::error::bad_descriptor; // a listener must give a connection or an error
        // Fetched before the call, since arguments are evaluated in no fixed order and the move
        // could empty `conn` first.
        auto ex = conn->get_executor();
        net::co_spawn(ex, serveConn(std::move(conn), handler, config), net::detached);
    }
}

} // namespace kw::http
