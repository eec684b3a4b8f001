#include "http/conn.hpp"

#include "http/target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <tuple>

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

// Counts the lines of a request head as its bytes arrive, up to the empty line that ends it.
// The scan goes on where it stopped, so a head read in many pieces is scanned once; the
// parser takes fields off the buffer's front as they complete, before the head has ended.
struct HeadLines {
    std::size_t pos = 0;   // bytes of the buffer scanned so far
    std::size_t count = 0; // line feeds seen, the request line's included
    bool lineEmpty = true; // nothing but a CR since the last line feed
    bool ended = false;
    // A line ended by a line feed alone, or a field line folded onto the next (obs-fold): a
    // head that another reader could split differently, refused rather than guessed at.
    bool ambiguous = false;
    char last = '\0';

    // True once more than `limit` lines precede the end of the head.
    bool scan(std::string_view buf, std::size_t limit) {
        for (; pos < buf.size() && !ended; ++pos) {
            const char c = buf[pos];
            if ((c == '\n' && last != '\r') ||
                ((c == ' ' || c == '\t') && last == '\n' && count > 0))
                ambiguous = true;
            last = c;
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

} // namespace

net::awaitable<error_code> waitUntilCancelled() {
    net::steady_timer t(co_await net::this_coro::executor, Clock::time_point::max());
    co_await t.async_wait(use_tuple);
    co_return error_code(net::error::operation_aborted);
}

Connection::Connection(ConnPtr conn, const ServerConfig& cfg)
    : conn_(std::move(conn)), cfg_(cfg), gate_(conn_->get_executor()),
      remote_(conn_->remoteEndpoint()) {}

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
        const std::optional<unsigned> head = co_await readHead();
        if (!head) {
            conn_->close();
            co_return;
        }
        if (*head != 0) {
            co_await answerError(*head);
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
        req.body = this;
        req.connState = &state_;
        req_ = &req;
        ServerResponse resp(*this, req, parser_->keep_alive());
        resp_ = &resp;

        co_await handler.ServeHTTP(resp, req);
        if (watchOn_)
            co_await stopWatch();
        if (!conn_)
            co_return; // hijacked: the handler owns the connection now

        if (!bodyDone_) {
            if (expectContinue_ && !continueSent_)
                resp.requireClose(); // the client still holds its body back
            else if (!co_await drainBody())
                resp.requireClose();
        }
        co_await resp.finish();
        resp_ = nullptr;
        req_ = nullptr;
        const bool keep = !resp.closeAfter() && !broken_ && !peerClosed_ && bodyDone_ && !bodyError_;
        if (!keep) {
            co_await lingerClose();
            co_return;
        }
        parser_.reset();
    }
}

net::awaitable<std::optional<unsigned>> Connection::readHead() {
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
                co_return 431u;
            if (lines.ambiguous)
                co_return 400u;
            error_code ec;
            std::size_t used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            consumed += used;
            lines.consumed(used);
            if (parser_->is_header_done())
                co_return consumed > cfg_.maxHeaderBytes ? 431u : 0u;
            if (ec == bhttp::error::header_limit)
                co_return 431u;
            if (ec == bhttp::error::bad_version)
                co_return 505u;
            if (ec && ec != bhttp::error::need_more)
                co_return 400u;
            if (consumed + buf_.size() > cfg_.maxHeaderBytes)
                co_return 431u;
            if (!ec && used > 0)
                continue;
        }
        auto [ec, n] =
            co_await conn_->async_read_some(buf_.prepare(beast::read_size(buf_, maxRead)), use_tuple);
        buf_.commit(n);
        if (ec)
            co_return std::nullopt; // end of data, reset or the read-header deadline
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

    // One Content-Length with one value: a repeated length, even an equal one, is refused.
    const auto lengths = req.headers.equal_range(bhttp::field::content_length);
    if (std::distance(lengths.first, lengths.second) > 1 ||
        (lengths.first != lengths.second &&
         lengths.first->value().find(',') != std::string_view::npos))
        return 400;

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

net::awaitable<std::pair<error_code, std::size_t>> Connection::read(net::mutable_buffer out) {
    if (!conn_)
        co_return std::pair{error_code(errc::hijacked), std::size_t{0}};
    if (bodyDone_)
        co_return std::pair{bodyError_ ? bodyError_ : error_code(net::error::eof), std::size_t{0}};
    if (reading_)
        co_return std::pair{error_code(errc::busy), std::size_t{0}};
    if (out.size() == 0)
        co_return std::pair{error_code{}, std::size_t{0}};
    BusyGuard guard(reading_, gate_);
    co_return co_await readBodySome(out);
}

net::awaitable<std::pair<error_code, std::size_t>>
Connection::readBodySome(net::mutable_buffer out) {
    if (expectContinue_ && !continueSent_) {
        continueSent_ = true;
        if (resp_ && !resp_->started()) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (auto ec = co_await send(net::buffer(cont.data(), cont.size()))) {
                endBody(ec);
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
                endBody(ec);
                co_return std::pair{got > 0 ? error_code{} : ec, got};
            }
            if (parser_->is_done())
                endBody({});
            if (got > 0)
                co_return std::pair{error_code{}, got};
            if (bodyDone_)
                co_return std::pair{error_code(net::error::eof), std::size_t{0}};
            if (!ec && used > 0 && buf_.size() > 0)
                continue;
            // A chunk line or trailer section that never ends must not grow the buffer forever.
            if (buf_.size() > cfg_.maxHeaderBytes) {
                error_code tooLong = bhttp::error::header_limit;
                endBody(tooLong);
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
                endBody({});
                co_return std::pair{error_code(net::error::eof), std::size_t{0}};
            }
            error_code cut = pe ? pe : error_code(bhttp::error::partial_message);
            endBody(cut);
            co_return std::pair{cut, std::size_t{0}};
        }
        if (ec) {
            endBody(ec);
            co_return std::pair{ec, std::size_t{0}};
        }
    }
}

void Connection::endBody(error_code ec) {
    bodyDone_ = true;
    bodyError_ = ec;
    if (ec)
        broken_ = true;
    else if (req_->chunked)
        req_->trailers = std::move(static_cast<Fields&>(parser_->get()));
    parser_->get().body().data = nullptr;
    gate_.open();
}

net::awaitable<error_code> Connection::waitClosed() {
    using namespace net::experimental::awaitable_operators;
    if (!conn_)
        co_return errc::hijacked;
    if (watching_ || watchOn_)
        co_return errc::busy;
    struct Watch {
        bool& on;
        explicit Watch(bool& f) : on(f) { on = true; }
        ~Watch() { on = false; }
    } watch(watching_);
    // A plain socket learns of its end only through its reads: the watch alone tells, with no
    // race against a wait that only a cancel would end.
    if (!conn_->tellsItsEnd())
        co_return co_await watchClosed();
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
        if (co_await gate_.wait() == Gate::Wake::cancelled)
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

bool Connection::startWatch(std::function<void(error_code)> onClosed) {
    if (!conn_ || !bodyDone_ || bodyError_ || reading_ || watching_ || watchOn_ || peerClosed_)
        return false;
    watchOn_ = true;
    reading_ = true;
    watchCall_ = std::move(onClosed);
    if (!alive_)
        alive_ = std::make_shared<bool>(true);
    armWatch();
    // A connection that is gone as a whole (a reset stream, an ended session) tells so at once,
    // also while nothing reads it.
    if (conn_->tellsItsEnd()) {
        goneOn_ = true;
        std::weak_ptr<bool> alive = alive_;
        conn_->startWaitGone(net::bind_cancellation_slot(
            goneStop_.slot(), [this, alive](error_code ec) {
                if (!alive.expired())
                    onWatchGone(ec);
            }));
    }
    return true;
}

void Connection::armWatch() {
    // The handler may be called after this object is gone (the read ends when the socket
    // closes): it checks first.
    std::weak_ptr<bool> alive = alive_;
    conn_->async_read_some(buf_.prepare(firstRead),
                           net::bind_cancellation_slot(
                               watchStop_.slot(), [this, alive](error_code ec, std::size_t n) {
                                   if (!alive.expired())
                                       onWatchRead(ec, n);
                               }));
}

void Connection::onWatchRead(error_code ec, std::size_t n) {
    buf_.commit(n);
    // The client keeps sending (pipelined requests): keep what came, up to a limit.
    if (!ec && watchCall_ && conn_ && buf_.size() < watchLimit) {
        armWatch();
        return;
    }
    reading_ = false;
    if (ec == net::error::eof)
        peerClosed_ = true;
    else if (ec && ec != net::error::operation_aborted)
        broken_ = true;
    gate_.open();
    if (ec)
        callWatcher(ec);
}

void Connection::onWatchGone(error_code ec) {
    goneOn_ = false;
    gate_.open();
    // Cancelled, or another wait for the same end is under way: nothing learnt.
    if (ec == net::error::operation_aborted || ec == net::error::in_progress)
        return;
    broken_ = true;
    callWatcher(ec);
}

void Connection::callWatcher(error_code ec) {
    if (!watchCall_)
        return;
    auto call = std::move(watchCall_);
    watchCall_ = nullptr;
    call(ec);
}

net::awaitable<void> Connection::stopWatch() {
    watchCall_ = nullptr;
    if (watchOn_ && reading_)
        watchStop_.emit(net::cancellation_type::terminal);
    if (watchOn_ && goneOn_)
        goneStop_.emit(net::cancellation_type::terminal);
    while (watchOn_ && (reading_ || goneOn_)) {
        const Gate::Wake woke = co_await gate_.wait();
        if (woke == Gate::Wake::cancelled)
            break;
    }
    if (!reading_ && !goneOn_)
        watchOn_ = false;
}

net::awaitable<error_code> Connection::sendSome(bool last, net::const_buffer a, net::const_buffer b,
                                               net::const_buffer c, net::const_buffer d) {
    const std::array<net::const_buffer, 4> bufs{a, b, c, d};
    while (writing_) {
        if (co_await gate_.wait() == Gate::Wake::cancelled)
            co_return net::error::operation_aborted;
    }
    if (!conn_)
        co_return errc::hijacked;
    if (net::buffer_size(bufs) == 0)
        co_return error_code{};
    BusyGuard guard(writing_, gate_);
    // The last bytes carry the end of the sending direction (Conn::endWithNextWrite): they go in
    // one write of their own, which whole_write hands over whole, so a stream ends behind all
    // of them. (A stream writes all it is given; a socket may take less and the write goes on.)
    if (last)
        conn_->endWithNextWrite();
    error_code ec;
    std::tie(ec, std::ignore) = co_await net::async_write(*conn_, bufs, whole_write, use_tuple);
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
    Result<Hijacked> h(Hijacked{std::move(conn_), std::string(bufferText(buf_))});
    buf_.clear();
    buf_.shrink_to_fit();
    gate_.open();
    return h;
}

net::awaitable<bool> Connection::drainBody() {
    conn_->setReadDeadline(Clock::now() + cfg_.idleTimeout);
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (!bodyDone_ && total <= drainLimit) {
        auto [ec, n] = co_await read(net::buffer(scratch));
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
    state_.reset(); // no request follows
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

} // namespace kw::http
