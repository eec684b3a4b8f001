#include "http/server.hpp"

#include "http/target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>

namespace kw::http {
namespace beast = boost::beast;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t firstRead = 512;          // read size for a new head and idle waits
constexpr std::size_t maxRead = 64 * 1024;      // largest single read
constexpr std::size_t drainLimit = 256 * 1024;  // unread body discarded after a handler
constexpr std::size_t watchLimit = 64 * 1024;   // bytes waitClosed keeps before it stops reading
constexpr std::size_t lingerLimit = 256 * 1024; // bytes discarded while closing after an answer
constexpr auto lingerTime = std::chrono::milliseconds(500);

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
        return "http error";
    }
};

const Category categoryInstance;

// One diagnostic line of the server on standard error: "YYYY/MM/DD HH:MM:SS http: message".
void serverLog(std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line(stamp);
    line += "http: ";
    line += message;
    line += '\n';
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(2, line.data() + off, line.size() - off);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
}

std::string endpointText(const net::ip::tcp::endpoint& ep) {
    if (ep.address().is_v6())
        return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Wakes every coroutine waiting on it; waiters re-check their own condition. One thread only.
class Gate {
public:
    explicit Gate(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
    // False when the waiting coroutine itself was cancelled.
    net::awaitable<bool> wait() {
        co_await timer_.async_wait(use_tuple);
        auto state = co_await net::this_coro::cancellation_state;
        co_return state.cancelled() == net::cancellation_type::none;
    }
    void open() { timer_.cancel(); }

private:
    net::steady_timer timer_;
};

// Clears a busy flag (and wakes waiters) however the coroutine that set it ends.
struct BusyGuard {
    BusyGuard(bool& f, Gate& g) : flag(f), gate(g) { flag = true; }
    ~BusyGuard() {
        flag = false;
        gate.open();
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    bool& flag;
    Gate& gate;
};

bool bodyAllowedForStatus(unsigned status) noexcept {
    return status >= 200 && status != 204 && status != 304;
}

// Counts the lines of a request head as its bytes arrive, up to the empty line that ends it.
// The scan goes on where it stopped, so a head read in many pieces is scanned once; the
// parser takes fields off the buffer's front as they complete, before the head has ended.
struct HeadLines {
    std::size_t pos = 0;   // bytes of the buffer scanned so far
    std::size_t count = 0; // line feeds seen, the request line's included
    bool lineEmpty = true; // nothing but a CR since the last line feed
    bool ended = false;

    // True once more than `limit` lines precede the end of the head.
    bool scan(std::string_view buf, std::size_t limit) {
        for (; pos < buf.size() && !ended; ++pos) {
            const char c = buf[pos];
            if (c == '\n') {
                if (lineEmpty && count > 0)
                    ended = true;
                else
                    ++count;
                lineEmpty = true;
            } else if (c != '\r') {
                lineEmpty = false;
            }
            if (count > limit)
                return true;
        }
        return false;
    }
    // The parser took `n` bytes (whole lines, already scanned) off the front of the buffer.
    void consumed(std::size_t n) { pos -= std::min(n, pos); }
};

std::string_view bufferText(const beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty())
        return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

net::awaitable<std::pair<error_code, std::size_t>> endOfBody() {
    co_return std::pair{error_code(net::error::eof), std::size_t{0}};
}

net::awaitable<error_code> waitUntilCancelled() {
    net::steady_timer t(co_await net::this_coro::executor, Clock::time_point::max());
    co_await t.async_wait(use_tuple);
    co_return error_code(net::error::operation_aborted);
}

class ServerResponse;

// One served connection: the Conn, its read buffer and the parser of the current request.
class Connection {
public:
    Connection(ConnPtr conn, const ServerConfig& cfg)
        : conn_(std::move(conn)), cfg_(cfg), gate_(conn_->get_executor()),
          remote_(conn_->remoteEndpoint()) {}

    net::awaitable<void> run(Handler& handler);

    void close() {
        if (conn_)
            conn_->close();
    }
    const net::ip::tcp::endpoint& remote() const { return remote_; }
    bool hijacked() const { return !conn_; }
    // A write failed or was given up part-way: the answer on the wire is cut.
    bool writeFailed() const { return writeFailed_; }
    void noteContinueSent() { continueSent_ = true; }
    // The client announced a body, waits for "100 Continue" or has not finished sending it
    // after one: once an answer goes out the connection cannot be reused.
    bool continueBodyPending() const { return expectContinue_ && !bodyDone_; }

    net::awaitable<std::pair<error_code, std::size_t>> readBody(Request& req,
                                                                net::mutable_buffer out);
    net::awaitable<error_code> waitClosed();
    // Writes all the buffers, one writer at a time (others wait their turn).
    net::awaitable<error_code> send(net::const_buffer a, net::const_buffer b = net::const_buffer(),
                                    net::const_buffer c = net::const_buffer(),
                                    net::const_buffer d = net::const_buffer());
    Result<Hijacked> hijack();

private:
    enum class Head { ok, closed, bad, tooLarge, badVersion };

    net::awaitable<Head> readHead();
    net::awaitable<error_code> watchClosed();
    net::awaitable<std::pair<error_code, std::size_t>> readBodySome(Request& req,
                                                                    net::mutable_buffer out);
    void endBody(Request& req, error_code ec);
    net::awaitable<bool> drainBody(Request& req);
    net::awaitable<void> answerError(unsigned status);
    net::awaitable<void> lingerClose();
    // Fills `req` from the parsed head; 0, or the status of the refusal.
    unsigned buildRequest(Request& req);

    ConnPtr conn_;
    ServerConfig cfg_;
    Gate gate_;
    net::ip::tcp::endpoint remote_;
    beast::flat_buffer buf_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    bool reading_ = false;
    bool writing_ = false;
    bool watching_ = false;   // a waitClosed is under way
    bool broken_ = false;     // a read or write failed or the body could not be parsed
    bool peerClosed_ = false; // the client ended its side
    bool writeFailed_ = false; // a write failed or was cancelled
    // The current request.
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool bodyDone_ = false;
    error_code bodyError_;
    ServerResponse* resp_ = nullptr;
};

class ServerBody final : public BodyReader {
public:
    ServerBody(Connection& c, Request& r) : c_(c), r_(r) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        return c_.readBody(r_, buf);
    }
    net::awaitable<error_code> waitClosed() override { return c_.waitClosed(); }

private:
    Connection& c_;
    Request& r_;
};

class ServerResponse final : public ResponseWriter {
public:
    ServerResponse(Connection& c, const Request& req, bool keepAlive)
        : c_(c), version_(req.version), isHead_(req.method == "HEAD"), keepAlive_(keepAlive) {}

    Fields& header() override { return header_; }
    Fields& trailer() override { return trailer_; }
    void writeHeader(unsigned status) override;
    net::awaitable<error_code> write(net::const_buffer data) override;
    net::awaitable<error_code> flush() override;
    Result<Hijacked> hijack() override;

    // Whether the final head has been committed (then no 100 Continue may go out).
    bool started() const { return headSent_; }
    // The connection must close after this answer; announced if the head is still unsent.
    void requireClose() { closeAfter_ = true; }
    bool closeAfter() const { return closeAfter_; }
    // Completes the answer after the handler returned.
    net::awaitable<void> finish();

private:
    enum class Framing { none, length, chunked, close };
    void prepareHead(bool final);

    Connection& c_;
    unsigned version_;
    bool isHead_;
    bool keepAlive_;
    Fields header_;
    Fields trailer_;
    unsigned status_ = 200;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    bool closeAfter_ = false;
    Framing framing_ = Framing::none;
    std::uint64_t declared_ = 0; // Content-Length of the answer
    std::uint64_t written_ = 0;  // body bytes sent
    std::uint64_t eaten_ = 0;    // body bytes dropped for HEAD
    std::string pending_;        // heads prepared but not yet sent
};

// ---- ServerResponse ---------------------------------------------------------------------------

void ServerResponse::writeHeader(unsigned status) {
    if (c_.hijacked()) {
        serverLog("response.writeHeader on hijacked connection");
        return;
    }
    if (wroteHeader_) {
        serverLog("superfluous response.writeHeader call");
        return;
    }
    if (status < 100 || status > 999) {
        serverLog("invalid status code " + std::to_string(status));
        status = 500;
    }
    if (status < 200 && status != 101) {
        // An interim answer: HTTP/1.0 clients do not get them.
        if (version_ == 11) {
            appendHead(pending_, version_, status, header_);
            if (status == 100)
                c_.noteContinueSent();
        }
        return;
    }
    status_ = status;
    wroteHeader_ = true;
}

void ServerResponse::prepareHead(bool final) {
    headSent_ = true;
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    header_.erase(bhttp::field::transfer_encoding);
    if (status_ < 200 || status_ == 204)
        header_.erase(bhttp::field::content_length);

    std::optional<std::uint64_t> length;
    if (auto it = header_.find(bhttp::field::content_length); it != header_.end()) {
        length = parseLength(it->value());
        if (!length) {
            serverLog("invalid Content-Length of \"" + std::string(it->value()) + "\"");
            header_.erase(bhttp::field::content_length);
        }
    }
    framing_ = Framing::none;
    if (bodyAllowed && !isHead_) {
        if (length) {
            framing_ = Framing::length;
            declared_ = *length;
        } else if (final) {
            header_.set(bhttp::field::content_length, "0");
            framing_ = Framing::length;
            declared_ = 0;
        } else if (version_ == 11) {
            header_.set(bhttp::field::transfer_encoding, "chunked");
            framing_ = Framing::chunked;
        } else {
            framing_ = Framing::close;
            closeAfter_ = true;
        }
    } else if (isHead_ && bodyAllowed && final && !length && eaten_ > 0) {
        header_.set(bhttp::field::content_length, std::to_string(eaten_));
    }

    if (status_ != 101) {
        auto conn = header_.find(bhttp::field::connection);
        if (conn != header_.end() && hasToken(conn->value(), "close"))
            closeAfter_ = true;
        if (!keepAlive_ || c_.continueBodyPending())
            closeAfter_ = true;
        if (closeAfter_) {
            if (version_ == 11)
                header_.set(bhttp::field::connection, "close");
            else
                header_.erase(bhttp::field::connection);
        } else if (version_ == 10) {
            header_.set(bhttp::field::connection, "keep-alive");
        }
    }
    if (header_.find(bhttp::field::date) == header_.end())
        header_.set(bhttp::field::date, httpDate(std::chrono::system_clock::now()));
    appendHead(pending_, version_, status_, header_);
}

net::awaitable<error_code> ServerResponse::write(net::const_buffer data) {
    if (c_.hijacked())
        co_return errc::hijacked;
    if (!wroteHeader_)
        writeHeader(200);
    if (!bodyAllowedForStatus(status_))
        co_return errc::body_not_allowed;
    if (isHead_) {
        eaten_ += data.size();
        co_return error_code{};
    }
    if (!headSent_)
        prepareHead(false);
    if (framing_ == Framing::length && data.size() > declared_ - written_)
        co_return errc::content_length_exceeded;
    if (data.size() == 0)
        co_return error_code{};
    written_ += data.size();

    std::string head = std::move(pending_);
    pending_.clear();
    std::array<char, 24> line{};
    net::const_buffer chunkLine;
    net::const_buffer chunkEnd;
    if (framing_ == Framing::chunked) {
        int n = std::snprintf(line.data(), line.size(), "%zx\r\n", data.size());
        chunkLine = net::buffer(line.data(), static_cast<std::size_t>(n));
        chunkEnd = net::buffer("\r\n", 2);
    }
    co_return co_await c_.send(net::buffer(head), chunkLine, data, chunkEnd);
}

net::awaitable<error_code> ServerResponse::flush() {
    if (c_.hijacked())
        co_return errc::hijacked;
    // Interim answers alone go out without committing a final status.
    if (!wroteHeader_ && pending_.empty())
        writeHeader(200);
    if (wroteHeader_ && !headSent_)
        prepareHead(false);
    if (pending_.empty())
        co_return error_code{};
    std::string out = std::move(pending_);
    pending_.clear();
    co_return co_await c_.send(net::buffer(out));
}

Result<Hijacked> ServerResponse::hijack() {
    if (c_.hijacked())
        return Error::from(errc::hijacked);
    if (!pending_.empty() || (wroteHeader_ && !headSent_))
        return Error::from(errc::head_not_flushed);
    return c_.hijack();
}

net::awaitable<void> ServerResponse::finish() {
    if (c_.writeFailed()) {
        // What went out may end in the middle of a chunk or short of its length: nothing more
        // is added, so the client cannot take the cut answer for a whole one.
        closeAfter_ = true;
        co_return;
    }
    if (!wroteHeader_)
        writeHeader(200);
    if (!headSent_)
        prepareHead(true);
    if (status_ == 101)
        closeAfter_ = true; // switched away from HTTP without a take-over: nothing more to read
    std::string tail;
    switch (framing_) {
    case Framing::chunked:
        tail = "0\r\n";
        appendFields(tail, trailer_);
        tail += "\r\n";
        break;
    case Framing::length:
        if (written_ < declared_)
            closeAfter_ = true; // the answer cannot be completed
        break;
    case Framing::close:
        closeAfter_ = true;
        break;
    case Framing::none:
        break;
    }
    std::string head = std::move(pending_);
    pending_.clear();
    if (head.empty() && tail.empty())
        co_return;
    if (co_await c_.send(net::buffer(head), net::buffer(tail)))
        closeAfter_ = true;
}

// ---- Connection -------------------------------------------------------------------------------

net::awaitable<void> Connection::run(Handler& handler) {
    conn_->setReadDeadline(Clock::now() + cfg_.readHeaderTimeout);
    for (bool first = true;; first = false) {
        if (!first) {
            if (buf_.size() == 0) {
                // Idle between requests: keep no large buffer, wait for the next first byte.
                buf_.shrink_to_fit();
                conn_->setReadDeadline(Clock::now() + cfg_.idleTimeout);
                auto [ec, n] = co_await conn_->async_read_some(buf_.prepare(firstRead), use_tuple);
                buf_.commit(n);
                if (ec) {
                    conn_->close();
                    co_return;
                }
            }
            conn_->setReadDeadline(Clock::now() + cfg_.readHeaderTimeout);
        }

        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(cfg_.maxHeaderBytes, UINT32_MAX)));
        parser_->body_limit(boost::none);
        parser_->eager(false);
        switch (co_await readHead()) {
        case Head::ok:
            break;
        case Head::closed:
            conn_->close();
            co_return;
        case Head::bad:
            co_await answerError(400);
            co_return;
        case Head::tooLarge:
            co_await answerError(431);
            co_return;
        case Head::badVersion:
            co_await answerError(505);
            co_return;
        }
        conn_->setReadDeadline(std::nullopt);
        parser_->eager(true);

        expectContinue_ = false;
        continueSent_ = false;
        bodyDone_ = false;
        bodyError_ = {};
        Request req;
        if (unsigned refusal = buildRequest(req)) {
            co_await answerError(refusal);
            co_return;
        }
        if (parser_->is_done())
            bodyDone_ = true;
        if (auto ex = req.headers.find(bhttp::field::expect); ex != req.headers.end()) {
            if (hasToken(ex->value(), "100-continue")) {
                expectContinue_ = req.version == 11 && !bodyDone_;
            } else if (req.version == 11 && !ex->value().empty()) {
                co_await answerError(417);
                co_return;
            }
        }
        ServerBody body(*this, req);
        req.body = &body;
        ServerResponse resp(*this, req, parser_->keep_alive());
        resp_ = &resp;

        co_await handler.ServeHTTP(resp, req);
        if (!conn_)
            co_return; // hijacked: the handler owns the connection now

        if (!bodyDone_) {
            if (expectContinue_ && !continueSent_)
                resp.requireClose(); // the client still holds its body back
            else if (!co_await drainBody(req))
                resp.requireClose();
        }
        co_await resp.finish();
        resp_ = nullptr;
        const bool keep = !resp.closeAfter() && !broken_ && !peerClosed_ && bodyDone_ && !bodyError_;
        if (!keep) {
            co_await lingerClose();
            co_return;
        }
        parser_.reset();
    }
}

net::awaitable<Connection::Head> Connection::readHead() {
    std::size_t consumed = 0;
    HeadLines lines;
    for (;;) {
        // Empty lines in front of a request line are skipped.
        while (!parser_->got_some() && buf_.size() > 0) {
            auto data = static_cast<const char*>(buf_.data().data());
            std::size_t skip = 0;
            if (data[0] == '\n')
                skip = 1;
            else if (data[0] == '\r' && buf_.size() >= 2 && data[1] == '\n')
                skip = 2;
            if (skip == 0)
                break;
            buf_.consume(skip);
            consumed += skip;
        }
        const bool loneCr = !parser_->got_some() && buf_.size() == 1 &&
                            *static_cast<const char*>(buf_.data().data()) == '\r';
        if (buf_.size() > 0 && !loneCr) {
            // The parser takes a head whole once its end has arrived: count its lines first.
            if (lines.scan(bufferText(buf_), cfg_.maxHeaderFields + 1))
                co_return Head::tooLarge;
            error_code ec;
            std::size_t used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            consumed += used;
            lines.consumed(used);
            if (parser_->is_header_done())
                co_return consumed > cfg_.maxHeaderBytes ? Head::tooLarge : Head::ok;
            if (ec == bhttp::error::header_limit)
                co_return Head::tooLarge;
            if (ec == bhttp::error::bad_version)
                co_return Head::badVersion;
            if (ec && ec != bhttp::error::need_more)
                co_return Head::bad;
            if (consumed + buf_.size() > cfg_.maxHeaderBytes)
                co_return Head::tooLarge;
            if (!ec && used > 0)
                continue;
        }
        auto [ec, n] =
            co_await conn_->async_read_some(buf_.prepare(beast::read_size(buf_, maxRead)), use_tuple);
        buf_.commit(n);
        if (ec)
            co_return Head::closed; // end of data, reset or the read-header deadline
    }
}

unsigned Connection::buildRequest(Request& req) {
    auto& msg = parser_->get();
    req.method = std::string(msg.method_string());
    req.verb = msg.method();
    req.target = std::string(msg.target());
    req.version = msg.version();
    if (auto cl = parser_->content_length())
        req.contentLength = *cl;
    req.chunked = parser_->chunked();
    req.remote = remote_;
    // The fields move out; whatever the parser adds later (trailers) stays in the message.
    req.headers = std::move(static_cast<Fields&>(msg));

    // The only transfer coding a request may use is chunked, alone.
    std::size_t codings = 0;
    bool onlyChunked = true;
    for (auto it = req.headers.find(bhttp::field::transfer_encoding);
         it != req.headers.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
        ++codings;
        onlyChunked = onlyChunked && hasToken(it->value(), "chunked") &&
                      it->value().find(',') == std::string_view::npos;
    }
    if (codings > 1 || !onlyChunked)
        return 501;

    auto target = parseTarget(req.method, req.target);
    if (!target)
        return 400;
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);

    std::size_t hosts = 0;
    std::string_view hostValue;
    for (auto it = req.headers.find(bhttp::field::host);
         it != req.headers.end() && it->name() == bhttp::field::host; ++it) {
        if (hosts++ == 0)
            hostValue = it->value();
    }
    if (hosts > 1 || !validHostHeader(hostValue))
        return 400;
    const bool isConnect = req.method == "CONNECT";
    if (req.version == 11 && hosts == 0 && !isConnect)
        return 400;
    req.host = target->hasAuthority ? std::move(target->authority) : std::string(hostValue);
    return 0;
}

net::awaitable<std::pair<error_code, std::size_t>> Connection::readBody(Request& req,
                                                                        net::mutable_buffer out) {
    if (!conn_)
        co_return std::pair{error_code(errc::hijacked), std::size_t{0}};
    if (bodyDone_)
        co_return std::pair{bodyError_ ? bodyError_ : error_code(net::error::eof), std::size_t{0}};
    if (reading_)
        co_return std::pair{error_code(errc::busy), std::size_t{0}};
    if (out.size() == 0)
        co_return std::pair{error_code{}, std::size_t{0}};
    BusyGuard guard(reading_, gate_);
    co_return co_await readBodySome(req, out);
}

net::awaitable<std::pair<error_code, std::size_t>>
Connection::readBodySome(Request& req, net::mutable_buffer out) {
    if (expectContinue_ && !continueSent_) {
        continueSent_ = true;
        if (resp_ && !resp_->started()) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (auto ec = co_await send(net::buffer(cont.data(), cont.size()))) {
                endBody(req, ec);
                co_return std::pair{ec, std::size_t{0}};
            }
        }
    }
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    for (;;) {
        if (buf_.size() > 0) {
            error_code ec;
            std::size_t used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            const std::size_t got = out.size() - body.size;
            if (ec == bhttp::error::need_buffer)
                ec = {};
            if (ec && ec != bhttp::error::need_more) {
                endBody(req, ec);
                co_return std::pair{got > 0 ? error_code{} : ec, got};
            }
            if (parser_->is_done())
                endBody(req, {});
            if (got > 0)
                co_return std::pair{error_code{}, got};
            if (bodyDone_)
                co_return std::pair{error_code(net::error::eof), std::size_t{0}};
            if (!ec && used > 0 && buf_.size() > 0)
                continue;
            // A chunk line or trailer section that never ends must not grow the buffer forever.
            if (buf_.size() > cfg_.maxHeaderBytes) {
                error_code tooLong = bhttp::error::header_limit;
                endBody(req, tooLong);
                co_return std::pair{tooLong, std::size_t{0}};
            }
        }
        const std::size_t want = std::clamp(out.size(), firstRead, maxRead);
        auto [ec, n] = co_await conn_->async_read_some(buf_.prepare(want), use_tuple);
        buf_.commit(n);
        if (ec == net::error::eof) {
            peerClosed_ = true;
            error_code pe;
            parser_->put_eof(pe);
            if (!pe && parser_->is_done()) {
                endBody(req, {});
                co_return std::pair{error_code(net::error::eof), std::size_t{0}};
            }
            error_code cut = pe ? pe : error_code(bhttp::error::partial_message);
            endBody(req, cut);
            co_return std::pair{cut, std::size_t{0}};
        }
        if (ec) {
            endBody(req, ec);
            co_return std::pair{ec, std::size_t{0}};
        }
    }
}

void Connection::endBody(Request& req, error_code ec) {
    bodyDone_ = true;
    bodyError_ = ec;
    if (ec)
        broken_ = true;
    else if (req.chunked)
        req.trailers = std::move(static_cast<Fields&>(parser_->get()));
    parser_->get().body().data = nullptr;
    gate_.open();
}

net::awaitable<error_code> Connection::waitClosed() {
    using namespace net::experimental::awaitable_operators;
    if (!conn_)
        co_return errc::hijacked;
    if (watching_)
        co_return errc::busy;
    struct Watch {
        bool& on;
        explicit Watch(bool& f) : on(f) { on = true; }
        ~Watch() { on = false; }
    } watch(watching_);
    // A connection that is gone as a whole (a reset stream, an ended session) ends the watch at
    // once, also while the body's reader is held up elsewhere and nothing reads the connection.
    auto gone = conn_->waitGone();
    auto r = co_await (watchClosed() || std::move(gone));
    if (r.index() == 0)
        co_return std::get<0>(r);
    const error_code why = std::get<1>(r);
    if (why != net::error::operation_aborted)
        broken_ = true;
    co_return why;
}

net::awaitable<error_code> Connection::watchClosed() {
    while (!bodyDone_) {
        if (!conn_)
            co_return errc::hijacked;
        if (!co_await gate_.wait())
            co_return net::error::operation_aborted;
    }
    if (bodyError_)
        co_return bodyError_;
    if (!conn_)
        co_return errc::hijacked;
    if (reading_)
        co_return errc::busy;
    if (peerClosed_)
        co_return net::error::eof;
    BusyGuard guard(reading_, gate_);
    while (buf_.size() < watchLimit) {
        auto [ec, n] = co_await conn_->async_read_some(buf_.prepare(firstRead), use_tuple);
        buf_.commit(n);
        if (ec) {
            if (ec == net::error::eof)
                peerClosed_ = true;
            else if (ec != net::error::operation_aborted)
                broken_ = true;
            co_return ec;
        }
    }
    // The client keeps sending (pipelined requests); keep what came and wait for the cancel.
    co_return co_await waitUntilCancelled();
}

net::awaitable<error_code> Connection::send(net::const_buffer a, net::const_buffer b,
                                           net::const_buffer c, net::const_buffer d) {
    const std::array<net::const_buffer, 4> bufs{a, b, c, d};
    while (writing_) {
        if (!co_await gate_.wait())
            co_return net::error::operation_aborted;
    }
    if (!conn_)
        co_return errc::hijacked;
    if (net::buffer_size(bufs) == 0)
        co_return error_code{};
    BusyGuard guard(writing_, gate_);
    auto [ec, n] = co_await net::async_write(*conn_, bufs, use_tuple);
    if (ec) {
        broken_ = true;
        writeFailed_ = true;
    }
    co_return ec;
}

Result<Hijacked> Connection::hijack() {
    if (!conn_)
        return Error::from(errc::hijacked);
    if (reading_ || writing_)
        return Error::from(errc::busy);
    conn_->setDeadline(std::nullopt);
    Result<Hijacked> h(Hijacked{std::move(conn_), std::string(static_cast<const char*>(
                                                                    buf_.data().data()),
                                                                buf_.size())});
    buf_.clear();
    buf_.shrink_to_fit();
    gate_.open();
    return h;
}

net::awaitable<bool> Connection::drainBody(Request& req) {
    conn_->setReadDeadline(Clock::now() + cfg_.idleTimeout);
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (!bodyDone_ && total <= drainLimit) {
        auto [ec, n] = co_await readBody(req, net::buffer(scratch));
        if (ec)
            break;
        total += n;
    }
    if (conn_)
        conn_->setReadDeadline(std::nullopt);
    co_return bodyDone_ && !bodyError_;
}

net::awaitable<void> Connection::answerError(unsigned status) {
    std::string text = std::to_string(status) + " " + std::string(statusText(status));
    std::string out = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + text;
    conn_->setReadDeadline(std::nullopt);
    co_await send(net::buffer(out));
    co_await lingerClose();
}

// Closes after an answer without losing it: a close with unread input would make TCP reset the
// connection and could destroy the answer before the client read it. So the sending side is
// closed first and what the client still sends is read and dropped for a short while.
net::awaitable<void> Connection::lingerClose() {
    if (!conn_)
        co_return;
    buf_.clear();
    buf_.shrink_to_fit();
    if (!broken_ && !peerClosed_) {
        conn_->closeWrite();
        conn_->setReadDeadline(Clock::now() + lingerTime);
        std::size_t total = 0;
        while (total < lingerLimit) {
            buf_.clear();
            auto [ec, n] = co_await conn_->async_read_some(buf_.prepare(4096), use_tuple);
            if (ec)
                break;
            total += n;
        }
    }
    conn_->close();
}

net::awaitable<void> serveConn(ConnPtr conn, Handler& handler, ServerConfig config) {
    Connection c(std::move(conn), config);
    try {
        co_await c.run(handler);
    } catch (const std::exception& e) {
        serverLog("handler failed serving " + endpointText(c.remote()) + ": " + e.what());
        c.close();
    } catch (...) {
        serverLog("handler failed serving " + endpointText(c.remote()) + ": unknown exception");
        c.close();
    }
}

} // namespace

const boost::system::error_category& category() noexcept { return categoryInstance; }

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

net::awaitable<error_code> plainError(ResponseWriter& w, unsigned status, std::string_view message) {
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
        auto ex = conn->get_executor();
        net::co_spawn(ex, serveConn(std::move(conn), handler, config), net::detached);
    }
}

} // namespace kw::http
