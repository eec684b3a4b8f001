// The HTTP server over in-memory pipes (and TCP loopback where the socket matters): a raw
// client writes exact bytes and reads what the server answers; the server and the client run
// as coroutines on one io_context thread.
#include "http/server.hpp"
#include "support/coro.hpp"

#include "base/pipe.hpp"
#include "http/target.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <regex>

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
namespace http = kw::http;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using kw::error_code;
using kw::use_tuple;
using Clock = std::chrono::steady_clock;

// Note: GCC 12 evaluates a co_await in an operand of && or || even when the operand is
// short-circuited, so co_await never appears there.

using kwtest::sleepFor;
using kwtest::waitUntil;

using HandlerFn = std::function<net::awaitable<void>(http::ResponseWriter&, http::Request&)>;

// Runs a lambda as the handler and counts the requests that got this far. The count goes up before
// fn starts, so a handler that throws is counted too, and tests of refused requests can demand 0.
class FnHandler final : public http::Handler {
public:
    HandlerFn fn;
    int calls = 0;
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        ++calls;
        co_await fn(w, r);
    }
};

// Returns the write's error, which is false on success. The text must stay alive while the write
// is awaited, which holds for temporaries made in the same co_await expression.
net::awaitable<error_code> writeText(http::ResponseWriter& w, std::string_view s) {
    co_return co_await w.write(net::buffer(s.data(), s.size()));
}

// Reads the whole body with reads of at most `piece` bytes.
net::awaitable<std::pair<error_code, std::string>> readAll(http::Request& r,
                                                           std::size_t piece = 4096) {
    std::string body;
    std::vector<char> buf(piece);
    // The bound is only a stop for a body that never ends; reaching it is reported as message_size
    // below.
    for (int i = 0; i < 100000000; ++i) {
        auto [ec, n] = co_await r.readBody(net::buffer(buf));
        // A read may bring its last bytes together with the end or an error, so they are stored
        // before the error is tested.
        body.append(buf.data(), n);
        // End of data is the normal finish and is turned into no error. Other errors are passed on
        // together with what had arrived before them.
        if (ec)
            co_return std::pair{ec == net::error::eof ? error_code{} : ec, body};
    }
    co_return std::pair{error_code(net::error::message_size), body};
}

// The pattern stops at the first CR, so just the Date line goes. Each such line is removed, and
// the expression is compiled once for the whole run.
std::string withoutDate(std::string raw) {
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(raw, date, "");
}

// The parsed parts serve most checks; `raw` is there for tests that compare the answer byte for
// byte, where parsing would hide order and spelling.
struct Response {
    unsigned status = 0;
    bhttp::fields fields;
    std::string body;
    std::string raw; // the bytes of the whole answer as received
};

// A client that works on bytes. Reads add to `input`, and readResponse takes one answer off its
// front, so the bytes of a pipelined answer wait there for the next call. `closed` is set by a
// read that ends with an error and isn't reset.
class Client {
public:
    explicit Client(kw::ConnPtr conn) : conn_(std::move(conn)) {}

    net::awaitable<bool> send(std::string_view s) {
        auto [ec, n] = co_await net::async_write(*conn_, net::buffer(s.data(), s.size()), use_tuple);
        co_return !ec;
    }
    // One read into the pending input; false on end of data, error or time-out.
    net::awaitable<bool> readMore(Clock::duration limit) {
        // Allocated inside the call because the race below doesn't return until both operations
        // are done, so the buffer outlives the read.
        std::vector<char> buf(64 * 1024);
        net::steady_timer t(conn_->get_executor(), limit);
        // The read and the timer race; `||` cancels the loser and waits for it to end. Index 0 is
        // the read and index 1 the timer.
        auto r = co_await (conn_->async_read_some(net::buffer(buf), use_tuple) ||
                           t.async_wait(use_tuple));
        // Running out of time isn't an end of the connection, so `closed` stays as it was and the
        // caller may read again.
        if (r.index() == 1)
            co_return false;
        auto [ec, n] = std::get<0>(r);
        input.append(buf.data(), n);
        // End of data and a reset are treated alike: either way the server's side has ended.
        if (ec) {
            closed = true;
            co_return false;
        }
        co_return true;
    }
    net::awaitable<bool> readUntil(std::string_view marker, Clock::duration limit = 5s) {
        // The end is fixed once and each read gets what is left, so many small reads can't stretch
        // the limit.
        const auto end = Clock::now() + limit;
        // The pending input is searched before reading, so a marker that has already arrived
        // succeeds even on a closed connection.
        while (input.find(marker) == std::string::npos) {
            auto left = end - Clock::now();
            if (left <= 0s || closed)
                co_return false;
            // The result isn't needed, since the loop looks at the input, the time left and
            // `closed` again.
            co_await readMore(left);
        }
        co_return true;
    }
    // True when the server ends the connection within `limit`; what arrives is kept in input.
    net::awaitable<bool> waitClosed(Clock::duration limit = 5s) {
        const auto end = Clock::now() + limit;
        // Reads on, rather than just waiting, because the end of data shows up only behind the
        // bytes sent before it.
        while (!closed) {
            auto left = end - Clock::now();
            if (left <= 0s)
                co_return false;
            co_await readMore(left);
        }
        co_return true;
    }
    // One whole answer, taken from the pending input.
    net::awaitable<std::optional<Response>> readResponse(bool head = false,
                                                         Clock::duration limit = 5s) {
        bhttp::response_parser<bhttp::string_body> p;
        // Lifts Beast's default limit on the body; one test here reads an answer of 8 MiB.
        p.body_limit(boost::none);
        // Eager parsing takes the body in the same put as the head. Otherwise put would stop after
        // the head.
        p.eager(true);
        // The answer to a HEAD request may carry a Content-Length with no body behind it. Without
        // skip the parser would wait for those bytes.
        if (head)
            p.skip(true);
        Response out;
        const auto end = Clock::now() + limit;
        for (;;) {
            if (!input.empty()) {
                error_code ec;
                // put reports how many bytes it used. These move from `input` to `raw`; what lies
                // behind them, such as the next pipelined answer, stays in `input`.
                std::size_t used = p.put(net::buffer(input), ec);
                out.raw.append(input, 0, used);
                input.erase(0, used);
                // Tested before the error and before reading more, so a finished answer doesn't
                // wait for further data.
                if (p.is_done())
                    break;
                // need_more means just that the piece held too little to go on; any other error is
                // an answer that breaks the protocol.
                if (ec && ec != bhttp::error::need_more) {
                    ADD_FAILURE() << "bad answer: " << ec.message();
                    co_return std::nullopt;
                }
                // When the parser made progress and bytes are left, it is asked again before
                // waiting on the connection; the rest of the answer may already be here.
                if (used > 0 && !input.empty())
                    continue;
            }
            auto left = end - Clock::now();
            bool more = false;
            // The read is awaited in a plain statement and not inside the condition, as the note
            // on GCC 12 above demands.
            if (!closed && left > 0s)
                more = co_await readMore(left);
            if (!more) {
                if (closed && p.got_some()) {
                    // An answer without a length or chunks ends where the connection ends, so the
                    // parser is told of the end and may then be complete. An answer cut short of
                    // its length gives an error here and the caller gets no value.
                    error_code ec;
                    p.put_eof(ec);
                    if (!ec && p.is_done())
                        break;
                }
                co_return std::nullopt;
            }
        }
        out.status = p.get().result_int();
        // Keeps a copy of just the header fields, since the parser is gone when this returns.
        out.fields = static_cast<const bhttp::fields&>(p.get());
        out.body = p.get().body();
        co_return out;
    }

    // Lets a test close or half-close the connection itself, to play a client that leaves.
    kw::Conn& conn() { return *conn_; }
    std::string input;
    bool closed = false;

private:
    kw::ConnPtr conn_;
};

// Incoming connections made in memory: push() queues the server's end of a pipe for accept.
class PipeListener final : public kw::Listener {
public:
    // The timer is a signal and not a clock: it is set to the end of time, so a wait on it ends
    // only when push or close cancels it.
    explicit PipeListener(const net::any_io_executor& ex) : wake_(ex, Clock::time_point::max()) {}

    net::awaitable<std::pair<error_code, kw::ConnPtr>> accept() override {
        // The state is tested again after each wake-up. A connection pushed while nobody waits is
        // found in the queue at once, so a cancel that hit no waiter is not lost.
        while (queue_.empty() && !closed_)
            co_await wake_.async_wait(use_tuple);
        // A close wins over connections still queued: they aren't handed out any more, and the
        // caller gets operation_aborted, which serve returns.
        if (closed_)
            co_return std::pair{error_code(net::error::operation_aborted), kw::ConnPtr()};
        kw::ConnPtr c = std::move(queue_.front());
        queue_.pop_front();
        co_return std::pair{error_code{}, std::move(c)};
    }
    void close() override {
        // Set before the cancel, so the woken accept sees it and doesn't go back to waiting. No
        // lock is needed, since server and client share one thread.
        closed_ = true;
        wake_.cancel();
    }
    void push(kw::ConnPtr c) {
        // Queued first and signalled second, so the woken accept finds the connection.
        queue_.push_back(std::move(c));
        wake_.cancel();
    }

private:
    std::deque<kw::ConnPtr> queue_;
    bool closed_ = false;
    net::steady_timer wake_;
};

// What a FailConn did.
struct FailRecord {
    // This record is shared between the test and the connection, because the server owns the
    // FailConn and may destroy it before the test looks at the outcome.
    int failAt = -1; // the operation to fail (reads and writes counted together from 0); -1: none
    int ops = 0;
    // Still false at the end of a run when the exchange needed fewer operations than failAt; the
    // failure matrix stops on that.
    bool fired = false;
    bool firedOnWrite = false;
    // Counts attempts that follow a failed write, whether or not they would have worked; the
    // server is expected to make none.
    int writesAfterFailedWrite = 0;
    bool closed = false;
};

// The server's end of a pipe whose n-th read or write fails with a reset, in the manner of
// Beast's test stream; the operations before and after it pass through, so whatever the server
// writes after a failed write would reach the client.
class FailConn final : public kw::Conn {
public:
    // Takes over the real end of the pipe and forwards to it everything except the one operation
    // that is to fail.
    FailConn(kw::ConnPtr inner, std::shared_ptr<FailRecord> rec)
        : inner_(std::move(inner)), rec_(std::move(rec)) {}

    executor_type get_executor() noexcept override { return inner_->get_executor(); }
    void startRead(net::mutable_buffer buf, Handler h) override {
        // A failing read doesn't touch the pipe, so the bytes it would have taken stay there for a
        // later read.
        if (failNow(false))
            fail(std::move(h));
        else
            inner_->startRead(buf, std::move(h));
    }
    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        // Looked at before failNow sets the flag, so the failing write itself isn't counted, just
        // those after it.
        if (rec_->firedOnWrite)
            ++rec_->writesAfterFailedWrite;
        if (failNow(true))
            fail(std::move(h));
        else
            inner_->startWrite(bufs, std::move(h));
    }
    void setReadDeadline(Deadline when) override { inner_->setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { inner_->setWriteDeadline(when); }
    void closeWrite() override { inner_->closeWrite(); }
    void close() override {
        // Noted before forwarding. The test waits for this flag to know that the server has let go
        // of the connection, which the client's view alone doesn't prove.
        rec_->closed = true;
        inner_->close();
    }
    tcp::endpoint localEndpoint() const override { return inner_->localEndpoint(); }
    tcp::endpoint remoteEndpoint() const override { return inner_->remoteEndpoint(); }

private:
    bool failNow(bool write) {
        // The old count is compared and then raised: with failAt 2, operations 0 and 1 pass, the
        // third fails and later ones pass again. The count starts at 0, so -1 is not met.
        if (rec_->ops++ != rec_->failAt)
            return false;
        rec_->fired = true;
        rec_->firedOnWrite = write;
        return true;
    }
    void fail(Handler h) {
        // Posted and not called directly, so the handler doesn't run inside startRead or
        // startWrite. The error and a count of 0 bytes are bound to it as its arguments.
        net::post(get_executor(), net::append(std::move(h), error_code(net::error::connection_reset),
                                              std::size_t{0}));
    }

    kw::ConnPtr inner_;
    std::shared_ptr<FailRecord> rec_;
};

// Holds one server and what it reports. A test sets handler and config, calls startServer, and
// then drives clients inside run(); nothing moves before run() turns the io_context.
class HttpServer : public ::testing::Test {
protected:
    // Serves over in-memory pipes, or over TCP loopback when `tcp` is set.
    void startServer(bool tcp = false) {
        // Installed before serve starts, so that reports are collected for the checks and don't go
        // to standard error.
        config.logSink = [this](std::string_view m) { logged.emplace_back(m); };
        if (tcp) {
            tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
            // The port was chosen by the system, so the address has to be read before the acceptor
            // is moved into the listener.
            ep = acc.local_endpoint();
            listener = kw::makeTcpListener(std::move(acc));
        } else {
            auto pipes = std::make_unique<PipeListener>(ioc.get_executor());
            // `listener` takes the ownership; this plain pointer is kept for push() and is valid
            // as long as the listener lives. It also marks the in-memory mode for connect().
            this->pipes = pipes.get();
            listener = std::move(pipes);
        }
        net::co_spawn(ioc, serveAndRecord(), net::detached);
    }

    // A new client connection; the server's end goes through a FailConn when `failing` is set.
    net::awaitable<Client> connect() {
        // Without a pipe listener the server was started on TCP, so a real socket is connected to
        // the stored address.
        if (!pipes) {
            tcp::socket sock(ioc);
            auto [ec] = co_await sock.async_connect(ep, use_tuple);
            EXPECT_FALSE(ec) << ec.message();
            co_return Client(kw::makeTcpConn(std::move(sock)));
        }
        auto [server, client] = kw::makeMemoryPipe(ioc.get_executor());
        // Looked at for each new connection, so a test has to set `failing` before it connects.
        // The client's end stays unwrapped: just the server sees failures.
        if (failing)
            server = std::make_unique<FailConn>(std::move(server), failing);
        // The server's end goes to the accept loop, the other end to the test; both run on the
        // same executor.
        pipes->push(std::move(server));
        co_return Client(std::move(client));
    }

    net::awaitable<void> serveAndRecord() {
        // Has no value until serve returns, which lets a test tell "still accepting" from "ended
        // with an error".
        serveResult = co_await http::serve(*listener, handler, config);
    }

    // Runs a test body on the io_context until it ends (bounded).
    void run(net::awaitable<void> body, Clock::duration limit = 30s) {
        // Fails the test when the body doesn't end in time. The ASSERT leaves just this function,
        // so lines after run() in a test are still executed.
        ASSERT_TRUE(kwtest::runFor(ioc, std::move(body), limit));
    }

    void TearDown() override {
        // The null check covers a test that didn't start the server.
        if (listener)
            listener->close();
        // Gives serve and the connections a moment to notice the close and unwind while the
        // handler, config and log they refer to are still alive.
        ioc.run_for(20ms);
    }

    // First member, so destroyed last: the listener and the pipes below depend on its executor.
    net::io_context ioc;
    FnHandler handler;
    http::ServerConfig config;
    std::unique_ptr<kw::Listener> listener;
    PipeListener* pipes = nullptr;
    tcp::endpoint ep;
    std::shared_ptr<FailRecord> failing;
    std::vector<std::string> logged; // what the server reported
    std::optional<error_code> serveResult;
};

// ---- keep-alive and connection rules -----------------------------------------------------------

TEST_F(HttpServer, KeepAliveServesSeveralRequestsInTurn) {
    std::vector<std::string> seen;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        seen.push_back(r.method + " " + r.path + " " + r.host);
        // The number of requests so far marks each answer: the third request gets "n=3", so an
        // answer out of turn would show.
        std::string body = "n=" + std::to_string(seen.size());
        w.header().set(bhttp::field::content_length, std::to_string(body.size()));
        co_await writeText(w, body);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        for (int i = 1; i <= 3; ++i) {
            CO_ASSERT(co_await c.send("GET /r" + std::to_string(i) +
                                      " HTTP/1.1\r\nHost: a.example\r\n\r\n"));
            auto resp = co_await c.readResponse();
            CO_ASSERT(resp);
            EXPECT_EQ(resp->status, 200u);
            EXPECT_EQ(resp->body, "n=" + std::to_string(i));
        }
        // Two requests in one write: the second waits in the buffer and is served next.
        CO_ASSERT(co_await c.send("GET /p1 HTTP/1.1\r\nHost: b\r\n\r\n"
                                  "POST /p2 HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc"));
        // Both answers may arrive in one read; the client leaves the second in its input, and the
        // next readResponse starts from there.
        auto r4 = co_await c.readResponse();
        auto r5 = co_await c.readResponse();
        CO_ASSERT(r4 && r5);
        EXPECT_EQ(r4->body, "n=4");
        EXPECT_EQ(r5->body, "n=5");
    };
    run(body());
    // Checks order as well as content: the pipelined pair must be handled in the order sent, with
    // the second request's body not mistaken for part of another head.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /r1 a.example", "GET /r2 a.example",
                                              "GET /r3 a.example", "GET /p1 b", "POST /p2 b"}));
}

// A handler's state for a connection lives from the request that made it to the end of that
// connection: the next requests on it see the same object, another connection starts empty.
TEST_F(HttpServer, ConnectionStateKeptFromOneRequestToTheNext) {
    // Counts its living objects through a pointer to the test's own variable, since the count has
    // to be readable after the state is gone.
    struct Count final : http::ConnState {
        int* alive;
        int seen = 0;
        explicit Count(int* a) : alive(a) { ++*alive; }
        ~Count() override { --*alive; }
    };
    int alive = 0;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        EXPECT_NE(r.connState, nullptr);
        // connState points to an owning pointer kept with the connection. It is empty on the first
        // request, and what is stored there belongs to the connection from then on.
        if (!*r.connState)
            *r.connState = std::make_unique<Count>(&alive);
        // The downcast is sound because this handler is the one that stores the state, and it
        // stores nothing but a Count.
        auto& count = static_cast<Count&>(**r.connState);
        std::string body = "seen=" + std::to_string(++count.seen);
        w.header().set(bhttp::field::content_length, std::to_string(body.size()));
        co_await writeText(w, body);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client a = co_await connect();
        Client b = co_await connect();
        for (const char* want : {"seen=1", "seen=2"}) {
            CO_ASSERT(co_await a.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
            auto resp = co_await a.readResponse();
            CO_ASSERT(resp);
            EXPECT_EQ(resp->body, want);
        }
        CO_ASSERT(co_await b.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto other = co_await b.readResponse();
        CO_ASSERT(other);
        EXPECT_EQ(other->body, "seen=1");
        // Three requests on two connections have made two objects, so the state is neither rebuilt
        // for each request nor shared between connections.
        EXPECT_EQ(alive, 2);
        // Ending with "Connection: close": the state goes with the answer's connection.
        CO_ASSERT(co_await a.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        auto last = co_await a.readResponse();
        CO_ASSERT(last);
        EXPECT_EQ(last->body, "seen=3");
        EXPECT_TRUE(co_await a.waitClosed());
        // Just the state of the closed connection is gone. The server destroys it by the time the
        // client sees the end of data.
        EXPECT_EQ(alive, 1);
        // The client leaving between requests ends the other one's.
        b.conn().close();
        // The server notices the client's leaving a little later, so the count is waited for
        // rather than read at once.
        CO_ASSERT(co_await waitUntil([&] { return alive == 0; }, 2s));
    };
    run(body());
    EXPECT_EQ(alive, 0);
}

// Covers both outcomes of a callback watch: a request arriving meanwhile must not fire it or be
// lost, and a client that ends its data must fire it once. The same timer wakes the handler in
// both cases, from the test or from the callback.
TEST_F(HttpServer, WatchWithoutACoroutineTellsOfTheClientLeavingAndKeepsWhatCame) {
    // /hold answers once the test lets it go or the client leaves; the watch reports the latter.
    net::steady_timer release(ioc, Clock::time_point::max());
    int calls = 0;
    error_code why;
    bool started = false;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        if (r.target == "/hold") {
            // The callback records the reason and wakes the handler by cancelling the timer.
            // startWatch returns true when the watch is on, which the client side waits for.
            started = r.startWatch([&](error_code ec) {
                ++calls;
                why = ec;
                release.cancel();
            });
            EXPECT_FALSE(r.startWatch([](error_code) {})); // one watch at a time
            co_await release.async_wait(use_tuple);
            // Awaited before the handler goes on to write and return, so the watch is over and its
            // read no longer competes with the connection's own reading.
            co_await r.stopWatch();
        }
        std::string body = "done " + r.target;
        w.header().set(bhttp::field::content_length, std::to_string(body.size()));
        co_await writeText(w, body);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        // A request that comes while the watch is on waits for its turn, whole.
        Client a = co_await connect();
        CO_ASSERT(co_await a.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
        // The next request must be sent after the watch has started, otherwise it would wait in
        // the buffer and prove nothing about the watch.
        CO_ASSERT(co_await waitUntil([&] { return started; }, 2s));
        CO_ASSERT(co_await a.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Time for the second request to reach the server while the handler is still held.
        co_await sleepFor(50ms);
        // The test lets the handler go here, so the callback must not have run; `calls` is checked
        // to be 0 below.
        release.cancel();
        auto first = co_await a.readResponse();
        CO_ASSERT(first);
        EXPECT_EQ(first->body, "done /hold");
        auto second = co_await a.readResponse();
        CO_ASSERT(second);
        EXPECT_EQ(second->body, "done /next");
        EXPECT_EQ(calls, 0);

        // The client leaving while the answer waits: called once, with the end of its data.
        release.expires_at(Clock::time_point::max());
        // Reset so that the wait below sees the second watch start and not the flag left from the
        // first.
        started = false;
        Client b = co_await connect();
        CO_ASSERT(co_await b.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
        CO_ASSERT(co_await waitUntil([&] { return started; }, 2s));
        // Ends just the client's sending side: the server sees the end of data, which is what the
        // watch reports as eof.
        b.conn().closeWrite();
        CO_ASSERT(co_await waitUntil([&] { return calls == 1; }, 2s));
        EXPECT_EQ(why, net::error::eof);
        co_await b.waitClosed();
    };
    run(body());
    // Checked again after the loop has stopped, since a second call could have come after the wait
    // for the first.
    EXPECT_EQ(calls, 1);
}

// A request and what must become of its connection: the Connection field in the answer and whether
// another request is then served.
struct ConnCase {
    std::string name;
    std::string request;
    std::string wantConnection; // the answer's Connection header ("" when absent)
    bool staysOpen;
};

class ConnectionRules : public HttpServer, public ::testing::WithParamInterface<ConnCase> {};

TEST_P(ConnectionRules, AnswerAndConnection) {
    const auto& tc = GetParam();
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // Lets the handler itself ask for the close, so that the rule is tested from the server's
        // side as well as from the client's.
        if (r.path == "/close")
            w.header().set(bhttp::field::connection, "close");
        w.header().set(bhttp::field::content_length, "2");
        co_await writeText(w, "ok");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send(tc.request));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "ok");
        auto conn = resp->fields.find(bhttp::field::connection);
        // A missing field and an empty one are both compared as "", which suffices since the cases
        // expect either a token or nothing.
        EXPECT_EQ(conn == resp->fields.end() ? std::string() : std::string(conn->value()),
                  tc.wantConnection);
        // Staying open is proved by sending the same request again and reading a second answer; an
        // open socket alone would say little.
        if (tc.staysOpen) {
            CO_ASSERT(co_await c.send(tc.request));
            auto again = co_await c.readResponse();
            CO_ASSERT(again);
            EXPECT_EQ(again->body, "ok");
        } else {
            EXPECT_TRUE(co_await c.waitClosed());
        }
    };
    run(body());
}

INSTANTIATE_TEST_SUITE_P(
    Http, ConnectionRules,
    ::testing::Values(
        ConnCase{"http11_default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
        ConnCase{"http11_client_close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                 "close", false},
        ConnCase{"http11_handler_close", "GET /close HTTP/1.1\r\nHost: h\r\n\r\n", "close", false},
        ConnCase{"http10_default", "GET / HTTP/1.0\r\n\r\n", "", false},
        ConnCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                 "keep-alive", true}),
    [](const auto& p) { return p.param.name; });

// ---- what the handler sees ---------------------------------------------------------------------

struct FieldsCase {
    // One request as sent and the values the handler must find in it, in the order in which the
    // rows list them.
    std::string name;
    std::string request;
    std::string method;
    // False for a method Beast has no verb for; the method's text must be kept even then, as the
    // FROB row shows.
    bool knownVerb;
    std::string target;
    // The path is percent-decoded and the query isn't: "/a%20b/c%2Fd?x=1%202&y" gives the path "/a
    // b/c/d" and the query "x=1%202&y".
    std::string path;
    std::string query;
    std::string host;
    // Major and minor version as one number: 11 for HTTP/1.1 and 10 for HTTP/1.0.
    unsigned version;
};

class RequestFields : public HttpServer, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(RequestFields, AsReceived) {
    const auto& tc = GetParam();
    std::optional<http::Request> got;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // Copied out because the request belongs to the exchange and is checked after the server
        // has finished with it.
        got = r;
        // The copy must not keep pointing at the body of a request that has ended.
        got->body = nullptr;
        w.header().set(bhttp::field::content_length, "0");
        // Nothing is awaited here, and this statement is what makes the lambda a coroutine.
        co_return;
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send(tc.request));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->status, 200u);
    };
    run(body());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, tc.method);
    EXPECT_EQ(got->verb != bhttp::verb::unknown, tc.knownVerb);
    EXPECT_EQ(got->target, tc.target);
    EXPECT_EQ(got->path, tc.path);
    EXPECT_EQ(got->rawQuery, tc.query);
    EXPECT_EQ(got->host, tc.host);
    EXPECT_EQ(got->version, tc.version);
    // The in-memory pipe reports a loopback address for its other end, so the remote address can
    // be tested without a socket.
    EXPECT_EQ(got->remote.address(), net::ip::make_address("127.0.0.1"));
}

// The rows cover the forms a target can take. In absolute form the target's host replaces the Host
// field. For CONNECT the target itself is the host, path and query stay empty, and a differing
// Host field is ignored. Letter case is kept, and empty lines before the request line are skipped.
INSTANTIATE_TEST_SUITE_P(
    Http, RequestFields,
    ::testing::Values(
        FieldsCase{"origin_form", "GET /a%20b/c%2Fd?x=1%202&y HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n",
                   "GET", true, "/a%20b/c%2Fd?x=1%202&y", "/a b/c/d", "x=1%202&y",
                   "Example.COM:8080", 11},
        FieldsCase{"unknown_method_kept", "FROB /x HTTP/1.1\r\nHost: h\r\n\r\n", "FROB", false,
                   "/x", "/x", "", "h", 11},
        FieldsCase{"absolute_form_host_wins", "GET http://up.example:81/p?q HTTP/1.1\r\nHost: other\r\n\r\n",
                   "GET", true, "http://up.example:81/p?q", "/p", "q", "up.example:81", 11},
        FieldsCase{"connect_authority", "CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\n",
                   "CONNECT", true, "db:5432", "", "", "db:5432", 11},
        FieldsCase{"connect_host_header_ignored", "CONNECT DB:5432 HTTP/1.1\r\nHost: kw-agent.control\r\n\r\n",
                   "CONNECT", true, "DB:5432", "", "", "DB:5432", 11},
        FieldsCase{"connect_without_port", "CONNECT db HTTP/1.1\r\n\r\n", "CONNECT", true, "db",
                   "", "", "db", 11},
        FieldsCase{"http10_without_host", "GET /x HTTP/1.0\r\n\r\n", "GET", true, "/x", "/x", "",
                   "", 10},
        FieldsCase{"blank_lines_before_request", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
                   "GET", true, "/", "/", "", "h", 11}),
    [](const auto& p) { return p.param.name; });

TEST_F(HttpServer, HeadersKeptAsReceived) {
    http::Fields got;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // Copied for the same reason as elsewhere: the checks run after the request is gone.
        got = r.headers;
        co_await writeText(w, "");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET / HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nx-one: 2\r\n"
                                  "Cookie: a=1\r\n\r\n"));
        CO_ASSERT(co_await c.readResponse());
    };
    run(body());
    // Field names compare without regard to case, so "X-One" and "x-one" count as two fields of
    // one name; neither replaces the other.
    EXPECT_EQ(got.count("X-One"), 2u);
    EXPECT_EQ(got["Host"], "h");
    EXPECT_EQ(got["Cookie"], "a=1");
}

// ---- refused requests --------------------------------------------------------------------------

struct BadCase {
    // A request the server has to refuse itself, and the status it must answer with.
    std::string name;
    std::string request;
    unsigned status;
};

class BadRequests : public HttpServer, public ::testing::WithParamInterface<BadCase> {};

// A refusal has a fixed form: status, plain text naming it, "Connection: close", and then the end
// of the connection, as the server can't know where a next request would begin.
TEST_P(BadRequests, AnsweredAndClosedWithoutHandler) {
    const auto& tc = GetParam();
    // If a bad request got through, its body would be "handled" and the call count would rise, so
    // the mistake would show twice.
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        co_await writeText(w, "handled");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send(tc.request));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->status, tc.status);
        EXPECT_EQ(resp->fields[bhttp::field::connection], "close");
        EXPECT_EQ(resp->fields[bhttp::field::content_type], "text/plain; charset=utf-8");
        // The body repeats status and reason, for instance "400 Bad Request" for status 400.
        EXPECT_EQ(resp->body, std::to_string(tc.status) + " " + std::string(http::statusText(tc.status)));
        EXPECT_TRUE(co_await c.waitClosed());
    };
    run(body());
    EXPECT_EQ(handler.calls, 0);
}

// Groups of rows by status: 400 for what is malformed or leaves the body's length in doubt,
// including the same Content-Length given twice; 501 for transfer codings other than plain
// chunked; 505 for another major version; 431 for heads or single fields that are too large; 417
// for an expectation the server doesn't know.
INSTANTIATE_TEST_SUITE_P(
    Http, BadRequests,
    ::testing::Values(
        BadCase{"garbage", "garbage\r\n\r\n", 400},
        BadCase{"connect_letter_port", "CONNECT db:x HTTP/1.1\r\nHost: db:x\r\n\r\n", 400},
        BadCase{"connect_empty_port", "CONNECT db: HTTP/1.1\r\n\r\n", 400},
        BadCase{"connect_no_host", "CONNECT :5432 HTTP/1.1\r\n\r\n", 400},
        BadCase{"bad_escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        BadCase{"relative_target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        BadCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", 400},
        BadCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        BadCase{"bad_host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        BadCase{"bad_content_length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
        BadCase{"unknown_transfer_coding",
                "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        BadCase{"coding_before_chunked",
                "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        BadCase{"chunked_and_length",
                "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                "Content-Length: 3\r\n\r\n0\r\n\r\n", 400},
        BadCase{"two_different_lengths",
                "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        BadCase{"the_same_length_twice",
                "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        BadCase{"length_list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
        BadCase{"obsolete_line_folding", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", 400},
        BadCase{"folded_with_a_tab", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n", 400},
        BadCase{"bare_lf_line_ends", "GET / HTTP/1.1\nHost: h\n\n", 400},
        BadCase{"http2_version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        BadCase{"head_over_one_mebibyte",
                "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
        // Within the head's limit, but longer than Beast's field store holds (64 KiB).
        BadCase{"field_over_64_kib",
                "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        BadCase{"unknown_expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417}),
    [](const auto& p) { return p.param.name; });

// The parameter is the exact size of the head in bytes, chosen on both sides of the limit.
class HeadLimit : public HttpServer, public ::testing::WithParamInterface<std::size_t> {};

// The limit counts the whole head: request line, fields and the empty line.
TEST_P(HeadLimit, CountsTheWholeHead) {
    // A small limit lets the test hit the boundary to the byte.
    config.maxHeaderBytes = 300;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        co_await writeText(w, "");
    };
    startServer();
    const std::size_t size = GetParam();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        std::string prefix = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
        // The padding makes up the difference; the 4 stands for the final "\r\n\r\n". The prefix
        // is 32 bytes long, so a head of 300 bytes gets 300 - 32 - 4 = 264 letters.
        std::string head = prefix + std::string(size - prefix.size() - 4, 'p') + "\r\n\r\n";
        CO_ASSERT(head.size() == size);
        CO_ASSERT(co_await c.send(head));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        // The limit itself is still allowed: 300 bytes pass and 301 are refused.
        EXPECT_EQ(resp->status, size <= 300 ? 200u : 431u);
    };
    run(body());
}

// One below, exactly at and one above the limit catch an error of one byte; 2000 shows that a head
// far beyond it is refused in the same way.
INSTANTIATE_TEST_SUITE_P(Http, HeadLimit, ::testing::Values(299, 300, 301, 2000));

// Every field costs the parser a node of its own, so the number of fields is capped as well as
// the bytes: a head of tiny fields must not cost many times its size. Heads pipelined behind
// one another are counted one by one.
struct FieldCase {
    const char* name;
    std::size_t fields;   // fields in each head, Host included
    std::size_t requests; // heads sent in one write
    unsigned status;      // answer to the last head
};

// One fixture for single heads and for pipelined ones; the number of requests in the row makes the
// difference.
class FieldLimit : public HttpServer, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldLimit, CapsTheFieldsOfEachHead) {
    // Lowered so that the boundary rows stay small.
    config.maxHeaderFields = 50;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        co_await writeText(w, "ok");
    };
    startServer();
    const FieldCase fc = GetParam();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        // Starts at 1 because Host is the first field: for 50 fields the loop adds 49. Each is
        // just "a:" and a line end, 4 bytes, so the bytes stay few while the fields become many.
        for (std::size_t i = 1; i < fc.fields; ++i)
            head += "a:\r\n";
        head += "\r\n";
        std::string all;
        for (std::size_t i = 0; i < fc.requests; ++i)
            all += head;
        // Everything goes out in one write, so the server has the later heads in its buffer while
        // it parses the first.
        CO_ASSERT(co_await c.send(all));
        for (std::size_t i = 0; i < fc.requests; ++i) {
            auto resp = co_await c.readResponse();
            CO_ASSERT(resp);
            // The heads before the last must succeed; a counter carried over from one head to the
            // next would already fail the second one.
            if (i + 1 < fc.requests)
                CO_ASSERT(resp->status == 200u);
            else
                EXPECT_EQ(resp->status, fc.status);
        }
    };
    run(body());
}

// The row with 20000 fields is about 80 KB, below one mebibyte, so it is the number of fields that
// refuses it. The pipelined row sends 40 heads of 50 fields, 2000 in all, and each must pass.
INSTANTIATE_TEST_SUITE_P(
    Http, FieldLimit,
    ::testing::Values(FieldCase{"at_the_limit", 50, 1, 200}, FieldCase{"one_over", 51, 1, 431},
                      FieldCase{"far_over", 20000, 1, 431},
                      FieldCase{"pipelined_heads_counted_apart", 50, 40, 200}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- request bodies ----------------------------------------------------------------------------

// The client sends the next piece only after the handler has read everything sent so far, so
// the body reaches the handler while it is still being sent: the server never holds it whole.
TEST_F(HttpServer, ContentLengthBodyStreamsInSmallReads) {
    // 8 MiB in pieces of 64 KiB makes 128 rounds of sending and waiting.
    const std::size_t total = 8u << 20;
    const std::size_t piece = 64 * 1024;
    std::size_t received = 0;
    std::size_t largestRead = 0;
    std::uint64_t sum = 0;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // Much smaller than a piece, so one piece takes many reads and the largest read can be
        // checked against this size.
        std::array<char, 1000> buf;
        for (;;) {
            auto [ec, n] = co_await r.readBody(net::buffer(buf));
            // The cast keeps bytes above 127 from being added as negative numbers; the client side
            // sums in the same way.
            for (std::size_t i = 0; i < n; ++i)
                sum += static_cast<unsigned char>(buf[i]);
            received += n;
            largestRead = std::max(largestRead, n);
            // Bytes delivered with this last read have been counted already. The declared length
            // must end in a plain eof.
            if (ec) {
                EXPECT_EQ(ec, net::error::eof);
                break;
            }
        }
        co_await writeText(w, std::to_string(received));
    };
    startServer();
    std::uint64_t sentSum = 0;
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                  std::to_string(total) + "\r\n\r\n"));
        std::string chunk(piece, '\0');
        for (std::size_t sent = 0; sent < total; sent += piece) {
            for (std::size_t i = 0; i < piece; ++i) {
                // A pattern that repeats every 251 bytes doesn't fit evenly into a piece, so
                // neighbouring pieces differ and a piece delivered in place of another tends to
                // change the sum.
                chunk[i] = static_cast<char>((sent + i) % 251);
                sentSum += static_cast<unsigned char>(chunk[i]);
            }
            CO_ASSERT(co_await c.send(chunk));
            const std::size_t want = sent + piece;
            auto caughtUp = [&] { return received == want; };
            // This wait is the heart of the test: a server that collected the body before calling
            // the handler would not let `received` reach the first 65536, and the wait would fail.
            CO_ASSERT(co_await waitUntil(caughtUp));
        }
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, std::to_string(total));
    };
    run(body(), 60s);
    EXPECT_EQ(received, total);
    EXPECT_EQ(sum, sentSum);
    // A read must not report more than the buffer it was given.
    EXPECT_LE(largestRead, 1000u);
}

TEST_F(HttpServer, ChunkedBodyStreamsWithTrailers) {
    std::size_t received = 0;
    std::string data;
    http::Fields trailers;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        EXPECT_TRUE(r.chunked);
        // A chunked body has no length known in advance, so the handler must find the optional
        // empty.
        EXPECT_FALSE(r.contentLength);
        // A buffer size that doesn't divide the chunk makes reads end inside it and at odd places
        // near its end.
        std::array<char, 777> buf;
        for (;;) {
            auto [ec, n] = co_await r.readBody(net::buffer(buf));
            data.append(buf.data(), n);
            received += n;
            if (ec) {
                EXPECT_EQ(ec, net::error::eof);
                break;
            }
        }
        // Taken after eof, because the trailers come behind the last chunk and aren't known before
        // the body has been read to its end.
        trailers = r.trailers;
        co_await writeText(w, "done");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        // 100000 is 186a0 in hexadecimal, the size announced below. The extension behind it must
        // be skipped without becoming part of the data.
        const std::string first(100000, 'a');
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                  "\r\n186a0;ext=1\r\n" + first + "\r\n"));
        auto gotFirst = [&] { return received == first.size(); };
        // Once the first chunk has been read in full, the server must be waiting for the next
        // chunk line, which is then sent in two parts.
        CO_ASSERT(co_await waitUntil(gotFirst));
        // The next chunk line arrives split across writes.
        CO_ASSERT(co_await c.send("1"));
        co_await sleepFor(5ms);
        // Completes the line "1" and brings its one byte "b", then the chunk "xyz", the last chunk
        // and two trailer fields. The data must thus end in "bxyz".
        CO_ASSERT(co_await c.send("\r\nb\r\n3\r\nxyz\r\n0\r\nX-Sum: 42\r\nX-Other: t\r\n\r\n"));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "done");
    };
    run(body());
    EXPECT_EQ(data, std::string(100000, 'a') + "bxyz");
    EXPECT_EQ(trailers["X-Sum"], "42");
    EXPECT_EQ(trailers["X-Other"], "t");
    // The head's own fields must not turn up among the trailers.
    EXPECT_EQ(trailers.count(bhttp::field::host), 0u);
}

// A trailer field longer than Beast's field store holds (64 KiB) ends the body with an error;
// nothing is thrown at the handler.
TEST_F(HttpServer, OverlongTrailerFieldFailsTheBody) {
    // Optional, so that a handler that was not called can't be taken for a body that ended well.
    std::optional<error_code> bodyError;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // The error must come back as a result of the read. The handler is then still able to
        // answer, which the "done" below proves.
        auto [ec, data] = co_await readAll(r);
        bodyError = ec;
        co_await writeText(w, "done");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        const std::string request = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                                    "\r\n1\r\nx\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n";
        CO_ASSERT(co_await c.send(request));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "done");
    };
    run(body());
    // The very error Beast gives for too large a header, passed on unchanged.
    EXPECT_EQ(bodyError, error_code(bhttp::error::header_limit));
    // An exception that left the handler would have been reported here.
    EXPECT_TRUE(logged.empty());
}

TEST_F(HttpServer, RequestWithoutBodyReadsEndAtOnce) {
    std::vector<std::pair<error_code, std::size_t>> reads;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        std::array<char, 16> buf;
        // One read is enough: without a body it must end at once with eof and 0 bytes, and must
        // not wait for data that isn't coming.
        reads.push_back(co_await r.readBody(net::buffer(buf)));
        co_await writeText(w, "");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        // Two ways to have no body, no length at all and a length of 0. As they are pipelined, a
        // read that took bytes for the first would eat into the second request.
        CO_ASSERT(co_await c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"
                                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
        CO_ASSERT(co_await c.readResponse());
        CO_ASSERT(co_await c.readResponse());
    };
    run(body());
    // Both requests must have reached the handler, or the loop below would pass without testing
    // anything.
    ASSERT_EQ(reads.size(), 2u);
    for (auto [ec, n] : reads) {
        EXPECT_EQ(ec, net::error::eof);
        EXPECT_EQ(n, 0u);
    }
}

// A body the handler leaves unread is drained when small (the connection stays) and makes the
// server close the connection after the answer when large.
TEST_F(HttpServer, UnreadBodyDrainedOrConnectionClosed) {
    // Takes no notice of the request's body, so the server has to deal with it after the answer.
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        co_await writeText(w, "ignored");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" +
                                  std::string(1000, 'x')));
        auto small = co_await c.readResponse();
        CO_ASSERT(small);
        // No Connection field means that the server intends to go on; the next request on the same
        // connection proves that the 1000 bytes were drained and not parsed as a request.
        EXPECT_EQ(small->fields.count(bhttp::field::connection), 0u);
        // Above what the server is willing to drain, so here it must give up the connection.
        const std::size_t big = 400 * 1024;
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                  std::to_string(big) + "\r\n\r\n" + std::string(big, 'y')));
        auto large = co_await c.readResponse();
        CO_ASSERT(large);
        // The answer must still arrive whole even though the body behind the request was not
        // taken.
        EXPECT_EQ(large->body, "ignored");
        EXPECT_TRUE(co_await c.waitClosed());
    };
    run(body());
    // Leftover body bytes must not reach the handler as a third request.
    EXPECT_EQ(handler.calls, 2);
}

// ---- answers -----------------------------------------------------------------------------------

struct AnswerCase {
    // A request and the exact bytes of its answer. Rows with closedAfter are those whose answer
    // doesn't end cleanly on its own, so the connection must end with it.
    std::string name;
    std::string request;
    std::string want;  // the whole answer, Date removed
    bool closedAfter;  // the server ends the connection after the answer
};

class Answers : public HttpServer, public ::testing::WithParamInterface<AnswerCase> {};

// The handler picks its behaviour by path, so that one path can be asked for by GET, HEAD or
// HTTP/1.0 and the framing compared.
TEST_P(Answers, Framing) {
    const auto& tc = GetParam();
    // Write results are gathered here and judged after the run, as the right result depends on the
    // row.
    std::vector<error_code> writeErrors;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        const std::string& p = r.path;
        if (p == "/length") {
            w.header().set(bhttp::field::content_length, "5");
            writeErrors.push_back(co_await writeText(w, "hello"));
        } else if (p == "/chunked") {
            writeErrors.push_back(co_await writeText(w, "hello"));
            writeErrors.push_back(co_await writeText(w, " world"));
        } else if (p == "/status") {
            w.header().set(bhttp::field::content_type, "text/plain");
            w.writeHeader(404);
            w.writeHeader(500); // ignored: only the first call counts
            writeErrors.push_back(co_await writeText(w, "nope"));
        } else if (p == "/nocontent") {
            w.writeHeader(204);
            // A 204 has no body, so this write must be refused with body_not_allowed and leave
            // nothing on the wire.
            writeErrors.push_back(co_await writeText(w, "x"));
        } else if (p == "/notmodified") {
            w.header().set(bhttp::field::content_length, "10");
            w.writeHeader(304);
        } else if (p == "/trailers") {
            writeErrors.push_back(co_await writeText(w, "abc"));
            // Set after the body has been written, which is in time since trailers go out with the
            // last chunk.
            w.trailer().set("X-Sum", "42");
        } else if (p == "/short") {
            w.header().set(bhttp::field::content_length, "10");
            // 5 of the 10 announced bytes. The client would go on waiting for the rest, so the
            // server must close to show that the answer is over.
            writeErrors.push_back(co_await writeText(w, "hello"));
        } else if (p == "/over") {
            w.header().set(bhttp::field::content_length, "3");
            // 5 bytes against a length of 3: the write is refused whole and not cut to "hel". The
            // 3 bytes written next still fit, so the body is "abc".
            writeErrors.push_back(co_await writeText(w, "hello"));
            writeErrors.push_back(co_await writeText(w, "abc"));
        } else if (p == "/switch") {
            // After a 101 the connection would speak another protocol; as nobody takes it over,
            // the server can just close it.
            w.writeHeader(101); // and no take-over
        } else if (p == "/interim") {
            w.header().set(bhttp::field::link, "</s.css>; rel=preload");
            w.writeHeader(103);
            // Sends the 103 as a head of its own. The writer is then ready for the final head,
            // which the next write sends with status 200.
            writeErrors.push_back(co_await w.flush());
            // The fields are kept from the interim head to the final one, so Link has to be
            // removed to appear just once.
            w.header().erase(bhttp::field::link);
            writeErrors.push_back(co_await writeText(w, "ok"));
        }
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send(tc.request));
        if (tc.closedAfter) {
            // Waiting for the end gathers everything the server sent, so surplus bytes would show
            // in the comparison.
            EXPECT_TRUE(co_await c.waitClosed());
        } else {
            const auto end = Clock::now() + 5s;
            // The connection stays open here, so the loop goes by length: it reads until as many
            // bytes as expected have come, with the Date line left out, or 5 s are over.
            while (withoutDate(c.input).size() < tc.want.size() && Clock::now() < end) {
                if (!co_await c.readMore(end - Clock::now()))
                    break;
            }
            // Nothing more comes, and the connection stays for another request.
            co_await c.readMore(30ms);
            // The short read above has given the server time for a wrong close or surplus bytes;
            // neither may have come.
            EXPECT_FALSE(c.closed);
        }
        EXPECT_EQ(withoutDate(c.input), tc.want);
    };
    run(body());
    // Rows other than these two must have had no failed write. In the over_length row one write
    // fails and the other succeeds, hence the extra test of `ec`.
    for (auto ec : writeErrors) {
        if (tc.name == "no_content")
            EXPECT_EQ(ec, http::errc::body_not_allowed);
        else if (tc.name == "over_length" && ec)
            EXPECT_EQ(ec, http::errc::content_length_exceeded);
        else
            EXPECT_FALSE(ec) << ec.message();
    }
}

// Worth knowing when changing framing: a HEAD answer carries the length the GET body would have
// had, 5 + 6 = 11 for the two dropped writes, and HTTP/1.0 without a length gets the bare bytes
// and the close, with no chunk sizes.
INSTANTIATE_TEST_SUITE_P(
    Http, Answers,
    ::testing::Values(
        AnswerCase{"content_length", "GET /length HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
        AnswerCase{"chunked", "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                   false},
        AnswerCase{"nothing_written", "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        AnswerCase{"status_and_fields", "GET /status HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n",
                   false},
        AnswerCase{"no_content", "GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 204 No Content\r\n\r\n", false},
        AnswerCase{"not_modified", "GET /notmodified HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false},
        AnswerCase{"trailers", "GET /trailers HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\nX-Sum: 42\r\n\r\n",
                   false},
        AnswerCase{"head_with_length", "HEAD /length HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
        AnswerCase{"head_counts_dropped_bytes", "HEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false},
        AnswerCase{"over_length", "GET /over HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false},
        AnswerCase{"interim_then_final", "GET /interim HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                   false},
        AnswerCase{"short_of_length_closes", "GET /short HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true},
        AnswerCase{"http10_close_delimited", "GET /chunked HTTP/1.0\r\n\r\n",
                   "HTTP/1.0 200 OK\r\n\r\nhello world", true},
        AnswerCase{"switch_without_take_over_closes", "GET /switch HTTP/1.1\r\nHost: h\r\n\r\n",
                   "HTTP/1.1 101 Switching Protocols\r\n\r\n", true}),
    [](const auto& p) { return p.param.name; });

// Every write reaches the client at once: the handler waits for the client to have seen each
// piece before it writes the next.
TEST_F(HttpServer, WritesReachTheClientBeforeTheHandlerEnds) {
    // The two sides take turns through these flags: the client sets the first pair when it has
    // seen a piece, and the handler notes in the second pair whether that happened while it was
    // still running.
    bool sawHead = false;
    bool sawFirst = false;
    bool handlerSawHead = false;
    bool handlerSawFirst = false;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        w.header().set(bhttp::field::content_type, "text/event-stream");
        w.writeHeader(200);
        // Sends the head with no body behind it. The test of an error code for false means
        // success.
        EXPECT_FALSE(co_await w.flush());
        auto head = [&] { return sawHead; };
        // If the head were held back until the first write, the client could not set its flag, and
        // this wait would run out.
        handlerSawHead = co_await waitUntil(head);
        co_await writeText(w, "data: first\n\n");
        auto first = [&] { return sawFirst; };
        handlerSawFirst = co_await waitUntil(first);
        EXPECT_FALSE(co_await w.flush()); // nothing held back: cheap
        co_await writeText(w, "data: second\n\n");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
        CO_ASSERT(co_await c.readUntil("\r\n\r\n"));
        sawHead = true;
        // "data: first" and two line feeds are 13 bytes, d in hexadecimal. The marker covers the
        // whole chunk with its closing CRLF, so a chunk sent in part doesn't count.
        CO_ASSERT(co_await c.readUntil("d\r\ndata: first\n\n\r\n"));
        sawFirst = true;
        // The last chunk follows the second event, so the answer is complete once the handler has
        // returned.
        CO_ASSERT(co_await c.readUntil("data: second\n\n\r\n0\r\n\r\n"));
    };
    run(body());
    EXPECT_TRUE(handlerSawHead);
    EXPECT_TRUE(handlerSawFirst);
}

// A handler whose write is given up part-way (here: raced against a timer while the client
// reads nothing, as the proxy's copy is when the edge leaves) and that then returns: the server
// sends nothing more, no last chunk behind the cut chunk, and closes the connection.
TEST_F(HttpServer, AnswerCutByAFailedWriteIsNotCompleted) {
    // 32 MiB, meant to be more than the pipe takes without a reader, so that the write is still
    // under way when the timer ends. It lives outside the handler because the server may not have
    // let go of it when the handler returns.
    const std::string big(32 << 20, 'x');
    bool gaveUp = false;
    std::string raw;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        // When the timer wins, the write is cancelled with part of its chunk already sent. Index 1
        // is the timer.
        auto r = co_await (w.write(net::buffer(big)) || sleepFor(300ms));
        gaveUp = r.index() == 1;
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto given = [&] { return gaveUp; };
        // The client must not read before this, or the write could finish.
        CO_ASSERT(co_await waitUntil(given));
        co_await sleepFor(100ms); // the handler has returned
        // Now everything that was sent before the cut is read, up to the close.
        CO_ASSERT(co_await c.waitClosed(20s));
        raw = std::move(c.input);
    };
    run(body());
    ASSERT_TRUE(gaveUp) << "the write was not left unfinished";
    const auto headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string rest = raw.substr(headEnd + 4);
    // 2000000 is 32 MiB in hexadecimal: the chunk was announced in full before it was cut.
    EXPECT_TRUE(rest.starts_with("2000000\r\nxxx")) << rest.substr(0, 20);
    // Fewer bytes than the body proves that the write really stopped part-way; otherwise the next
    // check would test nothing.
    EXPECT_LT(rest.size(), big.size());
    // The size line takes 9 characters, so from 10 on just body letters may follow. A closing CRLF
    // or a last chunk would make the cut answer look complete to the client.
    EXPECT_EQ(rest.find_first_not_of('x', 10), std::string::npos)
        << "bytes after the cut chunk: " << rest.substr(rest.find_first_not_of('x', 10));
}

TEST_F(HttpServer, PlainErrorAnswer) {
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        // A length left over from an answer the handler had planned; plainError must replace it by
        // that of its own text.
        w.header().set(bhttp::field::content_length, "999");
        EXPECT_FALSE(co_await http::plainError(w, 421,
                                               "Keldarwick agent: this hostname is not shared."));
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET / HTTP/1.1\r\nHost: nope.example.org\r\n\r\n"));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        // The text has 46 characters and plainError adds a line feed, which gives the 47 of
        // Content-Length.
        EXPECT_EQ(withoutDate(resp->raw),
                  "HTTP/1.1 421 Misdirected Request\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Content-Length: 47\r\n\r\n"
                  "Keldarwick agent: this hostname is not shared.\n");
        // The Date line is taken out of the comparison above, so its presence is checked here:
        // once, not missing and not doubled.
        EXPECT_EQ(resp->fields.count(bhttp::field::date), 1u);
    };
    run(body());
}

// ---- Expect: 100-continue ----------------------------------------------------------------------

TEST_F(HttpServer, ContinueSentOnlyWhenTheHandlerReads) {
    // The test opens this gate once it has seen that no interim answer came by itself.
    bool mayRead = false;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        auto allowed = [&] { return mayRead; };
        co_await waitUntil(allowed);
        // The first read of the body is what makes the server send the 100.
        auto [ec, body] = co_await readAll(r);
        EXPECT_FALSE(ec);
        co_await writeText(w, "got " + body);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 5\r\n\r\n"));
        // The handler is running but hasn't read, so nothing may arrive. A false result after 100
        // ms is the good case.
        EXPECT_FALSE(co_await c.readUntil("100 Continue", 100ms));
        mayRead = true;
        CO_ASSERT(co_await c.readUntil("\r\n\r\n"));
        // Just the interim head: the final answer can't come before the body has been sent.
        EXPECT_EQ(c.input, "HTTP/1.1 100 Continue\r\n\r\n");
        // Cleared so that readResponse starts at the final answer and doesn't take the 100 for it.
        c.input.clear();
        CO_ASSERT(co_await c.send("hello"));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "got hello");
        // The connection goes on.
        CO_ASSERT(co_await c.send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"));
        // The second request has no Expect field, so its answer must come without another 100 in
        // front.
        auto again = co_await c.readResponse();
        CO_ASSERT(again);
        EXPECT_EQ(again->body, "got ok");
    };
    run(body());
}

TEST_F(HttpServer, ContinueNotSentWhenTheHandlerAnswersWithoutReading) {
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        // Answers without touching the body, so the client is never told to send it.
        co_await http::plainError(w, 403, "no");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 5\r\n\r\n"));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->status, 403u);
        // The client may still send the 5 bytes or may not, so the server can't tell what would
        // come next on this connection and has to end it.
        EXPECT_EQ(resp->fields[bhttp::field::connection], "close");
        EXPECT_TRUE(co_await c.waitClosed());
        // Checked in the answer's own bytes and, below, in what is left over: no 100 before the
        // final answer and nothing after it.
        EXPECT_EQ(resp->raw.find("100 Continue"), std::string::npos);
        EXPECT_EQ(c.input, "");
    };
    run(body());
}

// ---- time-outs ---------------------------------------------------------------------------------

TEST_F(HttpServer, ReadHeaderTimeoutClosesSilently) {
    config.readHeaderTimeout = 100ms;
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        // Three clients share the one limit: one sends nothing, one stops inside the head and one
        // keeps sending slowly.
        Client silent = co_await connect();
        Client partial = co_await connect();
        Client trickle = co_await connect();
        CO_ASSERT(co_await partial.send("GET / HTTP/1.1\r\nHost: h\r\n"));
        // A head that keeps coming slowly is still bounded by the one time limit.
        CO_ASSERT(co_await trickle.send("GET / HTTP/1.1\r\n"));
        // A line every 40 ms for up to 400 ms: if each arrival restarted the clock, the 100 ms
        // would not run out while the lines keep coming. The loop stops early once the server has
        // closed.
        for (int i = 0; i < 10 && !trickle.closed; ++i) {
            co_await trickle.send("X-Slow: " + std::to_string(i) + "\r\n");
            co_await trickle.readMore(40ms);
        }
        EXPECT_TRUE(co_await silent.waitClosed(2s));
        EXPECT_TRUE(co_await partial.waitClosed(2s));
        EXPECT_TRUE(co_await trickle.waitClosed(2s));
        // The close comes without a 408 or any other answer, on each of the three.
        EXPECT_EQ(silent.input + partial.input + trickle.input, "");
    };
    run(body());
    // None of the heads was complete, so the handler must not have been called.
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(HttpServer, IdleTimeoutClosesBetweenRequests) {
    config.idleTimeout = 100ms;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        co_await writeText(w, "ok");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        CO_ASSERT(co_await c.readResponse());
        // Taken when the client has the answer, which is slightly later than the server's own
        // start of the idle time.
        const auto start = Clock::now();
        EXPECT_TRUE(co_await c.waitClosed(2s));
        // 90 ms and not 100, because the server's clock started a little before the client's.
        EXPECT_GE(Clock::now() - start, 90ms);
        // An idle connection is closed without a word; an error answer here could be taken for the
        // reply to a request just being sent.
        EXPECT_EQ(c.input, "");
    };
    run(body());
}

// Neither time-out runs while a body is awaited or the handler works.
TEST_F(HttpServer, NoTimeoutWhileTheHandlerRunsOrTheBodyComes) {
    config.readHeaderTimeout = 100ms;
    config.idleTimeout = 100ms;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // Longer than both limits, while half of the body is still missing.
        co_await sleepFor(250ms);
        auto [ec, body] = co_await readAll(r);
        EXPECT_FALSE(ec);
        co_await writeText(w, body);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
        // The handler starts to read at about 250 ms, gets "ab" and then waits some 150 ms more
        // for the rest, which is also beyond the 100 ms.
        co_await sleepFor(400ms);
        CO_ASSERT(co_await c.send("cd"));
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "abcd");
        // Within the idle time the connection takes the next request.
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nz"));
        // A further request shows that the limits passed during the first exchange had no late
        // effect on the connection.
        auto again = co_await c.readResponse();
        CO_ASSERT(again);
        EXPECT_EQ(again->body, "z");
    };
    run(body());
}

// ---- take-over ---------------------------------------------------------------------------------

TEST_F(HttpServer, HijackHandsOverTheConnectionAndTheBytesBehindTheHead) {
    // Both limits are shorter than the 300 ms pause below: after the take-over the server must no
    // longer watch the clock on this connection.
    config.readHeaderTimeout = 100ms;
    config.idleTimeout = 100ms;
    std::string buffered;
    std::string rawReads;
    http::Request seen;
    error_code writeAfter;
    bool secondHijackFailed = false;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // Copied before the take-over, since the request is looked at after the connection has
        // ended.
        seen = r;
        auto h = w.hijack();
        if (!h) {
            ADD_FAILURE() << h.error().text();
            co_return;
        }
        // The connection can be given away once; a second try must fail and not hand out another
        // owner.
        secondHijackFailed = !w.hijack();
        // The writer has no connection any more, so the write must fail with `hijacked` and send
        // nothing. A stray "late" would show in the client's input.
        writeAfter = co_await writeText(w, "late");
        // From here on the handler owns the connection and has to end it; the server no longer
        // does.
        kw::ConnPtr conn = std::move(h->conn);
        buffered = h->buffered;
        // Static, so the text outlives each suspension of the write below.
        static constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
        auto [wec, wn] = co_await net::async_write(*conn, net::buffer(established), use_tuple);
        EXPECT_FALSE(wec);
        std::array<char, 256> buf;
        // Ends when the client closes its sending side; the bound guards against a read that
        // neither fails nor ends.
        for (int i = 0; i < 100; ++i) {
            auto [ec, n] = co_await conn->async_read_some(net::buffer(buf), use_tuple);
            if (ec)
                break;
            std::string in(buf.data(), n);
            rawReads += in;
            std::string out = "echo:" + in;
            co_await net::async_write(*conn, net::buffer(out), use_tuple);
        }
        conn->close();
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\nearly"));
        CO_ASSERT(co_await c.readUntil("established\r\n\r\n"));
        // Exactly the handler's own bytes: the server adds no head of its own, and "early" isn't
        // echoed, as the handler just stores it.
        EXPECT_EQ(c.input, "HTTP/1.1 200 Connection established\r\n\r\n");
        c.input.clear();
        co_await sleepFor(300ms); // longer than both time-outs of the server
        CO_ASSERT(co_await c.send("ping"));
        CO_ASSERT(co_await c.readUntil("echo:ping"));
        // Ends the handler's echo loop with eof; the handler then closes the connection, which the
        // client waits for.
        c.conn().closeWrite();
        EXPECT_TRUE(co_await c.waitClosed());
        EXPECT_EQ(c.input, "echo:ping");
    };
    run(body());
    // The request must still look like a normal CONNECT, with the authority of its target as host.
    EXPECT_EQ(seen.method, "CONNECT");
    EXPECT_EQ(seen.host, "db:5432");
    EXPECT_EQ(buffered, "early");
    EXPECT_EQ(rawReads, "ping"); // the early bytes came once, through `buffered` only
    EXPECT_TRUE(secondHijackFailed);
    EXPECT_EQ(writeAfter, http::errc::hijacked);
}

TEST_F(HttpServer, UpgradeAnswerFlushedThenHijacked) {
    // Holds the result of the take-over that is tried too early; it is compared after the run.
    error_code beforeFlush;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        w.header().set(bhttp::field::connection, "Upgrade");
        w.header().set(bhttp::field::upgrade, "websocket");
        w.writeHeader(101);
        // The head has been set but not sent. Giving the connection away now would lose it, so the
        // attempt is refused and the writer stays usable.
        auto early = w.hijack();
        beforeFlush = early ? error_code{} : early.error().code();
        EXPECT_FALSE(co_await w.flush());
        // After the flush the 101 is on the wire, so the same call succeeds and the handler may
        // write raw bytes behind it.
        auto h = w.hijack();
        if (!h) {
            ADD_FAILURE() << h.error().text();
            co_return;
        }
        // "frame" came in the same write as the head and must be handed over, or the first bytes
        // of the new protocol would be missing.
        std::string out = "raw:" + h->buffered;
        co_await net::async_write(*h->conn, net::buffer(out), use_tuple);
        h->conn->close();
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                                  "Upgrade: websocket\r\n\r\nframe"));
        EXPECT_TRUE(co_await c.waitClosed());
        // The whole exchange in order: the complete 101 head with no framing field added, and then
        // the handler's raw bytes.
        EXPECT_EQ(withoutDate(c.input), "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                        "Upgrade: websocket\r\n\r\nraw:frame");
    };
    run(body());
    EXPECT_EQ(beforeFlush, http::errc::head_not_flushed);
}

// ---- watching the client -----------------------------------------------------------------------

TEST_F(HttpServer, WaitClosedReportsTheClientLeaving) {
    // Has a value only after waitClosed has returned, which is what the client side waits for.
    std::optional<error_code> gone;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        // The body is read first, so the watch that follows looks past it at what the client does
        // next.
        auto [ec, body] = co_await readAll(r);
        EXPECT_FALSE(ec);
        gone = co_await r.waitClosed();
        // The client has gone, so the result of this write is of no interest; it must just not do
        // harm.
        co_await writeText(w, "too late");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
        // Time for the handler to read the body and start its watch before the client leaves.
        co_await sleepFor(20ms);
        c.conn().close();
        auto reported = [&] { return gone.has_value(); };
        EXPECT_TRUE(co_await waitUntil(reported));
    };
    run(body());
    ASSERT_TRUE(gone);
    // A client that closes in good order is reported as the end of data.
    EXPECT_EQ(*gone, net::error::eof);
}

// Raced against other work and cancelled, the watch leaves the connection usable and keeps the
// bytes of a request that arrived meanwhile.
TEST_F(HttpServer, WaitClosedCancelledKeepsPipelinedBytes) {
    std::vector<std::string> paths;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        paths.push_back(r.path);
        if (r.path == "/slow") {
            net::steady_timer work(co_await net::this_coro::executor, 150ms);
            // The client stays, so the timer has to win, and `||` then cancels the watch. Index 1
            // is the timer.
            auto which = co_await (r.waitClosed() || work.async_wait(use_tuple));
            EXPECT_EQ(which.index(), 1u);
        }
        co_await writeText(w, r.path);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Lets the handler enter its watch first, so that the next request arrives while the watch
        // is reading.
        co_await sleepFor(30ms);
        CO_ASSERT(co_await c.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto first = co_await c.readResponse();
        auto second = co_await c.readResponse();
        CO_ASSERT(first && second);
        EXPECT_EQ(first->body, "/slow");
        // The watch has taken bytes of this request off the connection; they must have been put
        // where the next head is read from.
        EXPECT_EQ(second->body, "/next");
    };
    run(body());
    EXPECT_EQ(paths, (std::vector<std::string>{"/slow", "/next"}));
}

// ---- failures of the handler and of the listener -----------------------------------------------

TEST_F(HttpServer, HandlerExceptionClosesOnlyItsConnection) {
    // One path throws before anything is written and the other answers normally, so the damage can
    // be seen to stay on one connection.
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        if (r.path == "/throw")
            throw std::runtime_error("boom");
        co_await writeText(w, "fine");
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client bad = co_await connect();
        CO_ASSERT(co_await bad.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_TRUE(co_await bad.waitClosed());
        // No answer at all: the exception ends in a plain close, not in a 500.
        EXPECT_EQ(bad.input, "");
        // A new connection after the failure shows that the accept loop and the server as a whole
        // go on.
        Client good = co_await connect();
        CO_ASSERT(co_await good.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto resp = co_await good.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "fine");
    };
    run(body());
    // Exactly one report for the one failure, with the client's address in front and the
    // exception's text at the end. The port differs from run to run and is left out.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("handler failed serving 127.0.0.1:")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(": boom")) << logged[0];
}

// The server's reports go, unless told otherwise, to standard error in a library's own form.
TEST(HttpServerLog, DefaultSinkWritesStandardError) {
    // Capturing must begin before the sink is called, as it catches just what is written from then
    // on.
    testing::internal::CaptureStderr();
    // A config nobody has changed carries the default sink, so it can be called directly without a
    // server.
    http::ServerConfig().logSink("handler failed serving 127.0.0.1:1: boom");
    const std::string err = testing::internal::GetCapturedStderr();
    // The form is date, time, "http:", the message as given and one line feed. The whole output
    // must match, so a second line would fail too.
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: handler failed serving 127\.0\.0\.1:1: boom\n)")))
        << err;
}


TEST_F(HttpServer, ServeReturnsTheAcceptErrorAndLeavesConnectionsRunning) {
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        co_await writeText(w, r.path);
    };
    startServer();
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        CO_ASSERT(co_await c.send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n"));
        // The connection must have been accepted and be in use before the listener closes; one
        // still queued would not be served.
        CO_ASSERT(co_await c.readResponse());
        listener->close();
        auto ended = [&] { return serveResult.has_value(); };
        CO_ASSERT(co_await waitUntil(ended));
        // The listener's own error, returned unchanged.
        EXPECT_EQ(*serveResult, net::error::operation_aborted);
        // serve did not wait for the connection, and the connection still works.
        CO_ASSERT(co_await c.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
        // The connection runs apart from serve, so it also uses the handler after serve has
        // returned. Whoever owns the handler must keep it alive until the connections have ended.
        auto resp = co_await c.readResponse();
        CO_ASSERT(resp);
        EXPECT_EQ(resp->body, "/after");
    };
    run(body());
}

// ---- failing connections -----------------------------------------------------------------------

// Over TCP a close with unread input resets the connection, and the reset throws away what
// the answer still has in the send buffer. Here the handler leaves a body too large to drain
// and answers more than the buffers hold while the client does not read yet: the server must
// close its sending side first and drop the rest of the body, so the answer arrives whole.
TEST_F(HttpServer, AnswerSurvivesUnreadInputOverTcp) {
    // More than the socket buffers are expected to hold, so part of it is still to be sent while
    // the client isn't reading. It lives outside the handler for the whole exchange.
    const std::string answer(8 << 20, 'a');
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        w.header().set(bhttp::field::content_length, std::to_string(answer.size()));
        co_await w.write(net::buffer(answer));
    };
    startServer(true);
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        // The handler reads none of these 300 KiB, so they are still waiting when the answer has
        // been written.
        const std::size_t size = 300 * 1024;
        CO_ASSERT(co_await c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                  std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')));
        // The client leaves the answer alone for a while, so the buffers fill up and the server is
        // caught in the middle of sending.
        co_await sleepFor(200ms);
        // 8 MiB take longer than the default 5 s to arrive in a thread-sanitizer build.
        auto resp = co_await c.readResponse(false, 60s);
        CO_ASSERT(resp);
        // The full size shows that no reset cut the answer off; the close that follows must come
        // as well.
        EXPECT_EQ(resp->body.size(), answer.size());
        EXPECT_TRUE(co_await c.waitClosed());
    };
    run(body());
}

// The bytes of one whole exchange; a row may hold several requests in one write.
struct FailCase {
    std::string name;
    std::string request; // sent at once, then the client ends its side
};

// One fixture runs many connections in turn against one server, each with its own record of what
// failed.
class FailMatrix : public HttpServer, public ::testing::WithParamInterface<FailCase> {};

// The exchange runs again and again with the server's n-th read or write failing, n = 0, 1, ...
// until it runs through without reaching n. Whatever fails, the server closes the connection,
// the handler ends and nothing escapes as an exception; after a failed write the server writes
// nothing more, so the client has a prefix of the whole exchange and no completed answer.
TEST_P(FailMatrix, ServerClosesAndAddsNothingAfterAFailedWrite) {
    const auto& tc = GetParam();
    // Handlers now running. It must be back at 0 after each run, which shows that a failed
    // connection leaves no handler hanging.
    int running = 0;
    handler.fn = [&](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
        ++running;
        // Lowers the count in a destructor, so that it happens on each way out: the normal end,
        // the early returns below and an exception.
        struct Ended {
            int& n;
            ~Ended() { --n; }
        } ended{running};
        std::string got;
        if (r.path != "/unread") {
            auto [ec, body] = co_await readAll(r);
            // The failure struck while the body was being read, so the handler gives up without an
            // answer.
            if (ec)
                co_return;
            got = body;
        }
        // The 2 counts the "<" and ">" around the body: "abc" gives "<abc>", 5 bytes. On other
        // paths no length is set and the framing is the server's choice.
        if (r.path == "/length")
            w.header().set(bhttp::field::content_length, std::to_string(got.size() + 2));
        // Set on each request so that a chunked answer has something behind its last chunk, which
        // adds to what a failure can cut off.
        w.trailer().set("X-End", "1");
        // Stops at the first failed write, as a well-behaved handler does; what the server itself
        // sends after that is what the test looks at.
        if (co_await writeText(w, "<" + got))
            co_return;
        co_await writeText(w, ">");
    };
    startServer();
    std::string got;
    auto body = [&]() -> net::awaitable<void> {
        Client c = co_await connect();
        // The result isn't checked, since the server may already have closed after an early
        // failure.
        co_await c.send(tc.request);
        // With no more requests to come, the server meets the end of data after the last one and
        // closes by itself, even when nothing fails.
        c.conn().closeWrite();
        EXPECT_TRUE(co_await c.waitClosed()) << "n = " << failing->failAt;
        // The client seeing the end isn't enough: the server must have closed its connection and
        // the handler must have returned before the next round reuses the variables.
        auto ended = [&] { return failing->closed && running == 0; };
        EXPECT_TRUE(co_await waitUntil(ended)) << "n = " << failing->failAt;
        got = withoutDate(c.input);
    };
    // The first run has no failure, as failAt is -1. Its bytes are the pattern for the runs that
    // follow.
    failing = std::make_shared<FailRecord>();
    run(body());
    const std::string whole = got;
    ASSERT_FALSE(whole.empty());
    bool ranThrough = false;
    // The number of operations isn't known, so n grows until a run ends without reaching it. If,
    // say, an exchange takes 6 operations, n from 0 to 5 fail and n = 6 runs through. The 200 is a
    // stop.
    for (int n = 0; n < 200 && !ranThrough; ++n) {
        // A fresh record for each run, so the counts start at 0 and a connection from an earlier
        // run can't write into this one.
        failing = std::make_shared<FailRecord>();
        failing->failAt = n;
        run(body());
        ranThrough = !failing->fired;
        if (ranThrough) {
            // The run that didn't fail must give the same bytes as the first, so the failures
            // before it have left nothing behind in the server.
            EXPECT_EQ(got, whole);
        }
        EXPECT_EQ(failing->writesAfterFailedWrite, 0) << "n = " << n;
        // Just failed writes are compared in this way. After a failed read the server may still
        // send something of its own, so the bytes need not be a prefix.
        if (failing->firedOnWrite) {
            EXPECT_TRUE(whole.starts_with(got)) << "n = " << n << ":\n" << got;
        }
    }
    // Without this, a loop that used up its 200 rounds would pass although the end of the exchange
    // was not reached.
    EXPECT_TRUE(ranThrough);
    // Failing connections are ordinary events: none of them may have come out of the handler as an
    // exception and been reported.
    EXPECT_EQ(logged, std::vector<std::string>{});
}

// The rows take different paths through the server, so that the failing operation falls in each
// kind of step: a kept connection, a chunked body with a trailer, the interim 100, a HEAD answer,
// draining an unread body, an answer ended by the close, and the server's own refusal.
INSTANTIATE_TEST_SUITE_P(
    Http, FailMatrix,
    ::testing::Values(
        FailCase{"keep_alive_pair", "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n"
                                    "POST /length HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"},
        FailCase{"chunked_body_and_answer",
                 "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
        FailCase{"continue", "PUT /length HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5\r\n\r\nhello"},
        FailCase{"head", "HEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n"},
        FailCase{"unread_body", "POST /unread HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
                                    std::string(5000, 'x')},
        FailCase{"http10_close_delimited", "GET /chunked HTTP/1.0\r\n\r\n"},
        FailCase{"refused", "garbage\r\n\r\n"}),
    [](const auto& p) { return p.param.name; });

} // namespace
