#pragma once
// One served connection (the Conn, its read buffer, the parser of the current request and the
// loop that serves its requests in turn) and the ResponseWriter of its current answer, whose
// head is planned by planAnswer. Internal to the server.
#include "base/gate.hpp"
#include "http/plan.hpp"
#include "http/server.hpp"
#include "net/framing.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kw::http {

// Completes only when cancelled, with operation_aborted.
net::awaitable<error_code> waitUntilCancelled();

class ServerResponse;

// Also the body reader of its current request.
class Connection final : public BodyReader {
public:
    Connection(ConnPtr conn, const ServerConfig& cfg);

    net::awaitable<void> run(Handler& handler);

    void close() {
        if (conn_)
            conn_->close();
    }
    const net::ip::tcp::endpoint& remote() const { return remote_; }
    const LogSink& log() const { return cfg_.logSink; }
    bool hijacked() const { return !conn_; }
    // A write failed or was given up part-way: the answer on the wire is cut.
    bool writeFailed() const { return writeFailed_; }
    void noteContinueSent() { continueSent_ = true; }
    // The client announced a body, waits for "100 Continue" or has not finished sending it
    // after one: once an answer goes out the connection cannot be reused.
    bool continueBodyPending() const { return expectContinue_ && !bodyDone_; }

    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer out) override;
    net::awaitable<error_code> waitClosed() override;
    bool startWatch(std::function<void(error_code)> onClosed) override;
    net::awaitable<void> stopWatch() override;
    // Writes all the buffers, one writer at a time (others wait their turn).
    net::awaitable<error_code> send(net::const_buffer a, net::const_buffer b = net::const_buffer(),
                                    net::const_buffer c = net::const_buffer(),
                                    net::const_buffer d = net::const_buffer()) {
        return sendSome(false, a, b, c, d);
    }
    // As send, for the last bytes before the connection closes: they may carry the end of the
    // sending direction with them (Conn::endWithNextWrite).
    net::awaitable<error_code> sendLast(net::const_buffer a,
                                        net::const_buffer b = net::const_buffer(),
                                        net::const_buffer c = net::const_buffer(),
                                        net::const_buffer d = net::const_buffer()) {
        return sendSome(true, a, b, c, d);
    }
    Result<Hijacked> hijack();

private:
    net::awaitable<error_code> sendSome(bool last, net::const_buffer a, net::const_buffer b,
                                        net::const_buffer c, net::const_buffer d);
    // 0 for a head to serve, the status of a refusal, or nothing when the connection ended.
    net::awaitable<std::optional<unsigned>> readHead();
    net::awaitable<error_code> watchClosed();
    void armWatch();
    void onWatchRead(error_code ec, std::size_t n);
    void onWatchGone(error_code ec);
    void callWatcher(error_code ec);
    net::awaitable<std::pair<error_code, std::size_t>> readBodySome(net::mutable_buffer out);
    void endBody(error_code ec);
    net::awaitable<bool> drainBody();
    net::awaitable<void> answerError(unsigned status);
    net::awaitable<void> lingerClose();
    // Fills `req` from the parsed head; 0, or the status of the refusal.
    unsigned buildRequest(Request& req);

    ConnPtr conn_;
    ServerConfig cfg_;
    Gate gate_;
    net::ip::tcp::endpoint remote_;
    boost::beast::flat_buffer buf_;
    std::optional<BodyParser<true>> parser_;
    bool reading_ = false;
    bool writing_ = false;
    bool watching_ = false;    // a waitClosed is under way
    bool watchOn_ = false;     // a startWatch is under way (until stopWatch)
    bool goneOn_ = false;      // its wait for the connection's end (Conn::startWaitGone) is on
    // A startWatch's: whom to call when the client's side ends (empty once called or stopped),
    // the cancels of its read and of its wait, and what their handlers check before they
    // touch this.
    std::function<void(error_code)> watchCall_;
    net::cancellation_signal watchStop_;
    net::cancellation_signal goneStop_;
    std::shared_ptr<bool> alive_;
    bool broken_ = false;      // a read or write failed or the body could not be parsed
    bool peerClosed_ = false;  // the client ended its side
    bool writeFailed_ = false; // a write failed or was cancelled
    // The current request.
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool bodyDone_ = false;
    error_code bodyError_;
    Request* req_ = nullptr;
    ServerResponse* resp_ = nullptr;
    std::unique_ptr<ConnState> state_; // the handler's, kept from one request to the next
};

class ServerResponse final : public ResponseWriter {
public:
    // `keepAlive`: the request allows another one after it.
    ServerResponse(Connection& c, const Request& req, bool keepAlive)
        : c_(c), version_(req.version), isHead_(req.method == "HEAD"), closeAfter_(!keepAlive) {}

    Fields& header() override { return header_; }
    Fields& trailer() override { return trailer_; }
    void writeHeader(unsigned status) override;
    net::awaitable<error_code> write(net::const_buffer data) override;
    net::awaitable<error_code> writeSoon(net::const_buffer data) override;
    net::awaitable<error_code> flush() override;
    Result<Hijacked> hijack() override;

    // The most writeSoon keeps back.
    static constexpr std::size_t holdLimit = 16 << 10;

    // Whether the final head has been committed (then no 100 Continue may go out).
    bool started() const { return headSent_; }
    // The connection must close after this answer; announced if the head is still unsent.
    void requireClose() { closeAfter_ = true; }
    bool closeAfter() const { return closeAfter_; }
    // Completes the answer after the handler returned.
    net::awaitable<void> finish();

private:
    // Plans the final head and queues it; `ended` when the handler has returned.
    void prepareHead(bool ended);
    // write() and writeSoon(): `hold` lets small pieces wait in `pending_`.
    net::awaitable<error_code> put(net::const_buffer data, bool hold);

    Connection& c_;
    unsigned version_;
    bool isHead_;
    bool closeAfter_;
    Fields header_;
    Fields trailer_;
    unsigned status_ = 200;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    Framing framing_ = Framing::none;
    std::uint64_t declared_ = 0; // Content-Length of the answer
    std::uint64_t written_ = 0;  // body bytes sent
    std::uint64_t eaten_ = 0;    // body bytes dropped for HEAD
    std::string pending_;        // heads prepared and body bytes held, not yet sent
};

} // namespace kw::http
