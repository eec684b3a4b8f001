#include "upstream/h1.hpp"

#include "base/gate.hpp"
#include "net/framing.hpp"
#include "upstream/gzip.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/socket.h>

namespace kw::upstream {

using namespace net::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t bodyChunk = 64 * 1024;
// How long a 101 waits for a write to the lab that is under way when it arrives.
constexpr auto switchGrace = std::chrono::seconds(5);

// State shared by the two halves of one exchange.
struct Shared {
    explicit Shared(const net::any_io_executor& ex) : stop(ex), progress(ex) {}
    Gate stop;     // opened when the request body must no longer be sent
    Gate progress; // opened when the writer ends a write to the lab or returns
    bool headDone = false;
    bool writeDone = false;
    bool stopped = false;
    bool writing = false;       // a write to the lab is under way
    bool writerEnded = false;   // writeSide has returned
    std::uint64_t sent = 0;     // bytes of the request written to the lab
    std::uint64_t bodySent = 0; // of those, body bytes (without chunk framing)
    error_code writeErr;        // writing to the lab failed
    error_code bodyErr;         // the request body failed
};

// Whether the lab has been sent the whole request: the writer is done, or every byte of a body
// of known length is out and only the report of its end is still to be read from the source.
bool sentWhole(const Request& req, const Shared& x) {
    return x.writeDone || (req.body && req.contentLength && x.bodySent == *req.contentLength &&
                           !x.writeErr && !x.bodyErr);
}

// Whether the request may go to the lab a second time: it has no body, and its method is
// idempotent or it carries an idempotency key.
bool replayable(const Request& req) {
    if (req.body)
        return false;
    const std::string_view m = req.method;
    if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE")
        return true;
    return req.headers.find("Idempotency-Key") != req.headers.end() ||
           req.headers.find("X-Idempotency-Key") != req.headers.end();
}

// Marks the end of writeSide however it returns.
struct WriterEnd {
    Shared& x;
    ~WriterEnd() {
        x.writing = false;
        x.writerEnded = true;
        x.progress.open();
    }
};

// One write of request bytes to the lab (`bodyBytes` of them body), counted and announced to
// the reading half.
template <class Buffers>
net::awaitable<error_code>
sendToLab(H1Conn& c, Shared& x, Buffers bufs, std::size_t bodyBytes = 0) {
    if (!c.conn)
        co_return error_code(net::error::not_connected);
    x.writing = true;
    auto [ec, n] =
        co_await net::async_write(static_cast<Conn&>(*c.conn), bufs, whole_write, use_tuple);
    x.writing = false;
    x.sent += n;
    if (!ec)
        x.bodySent += bodyBytes;
    x.progress.open();
    co_return ec;
}

class H1Body final : public ResponseBody {
public:
    H1Body(H1Conn& c, unsigned status) : c_(c), status_(status) {}

    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        if (taken_ || !c_.conn)
            co_return std::pair{error_code(net::error::not_connected), std::size_t{0}};
        co_return co_await c_.reader.readSome(buf);
    }

    std::pair<error_code, std::size_t> readReady(net::mutable_buffer buf) override {
        if (taken_ || !c_.conn)
            return {error_code(net::error::not_connected), 0};
        return c_.reader.readBuffered(buf);
    }

    const Fields& trailers() const override { return c_.reader.trailers(); }

    Result<Upgraded> upgrade() override {
        if (status_ != 101)
            return Error("not a switching-protocols answer");
        if (taken_ || !c_.conn)
            return Error("connection already taken over");
        taken_ = true;
        Upgraded u;
        u.buffered = c_.reader.takeBuffered();
        c_.conn->setDeadline(std::nullopt);
        u.conn = std::move(c_.conn);
        return u;
    }

    bool taken() const { return taken_; }

private:
    H1Conn& c_;
    unsigned status_;
    bool taken_ = false;
};

void armHeadTimeout(H1Conn& c, const Shared& x, const ExchangeOptions& opt) {
    if (!x.headDone && c.conn)
        c.conn->setReadDeadline(Clock::now() + opt.responseHeaderTimeout);
}

void stopWriter(H1Conn& c, Shared& x) {
    if (x.writeDone || x.stopped)
        return;
    x.stopped = true;
    x.stop.open();
    // The request was not sent whole: the connection cannot carry another one. Closing it also
    // ends a write the lab does not take.
    c.close();
}

net::awaitable<void> writeSide(H1Conn& c, Request& req, const ExchangeOptions& opt, Shared& x) {
    WriterEnd end{x};
    const std::string head = h1RequestHead(req, opt);
    {
        const error_code ec = co_await sendToLab(c, x, net::buffer(head));
        if (ec) {
            x.writeErr = ec;
            armHeadTimeout(c, x, opt);
            co_return;
        }
    }
    const bool hasBody = req.body && !(req.contentLength && *req.contentLength == 0);
    if (hasBody) {
        const bool chunked = !req.contentLength;
        // The copy buffer fits a body of known length and is not zero-filled.
        const std::size_t size = chunked ? bodyChunk
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                                               *req.contentLength, bodyChunk));
        const auto chunk = std::make_unique_for_overwrite<char[]>(size);
        for (;;) {
            auto r = co_await (req.body->read(net::buffer(chunk.get(), size)) || x.stop.wait());
            if (r.index() == 1 || x.stopped)
                co_return;
            auto [rec, n] = std::get<0>(r);
            if (n > 0) {
                const BodyPiece piece(net::buffer(chunk.get(), n), chunked);
                const error_code wec = co_await sendToLab(c, x, piece.buffers(), n);
                if (wec) {
                    x.writeErr = wec;
                    armHeadTimeout(c, x, opt);
                    co_return;
                }
            }
            if (rec == net::error::eof)
                break;
            if (rec) {
                x.bodyErr = rec;
                c.close(); // the lab must not take a cut body for a whole one
                co_return;
            }
        }
        if (chunked) {
            const std::string tail = lastChunk(req.body->trailers());
            const error_code wec = co_await sendToLab(c, x, net::buffer(tail));
            if (wec) {
                x.writeErr = wec;
                armHeadTimeout(c, x, opt);
                co_return;
            }
        }
    }
    x.writeDone = true;
    armHeadTimeout(c, x, opt);
}

Outcome headError(H1Conn& c, const Request& req, const Shared& x, error_code ec) {
    if (x.bodyErr)
        return failed(Error("request body: " + describe(x.bodyErr), x.bodyErr));
    if (ec == deadlineReached())
        return failed(Error(std::string(timeoutAwaitingHeaders), net::error::timed_out));
    const bool nothing = !c.reader.parser().got_some() && c.reader.buffered() == 0;
    const bool closed = ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                        ec == net::error::connection_reset;
    // A pooled connection the lab closed just as it was reused. The lab may still have acted on
    // what it got: only a request of which nothing was written, or one that is safe to repeat,
    // goes out again.
    const bool retry = c.reused && nothing && closed && (x.sent == 0 || replayable(req));
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof)
        return failed(Error("lab closed the connection before answering", ec), retry);
    return failed(Error("read answer head: " + describe(ec), ec), retry);
}

// A 101 hands the connection over. It must answer a request that asked for an upgrade, and the
// whole request must be out with the writer ended: nothing may write to a connection that has
// changed hands. A write under way when the 101 arrives may finish (the lab may have read the
// whole request meanwhile); a body still to come from the caller means the lab switched early.
net::awaitable<Status> readyToSwitch(const Request& req, const ExchangeOptions& opt, Shared& x) {
    if (!opt.upgrade)
        co_return Error("lab switched protocols without being asked to");
    const auto until = Clock::now() + switchGrace;
    for (int i = 0; i < 1000 && !x.writerEnded; ++i) {
        if (sentWhole(req, x)) {
            // Only the source's end-of-body report is pending: nothing more goes out.
            x.stopped = true;
            x.stop.open();
        } else if (!x.writing) {
            break;
        }
        if (co_await x.progress.wait(until) != Gate::Wake::opened)
            break;
    }
    if (!x.writerEnded || !sentWhole(req, x))
        co_return Error("lab switched protocols before the request was sent whole");
    co_return Status{};
}

net::awaitable<void> readSide(
    H1Conn& c, Request& req, Receiver& rcv, const ExchangeOptions& opt, Shared& x, Outcome& out) {
    const Status head = co_await c.reader.readHead(opt.isHead);
    if (!head) {
        const error_code ec = head.error().code();
        out = ec ? headError(c, req, x, ec) : failed(head.error());
        stopWriter(c, x);
        co_return;
    }
    const unsigned status = c.reader.status();
    x.headDone = true;
    c.conn->setReadDeadline(std::nullopt);
    if (status == 101) {
        Status ready = co_await readyToSwitch(req, opt, x);
        if (!ready) {
            out = failed(ready.error());
            stopWriter(c, x);
            c.close(); // the lab is in a protocol of its own now: the connection is done
            co_return;
        }
    }

    Response resp;
    resp.status = status;
    const auto& p = c.reader.parser();
    resp.proto = p.get().version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    resp.headers = c.reader.takeFields();
    if (auto cl = p.content_length())
        resp.contentLength = *cl;
    H1Body body(c, status);
    std::unique_ptr<ResponseBody> gz;
    resp.body = &body;
    if (decodesGzip(opt, resp.headers)) {
        resp.headers.erase(bhttp::field::content_encoding);
        resp.headers.erase(bhttp::field::content_length);
        resp.contentLength.reset();
        resp.uncompressed = true;
        gz = gunzipBody(body);
        resp.body = gz.get();
    }
    out.status = {};
    out.answered = true;
    co_await rcv.receive(resp);

    if (body.taken())
        co_return;
    stopWriter(c, x);
    out.reusable = c.conn && p.is_done() && x.writeDone && !x.writeErr && p.keep_alive() &&
                   c.reader.buffered() == 0 && status != 101;
}

} // namespace

bool H1Conn::alive() const {
    if (!conn || reader.buffered() > 0)
        return false;
    auto& sock = conn->stream().next_layer();
    if (!sock.is_open())
        return false;
    char b;
    const ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string h1RequestHead(const Request& req, const ExchangeOptions& opt) {
    const std::string target = requestTarget(req);
    // One allocation for the whole head: the request line, the fields and the framing.
    std::string out;
    out.reserve(req.method.size() + target.size() + hostValue(req).size() +
                fieldLinesSize(req.headers) + 96);
    out += req.method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    appendField(out, "Host", hostValue(req));
    for (const auto& f : req.headers) {
        const auto name = f.name();
        if (name != bhttp::field::host && name != bhttp::field::content_length &&
            name != bhttp::field::transfer_encoding)
            appendField(out, f.name_string(), f.value());
    }
    if (req.body)
        appendFraming(out, req.contentLength);
    else if (sendsZeroLength(req.method))
        appendFraming(out, 0);
    if (opt.askGzip)
        out += "Accept-Encoding: gzip\r\n";
    out += "\r\n";
    return out;
}

net::awaitable<Outcome>
h1RoundTrip(H1Conn& c, Request& req, Receiver& rcv, const ExchangeOptions& opt) {
    Shared x(co_await net::this_coro::executor);
    Outcome out;
    if (!req.body) {
        // Nothing to stream: write the head, then read the answer.
        co_await writeSide(c, req, opt, x);
        co_await readSide(c, req, rcv, opt, x, out);
    } else {
        co_await (writeSide(c, req, opt, x) && readSide(c, req, rcv, opt, x, out));
    }
    co_return out;
}

} // namespace kw::upstream
