#pragma once
// The HTTP client transport to the labs: TLS connections dialled through a hook, HTTP/2 when the
// lab chooses it by ALPN (one connection carries many requests at once) and HTTP/1.1 otherwise,
// a pool of idle connections per host, time limits, transparent gzip and protocol upgrades.
//
// One exchange is structured: roundTrip sends the request, streams its body from a BodySource,
// and hands the answer to a Receiver as soon as its head has arrived. The Receiver reads the
// body piece by piece while the request body may still be going out; roundTrip returns once
// both directions have ended. Nothing is buffered whole: memory per exchange is bounded by a
// few read buffers (and, for HTTP/2, by the flow-control windows).
//
// Threads: a Transport and every connection it makes run on the one thread of the io_context
// whose executor the calling coroutines use. It is not meant to be shared by several
// io_contexts.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "net/framing.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kw::upstream {

namespace bhttp = boost::beast::http;
using Fields = bhttp::fields;
using Duration = std::chrono::steady_clock::duration;

// Where a request body comes from.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads at least one byte into `buf`; net::error::eof at the end of the body.
    virtual net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) = 0;
    // Trailer fields to send after the body; read once read() has reported eof.
    virtual const Fields& trailers() = 0;
};

struct Url {
    std::string scheme = "https";
    std::string host;       // host[:port]; the TLS name is its host part, the pool key host:port
    std::string path = "/"; // as it goes on the request line (already escaped)
    std::string rawQuery;   // without the "?"; empty for none
};

struct Request {
    std::string method = "GET";
    Url url;
    std::string host; // the Host header (HTTP/2 ":authority"); url.host when empty
    Fields headers;   // sent as they are; Host, Content-Length and Transfer-Encoding are ignored
    BodySource* body = nullptr;                 // none: the request has no body
    std::optional<std::uint64_t> contentLength; // with a body: its length when known
};

// A connection taken over after a 101 answer.
struct Upgraded {
    ConnPtr conn;         // the lab's connection, owned by the caller now
    std::string buffered; // bytes the lab sent right behind the 101 head
};

// The body side of an answer, supplied by the transport.
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    virtual net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) = 0;
    // read() when it would not wait for the lab; net::error::would_block, with nothing taken,
    // when it would (or when the body cannot tell).
    virtual std::pair<error_code, std::size_t> readReady(net::mutable_buffer) {
        return {net::error::would_block, 0};
    }
    virtual const Fields& trailers() const = 0;
    virtual Result<Upgraded> upgrade() = 0;
};

class Response {
public:
    unsigned status = 0;
    std::string proto; // "HTTP/1.1" or "HTTP/2.0"
    Fields headers;    // as the lab sent them (HTTP/2 names in their usual capitalisation)
    // The declared body length; unset when unknown or when the body is decoded (uncompressed).
    std::optional<std::uint64_t> contentLength;
    // The transport asked for gzip and decodes the body; Content-Encoding and Content-Length
    // were removed from `headers`.
    bool uncompressed = false;

    // Reads at least one byte of the body; net::error::eof at its end. One read at a time.
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) {
        return body->read(buf);
    }
    // Like read() as far as the bytes already received allow: net::error::would_block, with
    // nothing taken, when read() would have to wait for the lab.
    std::pair<error_code, std::size_t> readReady(net::mutable_buffer buf) {
        return body->readReady(buf);
    }
    // The trailer fields, complete once read() has reported eof.
    const Fields& trailers() const { return body->trailers(); }
    // For a 101 answer over HTTP/1.1: takes the connection over (once).
    Result<Upgraded> upgrade() { return body->upgrade(); }

    ResponseBody* body = nullptr; // set by the transport
};

// Gets the answer of one exchange.
class Receiver {
public:
    virtual ~Receiver() = default;
    // Called once, when the answer's head has arrived. The exchange ends when this returns:
    // what is left unread of the body is dropped and the connection is then not reused.
    virtual net::awaitable<void> receive(Response& resp) = 0;
};

// Opens a TCP connection for a new lab connection. `network` is "tcp"; `address` is the URL's
// host:port. Cancelling the calling coroutine must abort the dial.
using DialFn = std::function<net::awaitable<Result<net::ip::tcp::socket>>(std::string network,
                                                                          std::string address)>;

struct Config {
    DialFn dial;                                     // required
    std::size_t maxIdlePerHost = 16;                 // idle HTTP/1.1 connections per host:port
    // The longest an HTTP/1.1 request that finds no idle connection waits for a busy one to come
    // back before it dials (it waits about as long as a dial takes, and only while a connection
    // is busy that could come back).
    Duration maxDialWait = std::chrono::milliseconds(50);
    Duration idleTimeout = std::chrono::seconds(90); // an idle connection is closed then
    Duration tlsHandshakeTimeout = std::chrono::seconds(10);
    Duration responseHeaderTimeout = std::chrono::seconds(60); // from the end of the request
    bool http2 = true;                                         // offer h2 by ALPN
    // HTTP/2 receive windows. The stream window bounds what one answer may hold unread (and so
    // what a viewer that stops reading costs); the connection window bounds what may be in
    // flight on one connection, and is given back as data arrives.
    std::uint32_t h2StreamWindow = 1u << 20;
    std::uint32_t h2ConnectionWindow = 16u << 20;
};

// Counters for tests and benches.
struct Stats {
    std::uint64_t dials = 0;     // TLS connections made
    std::uint64_t h2Streams = 0; // requests sent over HTTP/2
    std::uint64_t reused = 0;    // HTTP/1.1 requests sent on an idle connection
};

class Transport {
public:
    explicit Transport(Config cfg);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends `req`. When the answer's head arrives, `receiver.receive` is called and roundTrip
    // returns success once it has returned. An error means no answer arrived and the receiver
    // was not called (dial, TLS, the request could not be sent, the lab closed or sent a broken
    // head, no head within responseHeaderTimeout, the request body failed). Errors are exact
    // texts for the log ("timeout awaiting response headers", "tls: ...", the dialer's text).
    // Cancelling the calling coroutine abandons the exchange and closes what it used.
    net::awaitable<Status> roundTrip(Request& req, Receiver& receiver);

    // Closes every idle connection.
    void closeIdle();
    // Idle HTTP/1.1 connections and live HTTP/2 connections kept for `hostPort`.
    std::size_t idleCount(const std::string& hostPort) const;
    std::size_t h2Count(const std::string& hostPort) const;
    // Bytes of HTTP/2 answers for `hostPort` that arrived and were not read yet, as held in
    // memory.
    std::size_t h2Buffered(const std::string& hostPort) const;
    const Stats& stats() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kw::upstream
