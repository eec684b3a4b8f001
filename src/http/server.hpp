#pragma once
// An HTTP/1.1 server over any kw::Listener. Every accepted Conn is served as one connection in a
// coroutine of its own, with keep-alive (several requests in turn), a read-header time-out, an
// idle time-out between requests and a take-over (hijack) of the connection by a handler.
//
// Handlers see a Request whose body they read in pieces (never buffered whole by the server) and
// a ResponseWriter whose writes go to the connection at once, framed with Content-Length when the
// handler set one and chunked otherwise.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/net.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kw::http {

namespace bhttp = boost::beast::http;
using Fields = bhttp::fields;

// Errors of the request and response objects (category "kw.http").
enum class errc {
    hijacked = 1,            // "connection has been hijacked"
    hijack_unsupported,      // "hijack not supported": the writer offers no take-over
    content_length_exceeded, // "wrote more than the declared Content-Length"
    body_not_allowed,        // "request method or response status code does not allow body"
    head_not_flushed,        // "response head written but not flushed"
    busy,                    // "another read or write of the connection is in progress"
};
const boost::system::error_category& category() noexcept;
error_code make_error_code(errc e) noexcept;

// Where a request's body comes from. The server supplies one per request; tests may supply
// their own.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads at least one byte of the body into `buf`, or reports net::error::eof at its end.
    virtual net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) = 0;
    // Completes when the client's side of the connection ends (end of data or an error) and
    // returns that code. See Request::waitClosed.
    virtual net::awaitable<error_code> waitClosed() = 0;
    // The same watch for code that keeps no coroutine for it. See Request::startWatch.
    virtual bool startWatch(std::function<void(error_code)> onClosed);
    virtual net::awaitable<void> stopWatch();
};

// What a handler keeps with one connection from one of its requests to the next (a connection of
// its own to somewhere further on, say). The server destroys it when the connection ends, also
// after a take-over once the handler has returned.
class ConnState {
public:
    virtual ~ConnState() = default;
};

// One request as received. The header fields are kept exactly as they came, Host included.
class Request {
public:
    std::string method;                     // as received, e.g. "GET", "CONNECT", "PURGE"
    bhttp::verb verb = bhttp::verb::unknown; // bhttp::verb::unknown for methods Beast doesn't know
    std::string target;                     // the request-target as received
    std::string path;                       // the path part, percent-decoded
    std::string rawQuery;                   // what follows the first "?", not decoded
    // CONNECT: the authority of the request line (name:port). Otherwise the authority of an
    // absolute-form target, else the Host header ("" when an HTTP/1.0 request has none).
    std::string host;
    Fields headers;
    unsigned version = 11; // 10 or 11
    std::optional<std::uint64_t> contentLength; // when the request declared one
    bool chunked = false;
    // Trailer fields of a chunked body; filled once readBody has reported eof.
    Fields trailers;
    net::ip::tcp::endpoint remote; // the Conn's remote endpoint (may be unspecified)

    // Reads at least one byte of the body into `buf`; net::error::eof at the end of the body
    // (at once when the request has none). Content-Length and chunked bodies alike. On a
    // request with "Expect: 100-continue" the first read sends "HTTP/1.1 100 Continue" unless
    // the answer has already begun. One read at a time.
    net::awaitable<std::pair<error_code, std::size_t>> readBody(net::mutable_buffer buf);

    // Waits until the client's side of the connection ends and returns why (net::error::eof,
    // a reset, a deadline). It first waits for the body to be read to its end by readBody
    // (returning that read's error if the body breaks), then watches the connection; bytes
    // that arrive meanwhile are kept for the next request. A connection that is gone as a
    // whole (Conn::waitGone: a reset stream, an ended session) ends it at once, also while the
    // body is still being read elsewhere. Meant to be raced with `||` against the work it
    // should abort; cancelling it is the normal way to end it. One watch at a time.
    net::awaitable<error_code> waitClosed();

    // The watch of waitClosed without a coroutine racing the work: once the body has been read
    // to its end, starts watching the connection and calls `onClosed` (on the connection's
    // executor, with why) when the client's side ends or the connection is gone as a whole
    // (as waitClosed), unless stopWatch came first. Returns false, with nothing started, when
    // it cannot watch so (no connection, the body not read to its end, another read or watch
    // under way): use waitClosed then.
    bool startWatch(std::function<void(error_code)> onClosed) {
        return body && body->startWatch(std::move(onClosed));
    }
    // Ends the watch startWatch began and completes once its read is over; `onClosed` is not
    // called once this has begun. Bytes that arrived meanwhile are kept for the next request.
    // The server ends a watch the handler left on when the handler returns.
    net::awaitable<void> stopWatch();

    // Without a body reader the body is empty.
    BodyReader* body = nullptr;

    // The handler's state for the connection the request came on: empty on its first request
    // until a handler puts something there, then the same object on each request after it.
    // Null when the request comes without a connection (as a test may make one).
    std::unique_ptr<ConnState>* connState = nullptr;
};

// What a handler gets when it takes over the connection.
struct Hijacked {
    ConnPtr conn;         // deadlines cleared; the handler now owns and closes it
    std::string buffered; // bytes the server had read beyond the request head (may be empty)
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // The answer's header fields; changes after the head has gone out have no effect.
    virtual Fields& header() = 0;

    // Sets the status; the head goes out with the first write or flush, or when the handler
    // returns. Only the first call counts. A 1xx status other than 101 is an interim answer:
    // it is sent with the next write or flush, and a final status may follow.
    virtual void writeHeader(unsigned status) = 0;

    // Sends the bytes to the connection at once (after the head, implicitly status 200).
    // Framing: Content-Length when the handler set it in header() before the head went out
    // (writing more than that fails with content_length_exceeded), chunked otherwise (a
    // close-delimited body for an HTTP/1.0 client). HEAD answers and statuses 1xx, 204 and 304
    // carry no body: for HEAD the bytes are counted and dropped, for those statuses the write
    // fails with body_not_allowed. Once a write to the connection has failed or was cancelled,
    // the answer is cut: the server completes nothing (no last chunk) and closes.
    virtual net::awaitable<error_code> write(net::const_buffer data) = 0;

    // Like write(), for a caller that has more to write at once: a few KiB may wait in the
    // writer and go out with the next write, flush, or the end of the answer, in one piece.
    virtual net::awaitable<error_code> writeSoon(net::const_buffer data) { return write(data); }

    // Sends the head if it has not gone out yet (implicitly status 200), and whatever waits
    // from writeSoon. Cheap when nothing waits.
    virtual net::awaitable<error_code> flush() = 0;

    // Trailer fields sent after a chunked body when the handler returns.
    virtual Fields& trailer() = 0;

    // Takes the connection over: from now on the server neither reads nor writes it and none
    // of its time-outs applies. Fails while a read or write is in progress, after a
    // writeHeader whose head has not been flushed, when already hijacked, or with
    // hijack_unsupported when this writer offers no take-over.
    virtual Result<Hijacked> hijack() = 0;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual net::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// The plain-text error answer: drops any Content-Length, sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff", sends `status` and the
// body `message` followed by one line feed.
net::awaitable<error_code> plainError(ResponseWriter& w, unsigned status, std::string_view message);

struct ServerConfig {
    // Time allowed for each request head, counted from the first byte (from the start of the
    // connection for its first request).
    std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(30);
    // How long a connection may wait for the first byte of its next request.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
    // Largest request head (request line, fields and the blank line), else 431.
    std::size_t maxHeaderBytes = 1 << 20;
    // Most field lines in one request head, else 431. Every field costs the parser a node of
    // its own, so a head of many tiny fields would cost many times its size without this.
    std::size_t maxHeaderFields = 1000;
    // Where the server's own rare reports go (a handler that threw, misuse of a writer). The
    // default writes each to standard error as "YYYY/MM/DD HH:MM:SS http: message" (UTC), the
    // form of a library's reports, outside the agent's log.
    LogSink logSink = stderrSink();

    static LogSink stderrSink();
};

// Accepts connections until accepting fails and returns that error. Each connection is served
// by a detached coroutine that owns it; serve does not wait for them. `handler` must outlive
// every connection. The server's own rare reports go to config.logSink.
net::awaitable<error_code> serve(Listener& listener, Handler& handler, ServerConfig config);

} // namespace kw::http

template <> struct boost::system::is_error_code_enum<kw::http::errc> : std::true_type {};
