// The lab transport against a real TLS lab (nginx with HTTP/2 and HTTP/1.1) and a test CA given
// as the system roots through SSL_CERT_FILE. The gzip decoder and the request head are also
// tested on their own.
#include "net/dial.hpp"
#include "support/backend.hpp"
#include "support/coro.hpp"
#include "support/lab.hpp"
#include "support/scripted_lab.hpp"
#include "upstream/exchange.hpp"
#include "upstream/gzip.hpp"
#include "upstream/h1.hpp"
#include "upstream/transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
namespace up = kw::upstream;
using kw::error_code;
using kw::use_tuple;

// ---- gzip -------------------------------------------------------------------------------------

// A body served from memory in pieces of at most `piece` bytes.
class MemoryBody final : public up::ResponseBody {
public:
    // `piece` has to be at least 1. With 0, a read before the end would give zero bytes and no
    // error, `off_` would not move, and the reader would never get to the end.
    MemoryBody(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        // The end is reported by a read of its own, after the one that gave the last bytes. Empty
        // data ends on the first read, which is how the "empty_body" case reaches the decoder.
        if (off_ == data_.size())
            co_return std::pair{error_code(net::error::eof), std::size_t{0}};
        // The smallest of three limits decides. With 12 bytes of data, a piece of 5 and a buffer
        // of 64, the reads give 5, 5 and 2 bytes, and the fourth gives eof.
        const std::size_t n = std::min({buf.size(), piece_, data_.size() - off_});
        std::memcpy(buf.data(), data_.data() + off_, n);
        off_ += n;
        co_return std::pair{error_code{}, n};
    }
    const up::Fields& trailers() const override { return trailers_; }
    kw::Result<up::Upgraded> upgrade() override { return kw::Error("no"); }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t off_ = 0;
    up::Fields trailers_;
};

// Compresses `text` into one complete gzip member in a single call. Since a member stands by
// itself, the cases below can join two of them, cut one short or put other bytes behind it.
std::string gzipOf(const std::string& text) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib wrapping.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream, so it comes after deflateInit2. A buffer of at
    // least that size lets one deflate call with Z_FINISH write the whole member, so no loop is
    // needed.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts off the unused end of the buffer. Left in place, its zero bytes would follow the member
    // on the wire and the decoder would meet them as more input.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One run of the decoder: `wire` is fed to it in pieces of at most `piece` bytes. When `wantError`
// is set, `want` is not looked at.
struct GunzipCase {
    std::string name;
    std::string wire;
    std::size_t piece;
    std::string want;      // decoded text when no error is expected
    std::string wantError; // error text, or empty
};

class Gunzip : public ::testing::TestWithParam<GunzipCase> {};

// Reads the decoded body to its end or first error and compares the error text, then the decoded
// text. `err` stays empty after a proper eof, so an empty `wantError` means that the stream must
// end cleanly.
TEST_P(Gunzip, decodes) {
    const auto& c = GetParam();
    net::io_context ioc;
    std::string got;
    std::string err;
    // The task is a named local because a coroutine lambda reaches its captures through the
    // closure object. The closure has to live until runFor returns, which a temporary inside the
    // coroutine's first expression would not guarantee.
    auto task = [&]() -> net::awaitable<void> {
        // Declared before `body`, so it is destroyed after the decoder that was made from it.
        MemoryBody inner(c.wire, c.piece);
        auto body = up::gunzipBody(inner);
        std::vector<char> buf(7); // small reads cross every boundary
        // The count ends a decoder that gives zero bytes and no error for ever. MemoryBody never
        // waits for I/O, so such a loop might not return to the io_context, and runFor's time
        // limit would not get its turn.
        for (int i = 0; i < 1000000; ++i) {
            auto [ec, n] = co_await body->read(net::buffer(buf));
            // The bytes are taken before the error is looked at, so data that arrives together
            // with eof or an error is counted too.
            got.append(buf.data(), n);
            if (ec == net::error::eof)
                co_return;
            if (ec) {
                err = ec.message();
                co_return;
            }
        }
        err = "did not end";
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 10s));
    EXPECT_EQ(err, c.wantError);
    // After an expected error the text is not compared: a truncated stream may well have given
    // some good text before it broke off.
    if (c.wantError.empty()) {
        EXPECT_EQ(got, c.want);
    }
}

// The 2000 lines come to 28890 bytes: 10 of 12 bytes, 90 of 13, 900 of 14 and 1000 of 15. Read 7
// bytes at a time that takes at least 4128 reads, far below the loop's limit of a million.
const std::string text = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i)
        s += "gzip line " + std::to_string(i) + "\n";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Upstream,
    Gunzip,
    ::testing::Values(GunzipCase{"whole", gzipOf(text), 1 << 20, text, ""},
                      GunzipCase{"byte_by_byte", gzipOf("hello"), 1, "hello", ""},
                      GunzipCase{"two_members", gzipOf("one,") + gzipOf("two"), 5, "one,two", ""},
                      GunzipCase{"empty_body", "", 10, "", ""},
                      GunzipCase{"not_gzip", "plain text, not gzip at all", 100, "",
                                 "gzip: invalid header"},
                      GunzipCase{"truncated", gzipOf(text).substr(0, 200), 64, "",
                                 "gzip: unexpected end of data"},
                      GunzipCase{"trailing_garbage", gzipOf("x") + "garbage!!!!!", 64, "",
                                 "gzip: invalid header"},
                      GunzipCase{"corrupt_data",
                                 [] {
                                     // The damage covers bytes 20 to 59. The gzip header made by
                                     // gzipOf is 10 bytes long, so it still parses and the error
                                     // has to come from the compressed data, not from the header
                                     // check.
                                     std::string g = gzipOf(text);
                                     for (std::size_t i = 20; i < 60; ++i)
                                         g[i] = static_cast<char>(g[i] ^ 0x5a);
                                     return g;
                                 }(),
                                 64, "", "gzip: corrupt data"}),
    [](const auto& p) { return p.param.name; });

// ---- the HTTP/1.1 request head --------------------------------------------------------------

class NoBody final : public up::BodySource {
public:
    // Ends at once, because the test builds a request head and sends no body. The "put_length"
    // case still wants "Content-Length: 5": the length comes from the request's `contentLength`,
    // not from what the source would give.
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer) override {
        co_return std::pair{error_code(net::error::eof), std::size_t{0}};
    }
    const up::Fields& trailers() override { return t_; }

private:
    up::Fields t_;
};

// Compares the whole head as one string, so the order of the fields, the closing blank line and
// the absence of any further field, such as a User-Agent, are all checked at once.
TEST(RequestHead, framingHostAndNoAddedFields) {
    NoBody body;
    // `withBody` and `length` choose the framing. A body with a length gives Content-Length, a
    // body without one gives chunked, a POST without a body gives "Content-Length: 0", and a GET
    // without a body gives no framing field.
    struct Case {
        const char* name;
        std::string method;
        bool withBody;
        std::optional<std::uint64_t> length;
        bool gzip;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"get", "GET", false, std::nullopt, false,
         "GET /p?q=1 HTTP/1.1\r\nHost: app.example.com\r\nX-A: 1\r\n\r\n"},
        {"get_gzip", "GET", false, std::nullopt, true,
         "GET /p?q=1 HTTP/1.1\r\nHost: app.example.com\r\nX-A: 1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"post_empty", "POST", false, std::nullopt, false,
         "POST /p?q=1 HTTP/1.1\r\nHost: app.example.com\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
        {"put_length", "PUT", true, 5, false,
         "PUT /p?q=1 HTTP/1.1\r\nHost: app.example.com\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n"},
        {"put_chunked", "PUT", true, std::nullopt, false,
         "PUT /p?q=1 HTTP/1.1\r\nHost: app.example.com\r\nX-A: 1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : cases) {
        up::Request req;
        req.method = c.method;
        // The URL's host carries the port while `req.host` does not. The wanted Host line has no
        // port, so it has to come from `req.host`.
        req.url.host = "app.example.com:443";
        req.url.path = "/p";
        req.url.rawQuery = "q=1";
        req.host = "app.example.com";
        // An ordinary field of the caller's. It has to come through unchanged, after Host and
        // before whatever the transport adds.
        req.headers.insert("X-A", "1");
        // Framing fields of the copy are the transport's to write, never the caller's.
        req.headers.insert("Content-Length", "99");
        req.headers.insert("Transfer-Encoding", "gzip");
        // This value must not show up in the head: each case wants exactly one Host line, with the
        // name from `req.host`.
        req.headers.insert("Host", "other.example.com");
        if (c.withBody) {
            req.body = &body;
            req.contentLength = c.length;
        }
        up::ExchangeOptions opt;
        // The option adds "Accept-Encoding: gzip" behind the caller's fields, as the "get_gzip"
        // case shows. The other cases leave it off and must not have the field.
        opt.askGzip = c.gzip;
        EXPECT_EQ(up::h1RequestHead(req, opt), c.want) << c.name;
    }
}

// ---- against the lab -------------------------------------------------------------------------

// Streams `size` pattern bytes, `piece` at a time.
class PatternSource final : public up::BodySource {
public:
    // A source can be read once: `left_` counts down and nothing sets it back. Each request that
    // sends a pattern body therefore needs a new source.
    explicit PatternSource(std::uint64_t size) : left_(size) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        if (left_ == 0)
            co_return std::pair{error_code(net::error::eof), std::size_t{0}};
        // The minimum is taken in 64 bits and narrowed afterwards, so a large `left_` is not cut
        // before it is compared. With 1024 bytes left and a 64 KiB buffer, n is 1024 and the next
        // read gives eof.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
        // One generator serves all reads of this source, so the pieces continue a single pattern.
        // The tests compare the stored file with patternHash over the full size, however the
        // transport divided the reads.
        gen_.fill(static_cast<char*>(buf.data()), n);
        left_ -= n;
        co_return std::pair{error_code{}, n};
    }
    const up::Fields& trailers() override { return t_; }

private:
    std::uint64_t left_;
    kwtest::PatternBytes gen_;
    up::Fields t_;
};

// What Collect copied from a response, kept so that a test can check it after roundTrip has
// returned. `called` tells an exchange that never reached the receiver from one with an empty
// answer.
struct Answer {
    bool called = false;
    unsigned status = 0;
    std::string proto;
    up::Fields headers;
    bool uncompressed = false;
    std::string body; // the first `keep` bytes
    // Covers the whole body, including the part beyond `keep`, so a large download can be checked
    // without holding it in memory.
    kwtest::Fnv hash;
    // Stays empty when the body ended with eof. Any other error leaves its text here, and the
    // trailers are then not collected.
    std::string bodyError;
    up::Fields trailers;
};

class Collect final : public up::Receiver {
public:
    // Pass 0 for large bodies: nothing is stored then, but the hash and its byte count still cover
    // everything.
    explicit Collect(std::size_t keep = 1 << 20) : keep_(keep) {}
    Answer got;
    net::awaitable<void> receive(up::Response& r) override {
        got.called = true;
        got.status = r.status;
        got.proto = r.proto;
        got.headers = r.headers;
        got.uncompressed = r.uncompressed;
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await r.read(net::buffer(buf));
            got.hash.add(buf.data(), n);
            // The check keeps the unsigned subtraction from wrapping. With `keep_` 10 and 8 bytes
            // stored, a read of 5 adds 2 bytes, and later reads add none.
            if (got.body.size() < keep_)
                got.body.append(buf.data(), std::min(n, keep_ - got.body.size()));
            if (ec == net::error::eof)
                break;
            if (ec) {
                got.bodyError = ec.message();
                co_return;
            }
        }
        // Trailers follow the body on the wire, so they are read after eof has been seen.
        for (const auto& f : r.trailers())
            got.trailers.insert(f.name_string(), f.value());
    }

private:
    std::size_t keep_;
};

// `address` is a local of this coroutine, so it stays alive in the coroutine's frame while the
// dial is suspended.
net::awaitable<kw::Result<net::ip::tcp::socket>> dialPort(int port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    co_return co_await kw::dialTcp(address, kw::DialOptions{});
}

// The arguments are taken by value because the coroutine starts when it is awaited, which may be
// after the caller's own variables are gone. A delay of zero dials without starting a timer.
net::awaitable<kw::Result<net::ip::tcp::socket>> dialPortAfter(int port,
                                                               std::chrono::milliseconds delay) {
    if (delay.count() > 0)
        co_await kwtest::sleepFor(delay);
    co_return co_await dialPort(port);
}

// Lives for one test suite. Each fixture builds its `backend` from `*lab`, so the lab has to exist
// before the first fixture object is made; SetUpTestSuite runs early enough for that.
kwtest::Lab* lab = nullptr;

class TransportTest : public ::testing::Test {
protected:
    // Runs once for each suite derived from this fixture, so each suite gets a lab of its own. The
    // variable has to name that lab's CA before a test makes its transport, or the lab's
    // certificate would not be trusted.
    static void SetUpTestSuite() {
        lab = new kwtest::Lab();
        ::setenv("SSL_CERT_FILE", lab->caFile().c_str(), 1);
    }
    // The environment variable keeps its old value here. The next suite's setup overwrites it with
    // the path of its own lab's CA.
    static void TearDownTestSuite() {
        delete lab;
        lab = nullptr;
    }

    // A transport that connects every host to `port` of the lab.
    std::unique_ptr<up::Transport> transport(int port, up::Config cfg = up::Config{}) {
        // The lambda holds `this` to record addresses, so the transport must not outlive the
        // fixture; the tests keep it in a local variable. It hands back dialPort's awaitable,
        // which has its own copy of the port.
        cfg.dial = [port, this](std::string, std::string address) {
            // Recorded when the dial is asked for, whether or not it succeeds. The address is not
            // used for connecting, so a test sees which name the transport wanted although
            // everything goes to loopback.
            dialed.push_back(address);
            return dialPort(port);
        };
        return std::make_unique<up::Transport>(std::move(cfg));
    }

    // Builds a request without a body, leaving the method at its default. "/echo?a=1" becomes the
    // path "/echo" and the raw query "a=1". The URL's host with ":443" is also the key under which
    // the tests ask for pool counts.
    static up::Request get(const std::string& path, const std::string& host = "app.example.com") {
        up::Request req;
        req.url.host = host + ":443";
        req.host = host;
        const auto q = path.find('?');
        // Without a question mark `q` is npos, and substr(0, npos) then gives the whole path.
        req.url.path = path.substr(0, q);
        if (q != std::string::npos)
            req.url.rawQuery = path.substr(q + 1);
        return req;
    }

    // Declared before `backend`, which is built on it and so is destroyed first.
    net::io_context ioc;
    kwtest::Backend backend{ioc, *lab};
    std::vector<std::string> dialed;
};

struct Protocol {
    const char* name;
    bool h2;
};

class EachProtocol : public TransportTest, public ::testing::WithParamInterface<Protocol> {
protected:
    // The lab has one port for each protocol. The port alone decides which one a test runs over;
    // the requests are the same.
    int port() const { return GetParam().h2 ? lab->h2 : lab->h1; }
    std::string proto() const { return GetParam().h2 ? "HTTP/2.0" : "HTTP/1.1"; }
};

INSTANTIATE_TEST_SUITE_P(Upstream,
                         EachProtocol,
                         ::testing::Values(Protocol{"http2", true}, Protocol{"http1", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The second request starts after the first has been answered, so one connection is enough for
// HTTP/1.1 as well. The lab's echo tells which connection carried each request.
TEST_P(EachProtocol, reachesTheLabByItsPublicNameAndReusesTheConnection) {
    auto t = transport(port());
    Collect first, second;
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/echo?a=1");
        req.headers.insert("X-Keep", "kept");
        auto st = co_await t->roundTrip(req, first);
        // A value here means that the exchange went through, whatever the HTTP status was. The
        // status is checked after the run, where the ASSERT macros can be used.
        CO_ASSERT(st.has_value());
        auto again = get("/echo");
        st = co_await t->roundTrip(again, second);
        CO_ASSERT(st.has_value());
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    ASSERT_TRUE(first.got.called);
    EXPECT_EQ(first.got.status, 200u);
    EXPECT_EQ(first.got.proto, proto());
    auto f = kwtest::Lab::echoFields(first.got.body);
    EXPECT_EQ(f["proto"], proto());
    EXPECT_EQ(f["sni"], "app.example.com");
    EXPECT_EQ(f["host"], "app.example.com");
    EXPECT_EQ(f["uri"], "/echo?a=1");
    EXPECT_EQ(f["ua"], "");     // no User-Agent of the transport's own
    EXPECT_EQ(f["ae"], "gzip"); // transparent compression asked for
    EXPECT_EQ(f["keep"], "kept");
    // The second request went over the same connection.
    auto g = kwtest::Lab::echoFields(second.got.body);
    EXPECT_EQ(g["conn"], f["conn"]);
    EXPECT_EQ(t->stats().dials, 1u);
    EXPECT_EQ(dialed, std::vector<std::string>{"app.example.com:443"});
    // The counters differ by protocol. HTTP/2 keeps one connection and counts two streams on it,
    // while HTTP/1.1 puts the connection back among the idle ones and counts one reuse.
    if (GetParam().h2) {
        EXPECT_EQ(t->h2Count("app.example.com:443"), 1u);
        EXPECT_EQ(t->stats().h2Streams, 2u);
    } else {
        EXPECT_EQ(t->idleCount("app.example.com:443"), 1u);
        EXPECT_EQ(t->stats().reused, 1u);
    }
}

// Both names lead to the same lab port, so the transport could technically use one connection for
// both. It must not: the TLS server name was settled for the first name, and the second has to be
// sent as its own.
TEST_P(EachProtocol, poolsPerPublicName) {
    auto t = transport(port());
    Collect a, b;
    auto task = [&]() -> net::awaitable<void> {
        auto r1 = get("/echo", "app.example.com");
        CO_ASSERT((co_await t->roundTrip(r1, a)).has_value());
        auto r2 = get("/echo", "dev.example.com");
        CO_ASSERT((co_await t->roundTrip(r2, b)).has_value());
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(kwtest::Lab::echoFields(b.got.body)["sni"], "dev.example.com");
    EXPECT_NE(kwtest::Lab::echoFields(a.got.body)["conn"],
              kwtest::Lab::echoFields(b.got.body)["conn"]);
    EXPECT_EQ(t->stats().dials, 2u);
}

TEST_F(TransportTest, concurrentRequestsShareOneHttp2Connection) {
    auto t = transport(lab->h2);
    constexpr int n = 24;
    // Sized before the requests start and never resized: the coroutines hold references to its
    // elements, which a reallocation would leave dangling.
    std::vector<Collect> got(n);
    int finished = 0;
    auto one = [&](int i) -> net::awaitable<void> {
        auto req = get("/backend/wait?ms=100");
        auto st = co_await t->roundTrip(req, got[static_cast<std::size_t>(i)]);
        // A check that does not leave the coroutine, so `finished` is counted after a failure too
        // and the waiting loop below need not run to its limit.
        EXPECT_TRUE(st.has_value());
        ++finished;
    };
    auto task = [&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        for (int i = 0; i < n; ++i)
            net::co_spawn(ex, one(i), net::detached);
        // The task has to stay until the detached requests are done, since runFor stops the
        // io_context as soon as it ends. The loop gives them about 5 s: 500 rounds of 10 ms.
        for (int i = 0; i < 500 && finished < n; ++i)
            co_await kwtest::sleepFor(10ms);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(finished, n);
    // All 24 requests start before a connection exists, so a count of 1 also shows that the later
    // ones waited for the first dial instead of starting their own.
    EXPECT_EQ(t->stats().dials, 1u);
    for (auto& c : got)
        EXPECT_EQ(c.got.body, "ok");
}

TEST_F(TransportTest, keepsAtMostTheIdleLimitOfHttp1Connections) {
    up::Config cfg;
    cfg.maxIdlePerHost = 2;
    auto t = transport(lab->h1, cfg);
    constexpr int n = 5;
    std::vector<Collect> got(n);
    int finished = 0;
    auto one = [&](int i) -> net::awaitable<void> {
        // The 150 ms answer keeps all five requests in flight together. None finds an idle
        // connection, so each dials; of the five connections that come free, two are kept.
        auto req = get("/backend/wait?ms=150");
        EXPECT_TRUE((co_await t->roundTrip(req, got[static_cast<std::size_t>(i)])).has_value());
        ++finished;
    };
    auto task = [&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        for (int i = 0; i < n; ++i)
            net::co_spawn(ex, one(i), net::detached);
        for (int i = 0; i < 500 && finished < n; ++i)
            co_await kwtest::sleepFor(10ms);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(t->stats().dials, 5u);
    EXPECT_EQ(t->idleCount("app.example.com:443"), 2u);
}

// An HTTP/1.1 dial that takes its time: a request that finds no idle connection waits about as
// long as a dial took before, then dials; a connection that comes back meanwhile goes straight
// to it and stops its dial, and so does the request giving up.
class SlowSecondDial : public TransportTest {
protected:
    // Counts what happened to the dials. It is held by shared_ptr, and each dial coroutine has its
    // own reference, so a dial still suspended when the test moves on has a valid log to write to.
    struct DialLog {
        int started = 0;
        int finished = 0;
        int cancelled = 0;
    };

    static net::awaitable<kw::Result<net::ip::tcp::socket>>
    dialAfter(int port, std::chrono::milliseconds delay, std::shared_ptr<DialLog> log) {
        // The first dial goes through at once and each later one waits for `delay`. The count is
        // raised before any waiting, so a dial that gets cancelled is still seen as started.
        if (log->started++ > 0) {
            net::steady_timer t(co_await net::this_coro::executor, delay);
            auto [ec] = co_await t.async_wait(kw::use_tuple);
            // Cancelling the dial ends the timer wait with an error. The dial is then counted as
            // cancelled and makes no connection, so `finished` does not change.
            if (ec) {
                ++log->cancelled;
                co_return kw::Error("dial cancelled", ec);
            }
        }
        auto sock = co_await dialPort(port);
        ++log->finished;
        co_return sock;
    }

    std::unique_ptr<up::Transport> slowTransport(std::chrono::milliseconds delay) {
        up::Config cfg;
        cfg.dial = [this, delay](std::string, std::string) {
            return dialAfter(lab->h1, delay, log);
        };
        return std::make_unique<up::Transport>(std::move(cfg));
    }

    std::shared_ptr<DialLog> log = std::make_shared<DialLog>();
};

// The first request holds the connection for 200 ms. The second comes at 50 ms, finds nothing idle
// and starts a dial of 1500 ms. At about 200 ms the connection comes back, serves the second
// request, and the dial is stopped.
TEST_F(SlowSecondDial, aConnectionThatComesBackGoesToTheWaitingRequest) {
    auto t = slowTransport(1500ms);
    Collect first, second;
    bool secondDone = false;
    std::chrono::steady_clock::duration secondTook{};
    auto later = [&]() -> net::awaitable<void> {
        co_await kwtest::sleepFor(50ms);
        const auto start = std::chrono::steady_clock::now();
        auto req = get("/echo");
        EXPECT_TRUE((co_await t->roundTrip(req, second)).has_value());
        secondTook = std::chrono::steady_clock::now() - start;
        secondDone = true;
    };
    auto task = [&]() -> net::awaitable<void> {
        net::co_spawn(co_await net::this_coro::executor, later(), net::detached);
        auto req = get("/backend/wait?ms=200");
        CO_ASSERT((co_await t->roundTrip(req, first)).has_value());
        CO_ASSERT(co_await kwtest::waitUntil([&] { return secondDone; }));
        // The dial's own log has to show the cancellation. That the request was answered in time
        // would not prove that its dial had been stopped.
        CO_ASSERT(co_await kwtest::waitUntil([&] { return log->cancelled == 1; }, 2s));
        co_await kwtest::sleepFor(20ms);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(second.got.status, 200u);
    // The limit lies between the two outcomes: about 150 ms on the returned connection, or 1500 ms
    // and more on its own dial.
    EXPECT_LT(secondTook, 1000ms) << "the second request waited for its own dial";
    EXPECT_EQ(log->started, 2) << "the second request never dialled";
    EXPECT_EQ(t->stats().reused, 1u);
    // The log shows two dials started, while the transport's figure is 1: the cancelled dial is
    // not in it.
    EXPECT_EQ(t->stats().dials, 1u);
    EXPECT_EQ(t->idleCount("app.example.com:443"), 1u);
}

TEST_F(SlowSecondDial, aRequestThatGivesUpStopsItsDial) {
    auto t = slowTransport(10000ms);
    Collect first, second;
    // A value the pool cannot have here, so the check at the end fails if the task left before
    // reading the real count.
    std::size_t waitingIdle = 99;
    // The first connection is busy for 800 ms; the second request waits for its dial only 300 ms.
    auto busy = [&]() -> net::awaitable<void> {
        auto req = get("/backend/wait?ms=800");
        EXPECT_TRUE((co_await t->roundTrip(req, first)).has_value());
    };
    auto task = [&]() -> net::awaitable<void> {
        net::co_spawn(co_await net::this_coro::executor, busy(), net::detached);
        co_await kwtest::sleepFor(50ms);
        auto req = get("/echo");
        // The operator waits for whichever ends first and cancels the other. Index 1 means that
        // the sleep won, so the request was given up at about 350 ms, well before the first
        // connection is free at about 800 ms.
        auto r = co_await (t->roundTrip(req, second) || kwtest::sleepFor(300ms));
        CO_ASSERT(r.index() == 1);
        CO_ASSERT(co_await kwtest::waitUntil([&] { return log->cancelled == 1; }, 2s));
        // The busy connection comes back to the pool, not to the request that gave up.
        CO_ASSERT(co_await kwtest::waitUntil([&] { return first.got.called; }, 2s));
        // The receiver is called before the exchange is over. The pause lets the rest of the
        // answer be read and the connection go back to the pool before it is counted.
        co_await kwtest::sleepFor(50ms);
        waitingIdle = t->idleCount("app.example.com:443");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_FALSE(second.got.called);
    // The one finished dial is the first request's; the second request's dial must have been
    // stopped before it connected.
    EXPECT_EQ(log->finished, 1);
    EXPECT_EQ(waitingIdle, 1u);
}

// An HTTP/1.1 lab whose first dial takes 800 ms, so that the pool takes dials for slow and a
// request that finds no idle connection may wait (up to 10 s) for one to come back.
class FirstDialSlow : public TransportTest {
protected:
    using Clock = std::chrono::steady_clock;

    std::unique_ptr<up::Transport> slowFirstDial() {
        up::Config cfg;
        cfg.maxDialWait = 10s;
        // The lambda holds its own reference to the list and does not use `this`. Its entries let
        // a test measure when each dial began, in the order of the dials.
        cfg.dial = [starts = dialStarts](std::string, std::string) {
            // The entry is added before the size is looked at, so the first dial sees a size of 1
            // and takes 800 ms, and the later ones see 2 or more and are not delayed.
            starts->push_back(Clock::now());
            return dialPortAfter(lab->h1, starts->size() == 1 ? 800ms : 0ms);
        };
        return std::make_unique<up::Transport>(std::move(cfg));
    }

    std::shared_ptr<std::vector<Clock::time_point>> dialStarts =
        std::make_shared<std::vector<Clock::time_point>>();
};

// After a quiet spell the pool is empty and nothing is busy: no connection can come back, so a
// request dials at once, however long dials took before. One busy connection that may come back
// is still waited for.
TEST_F(FirstDialSlow, waitsForAConnectionToComeBackOnlyWhileOneIsBusy) {
    // The entries of `dialStarts` have fixed meanings here: 0 is the slow first dial, 1 the dial
    // after the quiet spell, 2 the busy request's dial. A fourth entry would mean that the last
    // request dialled instead of waiting.
    auto t = slowFirstDial();
    Collect first, afterQuiet, whileBusy, busyOne;
    Clock::duration quietDialAfter{}, busyDialAfter{};
    auto busy = [&]() -> net::awaitable<void> {
        auto r = get("/backend/wait?ms=300");
        EXPECT_TRUE((co_await t->roundTrip(r, busyOne)).has_value());
    };
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/echo");
        CO_ASSERT((co_await t->roundTrip(req, first)).has_value());
        // Leaves nothing idle and nothing busy, which is the state in which waiting for a
        // connection to return would be pointless.
        t->closeIdle();
        const auto quietStart = Clock::now();
        auto req2 = get("/echo");
        CO_ASSERT((co_await t->roundTrip(req2, afterQuiet)).has_value());
        CO_ASSERT(dialStarts->size() == 2u);
        quietDialAfter = dialStarts->at(1) - quietStart;
        t->closeIdle();
        // A connection busy for 300 ms comes back to the request that waits for it.
        net::co_spawn(co_await net::this_coro::executor, busy(), net::detached);
        CO_ASSERT(co_await kwtest::waitUntil([&] { return dialStarts->size() == 3u; }, 2s));
        // Dial 3 has begun but may not be connected yet. The pause lets the busy request get its
        // connection and send, so that the next request comes while it is in use.
        co_await kwtest::sleepFor(50ms);
        const auto busyStart = Clock::now();
        auto req3 = get("/echo");
        CO_ASSERT((co_await t->roundTrip(req3, whileBusy)).has_value());
        // Without a fourth dial there is nothing to measure, and the largest duration stands for
        // "never dialled", which passes the check below.
        busyDialAfter =
            dialStarts->size() > 3 ? dialStarts->at(3) - busyStart : Clock::duration::max();
        CO_ASSERT(co_await kwtest::waitUntil([&] { return busyOne.got.called; }, 2s));
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(afterQuiet.got.status, 200u);
    // The first dial taught the pool that a dial takes about 800 ms. A request that waited that
    // long before dialling would be well over 400 ms.
    EXPECT_LT(quietDialAfter, 400ms) << "the request waited before dialling with nothing busy";
    EXPECT_EQ(whileBusy.got.status, 200u);
    EXPECT_GT(busyDialAfter, 400ms)
        << "the request dialled while a busy connection could come back";
    // The count rules out a late fourth dial as well, which the time check alone would let pass.
    EXPECT_EQ(t->stats().dials, 3u);
}

// A connection that came back and was handed to a waiting request is busy until that request
// has used it: a request that comes in before the other has resumed waits for it too, rather
// than dialling (under a steady load most connections are in that state for a moment).
TEST_F(FirstDialSlow, aConnectionHandedToAWaitingRequestCountsAsBusy) {
    // The first request gets its connection at about 800 ms and holds it until about 1200 ms. The
    // second comes at 1000 ms and waits. The third starts as soon as the first returns, when the
    // connection is no longer idle but already promised.
    auto t = slowFirstDial();
    Collect first, second, third;
    bool secondDone = false;
    auto later = [&]() -> net::awaitable<void> {
        co_await kwtest::sleepFor(1000ms); // the first request has its connection by then
        auto req = get("/echo");
        EXPECT_TRUE((co_await t->roundTrip(req, second)).has_value());
        secondDone = true;
    };
    auto task = [&]() -> net::awaitable<void> {
        net::co_spawn(co_await net::this_coro::executor, later(), net::detached);
        auto req = get("/backend/wait?ms=400");
        CO_ASSERT((co_await t->roundTrip(req, first)).has_value());
        // The connection has just been handed to the second request, which has not run yet.
        auto req3 = get("/echo");
        CO_ASSERT((co_await t->roundTrip(req3, third)).has_value());
        CO_ASSERT(co_await kwtest::waitUntil([&] { return secondDone; }, 5s));
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(second.got.status, 200u);
    EXPECT_EQ(third.got.status, 200u);
    EXPECT_EQ(dialStarts->size(), 1u) << "a request dialled while the connection was handed over";
    // The second and third requests both used the first request's connection, one after the other,
    // so there are two reuses and one dial.
    EXPECT_EQ(t->stats().reused, 2u);
}

TEST_P(EachProtocol, closesIdleConnectionsAfterTheIdleTimeout) {
    up::Config cfg;
    cfg.idleTimeout = 150ms;
    auto t = transport(port(), cfg);
    Collect a;
    std::size_t before = 0, after = 0;
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/echo");
        CO_ASSERT((co_await t->roundTrip(req, a)).has_value());
        // The two counts are added so that one test serves both protocols: the connection shows up
        // in the idle count over HTTP/1.1 and in the other over HTTP/2.
        before = t->idleCount("app.example.com:443") + t->h2Count("app.example.com:443");
        // 400 ms is well past the 150 ms timeout, so a timer that fires somewhat late does not
        // fail the test.
        co_await kwtest::sleepFor(400ms);
        after = t->idleCount("app.example.com:443") + t->h2Count("app.example.com:443");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(after, 0u);
}

// The cases set out when the transport may ask for gzip itself and decode the answer: a GET with
// neither Accept-Encoding nor Range. If the viewer sent its own Accept-Encoding, the answer is
// handed on as the lab encoded it.
struct GzipCase {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool wantUncompressed;
    std::string wantEncoding; // Content-Encoding handed on
};

class GzipTransparency : public TransportTest,
                         public ::testing::WithParamInterface<std::tuple<Protocol, GzipCase>> {};

TEST_P(GzipTransparency, decodesOnlyWhatItAskedFor) {
    const auto& [p, c] = GetParam();
    auto t = transport(p.h2 ? lab->h2 : lab->h1);
    Collect got;
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/files/small.txt");
        req.method = c.method;
        for (const auto& [k, v] : c.headers)
            req.headers.insert(k, v);
        CO_ASSERT((co_await t->roundTrip(req, got)).has_value());
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(got.got.uncompressed, c.wantUncompressed);
    auto ce = got.got.headers.find("Content-Encoding");
    // A missing field and an empty `wantEncoding` compare equal, so the cases that want no
    // encoding need no check of their own.
    EXPECT_EQ(ce == got.got.headers.end() ? "" : std::string(ce->value()), c.wantEncoding);
    if (c.wantUncompressed) {
        EXPECT_EQ(got.got.body, lab->smallText);
        // The field would give the compressed length, which does not fit the decoded body, so it
        // must be gone after decoding.
        EXPECT_EQ(got.got.headers.count("Content-Length"), 0u);
        // The lab's trailer comes through the decoder.
        auto tr = got.got.trailers.find("X-Check");
        ASSERT_NE(tr, got.got.trailers.end());
        EXPECT_EQ(tr->value(), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Upstream,
    GzipTransparency,
    ::testing::Combine(
        ::testing::Values(Protocol{"http2", true}, Protocol{"http1", false}),
        ::testing::Values(
            GzipCase{"no_accept_encoding", "GET", {}, true, ""},
            GzipCase{"viewer_accepts_gzip", "GET", {{"Accept-Encoding", "gzip"}}, false, "gzip"},
            GzipCase{"viewer_wants_identity", "GET", {{"Accept-Encoding", "identity"}}, false, ""},
            GzipCase{"range", "GET", {{"Range", "bytes=0-9"}}, false, ""},
            GzipCase{"head", "HEAD", {}, false, ""})),
    [](const auto& p) {
        // Joins both names, as in "http2_range", so that each of the ten combinations has a name
        // of its own, which gtest requires.
        return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

TEST_P(EachProtocol, streamsALargeDownload) {
    lab->makeBigFile();
    auto t = transport(port());
    // Keeps no bytes of the body; the download is judged by its byte count and hash.
    Collect got(0);
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/files/big.bin");
        CO_ASSERT((co_await t->roundTrip(req, got)).has_value());
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 60s));
    // Checked first, so that a download that broke off shows its reason rather than just a hash
    // that does not match.
    EXPECT_EQ(got.got.bodyError, "");
    const auto want = kwtest::patternHash(kwtest::Lab::bigSize);
    EXPECT_EQ(got.got.hash.bytes, want.bytes);
    EXPECT_EQ(got.got.hash.h, want.h);
}

TEST_P(EachProtocol, streamsALargeUploadWithAndWithoutLength) {
    auto t = transport(port());
    constexpr std::uint64_t size = 24ull << 20;
    for (const bool withLength : {true, false}) {
        // Each round writes to a file of its own, so the second cannot pass on what the first one
        // stored. The protocol's name is part of it because both protocols upload to the same lab.
        const std::string name = std::string(GetParam().name) + (withLength ? "-len" : "-chunked");
        // A fresh source for each round, since the one before has been read to its end.
        PatternSource src(size);
        Collect got;
        auto task = [&]() -> net::awaitable<void> {
            auto req = get("/upload/" + name + ".bin");
            req.method = "PUT";
            req.body = &src;
            if (withLength)
                req.contentLength = size;
            CO_ASSERT((co_await t->roundTrip(req, got)).has_value());
        };
        ASSERT_TRUE(kwtest::runFor(ioc, task, 60s)) << name;
        EXPECT_EQ(got.got.status, 201u) << name << " " << got.got.body;
        // The hash is taken from the file the lab stored, which covers the whole way there. A 201
        // alone would not show that the 24 MiB arrived unchanged.
        const kwtest::Fnv h = kwtest::fileHash(lab->uploadPath(name + ".bin"));
        const auto want = kwtest::patternHash(size);
        EXPECT_EQ(h.bytes, want.bytes) << name;
        EXPECT_EQ(h.h, want.h) << name;
    }
}

// An exchange that fails: the caller gets the reason and the receiver is never called.
struct FailCase {
    const char* name;
    // A pointer to member, because the cases are made before any lab exists. The test applies it
    // to the running lab and so gets that lab's port.
    int kwtest::Lab::*port; // where every host is dialed (unused with dialError)
    const char* path;
    const char* host;
    std::chrono::milliseconds headerTimeout; // zero: the default
    bool noRoots;   // system roots without the test CA: the lab chains to nothing trusted
    bool dialError; // the dial fails as a refused allow-list entry does
    const char* want;
};

class FailedExchange : public TransportTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedExchange, reportsWhyAndHandsNoAnswerOver) {
    const auto& c = GetParam();
    const std::string noRoots = lab->dir + "/no-roots.pem";
    if (c.noRoots) {
        kwtest::writeText(noRoots, "");
        ::setenv("SSL_CERT_FILE", noRoots.c_str(), 1);
    }
    up::Config cfg;
    if (c.headerTimeout.count() > 0)
        cfg.responseHeaderTimeout = c.headerTimeout;
    std::unique_ptr<up::Transport> t;
    if (c.dialError) {
        // This transport is built directly, not through the fixture's `transport`, which would
        // replace this dial function with its own.
        cfg.dial = [](std::string,
                      std::string address) -> net::awaitable<kw::Result<net::ip::tcp::socket>> {
            co_return kw::Error("address " + address + ": host not in allow-list");
        };
        t = std::make_unique<up::Transport>(std::move(cfg));
    } else {
        t = transport(lab->*c.port, cfg);
    }
    Collect got;
    std::string err;
    auto task = [&]() -> net::awaitable<void> {
        auto req = get(c.path, c.host);
        auto st = co_await t->roundTrip(req, got);
        CO_ASSERT(!st.has_value());
        // Set when the exchange fails, as it must. The full text is compared, so a reason that was
        // reworded or wrapped on its way to the caller fails the test.
        err = st.error().text();
    };
    // The result is kept and checked after the variable has been set back. An ASSERT at this point
    // could leave the test with the empty roots still in place, and the later tests of the suite
    // would then trust no lab.
    const bool ran = kwtest::runFor(ioc, task, 20s);
    ::setenv("SSL_CERT_FILE", lab->caFile().c_str(), 1);
    ASSERT_TRUE(ran);
    EXPECT_EQ(err, c.want);
    EXPECT_FALSE(got.got.called);
}

INSTANTIATE_TEST_SUITE_P(
    Upstream,
    FailedExchange,
    ::testing::Values(
        FailCase{"noAnswerHeadInTimeOverHttp2", &kwtest::Lab::h2, "/backend/hang",
                 "app.example.com", 300ms, false, false, "timeout awaiting response headers"},
        FailCase{"noAnswerHeadInTimeOverHttp1", &kwtest::Lab::h1, "/backend/hang",
                 "app.example.com", 300ms, false, false, "timeout awaiting response headers"},
        FailCase{"certificateNotForThePublicName", &kwtest::Lab::bad, "/", "app.example.com", 0ms,
                 false, false, "tls: certificate verify failed: hostname mismatch"},
        FailCase{"labOutsideTheSystemRoots", &kwtest::Lab::h2, "/echo", "app.example.com", 0ms,
                 true, false,
                 "tls: certificate verify failed: unable to get local issuer certificate"},
        FailCase{"dialErrorPassedOnUnchanged", nullptr, "/echo", "dev.example.com", 0ms, false,
                 true, "address dev.example.com:443: host not in allow-list"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_P(EachProtocol, cancellingTheCallerAbandonsTheExchange) {
    auto t = transport(port());
    Collect got;
    int servedAfter = 0;
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/backend/hang");
        // The lab never answers this path, so the sleep wins and the operator cancels roundTrip
        // while it is waiting for the answer's head.
        auto r = co_await (t->roundTrip(req, got) || kwtest::sleepFor(200ms));
        CO_ASSERT(r.index() == 1);
        // The transport still works afterwards.
        Collect next;
        auto again = get("/echo");
        CO_ASSERT((co_await t->roundTrip(again, next)).has_value());
        // `next` is a local of the coroutine and is gone after the run, so the status is copied to
        // the test's own variable.
        servedAfter = next.got.status;
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_FALSE(got.got.called);
    EXPECT_EQ(servedAfter, 200);
}

TEST_P(EachProtocol, receiverThatStopsEarlyLeavesTheTransportUsable) {
    lab->makeBigFile();
    auto t = transport(port());
    // Reads one piece of a large answer and returns.
    class FirstPiece final : public up::Receiver {
    public:
        // Set from the single read. That it is above 0 shows that the receiver stopped in the
        // middle of the body and not before it.
        std::size_t got = 0;
        net::awaitable<void> receive(up::Response& r) override {
            std::vector<char> buf(16 * 1024);
            auto [ec, n] = co_await r.read(net::buffer(buf));
            (void)ec;
            got = n;
        }
    } first;
    Collect next;
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/files/big.bin");
        // The exchange counts as a success although most of the body was never read: stopping
        // early is the receiver's choice and not an error.
        CO_ASSERT((co_await t->roundTrip(req, first)).has_value());
        auto again = get("/echo");
        CO_ASSERT((co_await t->roundTrip(again, next)).has_value());
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_GT(first.got, 0u);
    EXPECT_EQ(next.got.status, 200u);
    // HTTP/2 resets the stream and keeps the connection; HTTP/1.1 must drop it.
    EXPECT_EQ(t->stats().dials, GetParam().h2 ? 1u : 2u);
}

// ---- viewers that do not read (HTTP/2) ------------------------------------------------------

// Takes the answer's head and reads nothing until `release` is cancelled: a viewer that has
// stopped reading.
class Holder final : public up::Receiver {
public:
    // All holders share one timer and one counter through references, so the test can release them
    // together and see how many heads have arrived. Both must outlive the holders.
    Holder(net::steady_timer& release, int& heads) : release_(release), heads_(heads) {}
    net::awaitable<void> receive(up::Response& r) override {
        if (r.status == 200)
            ++heads_;
        // The timer is set to the far end of the clock, so in practice the wait ends by cancel(),
        // which wakes every waiter. The holder then returns with the body unread.
        co_await release_.async_wait(use_tuple);
    }

private:
    net::steady_timer& release_;
    int& heads_;
};

// The resident set of this process, in bytes (0 when unknown).
std::size_t residentBytes() {
    // Looks for a line such as "VmRSS:    1234 kB". The number starts after the 6 characters of
    // the label, stoull skips the blanks and stops before the unit, and 1234 becomes 1263616
    // bytes.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    return 0;
}

// A TCP relay in front of a TLS 1.2 lab port that holds back the lab's first application data
// record, and all that follows it, for `delay`: the handshake completes at once, while the lab's
// first HTTP/2 frames, its SETTINGS among them, come late, as from a lab far away.
class LateSettingsRelay {
public:
    // Binds to port 0, so the system picks a free port, which is then read back into `port` for
    // the transport to dial.
    LateSettingsRelay(net::io_context& ioc, int target, std::chrono::milliseconds delay)
        : acc_(ioc, {net::ip::make_address("127.0.0.1"), 0}), target_(target), delay_(delay) {
        port = acc_.local_endpoint().port();
        net::co_spawn(ioc, accept(), net::detached);
    }
    // Stops the listening. Connections already relayed do not depend on this object: their
    // coroutines are static and share a Pair.
    ~LateSettingsRelay() { acc_.close(); }
    int port = 0;

private:
    struct Pair {
        explicit Pair(net::ip::tcp::socket c) : client(std::move(c)), lab(client.get_executor()) {}
        net::ip::tcp::socket client;
        net::ip::tcp::socket lab;
        // Both directions call this when they end, so it may run twice on the same pair; errors
        // from closing a closed socket are dropped.
        void close() {
            error_code ignored;
            client.close(ignored);
            lab.close(ignored);
        }
    };

    net::awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acc_.async_accept(use_tuple);
            if (ec)
                co_return;
            auto p = std::make_shared<Pair>(std::move(sock));
            auto [cec] = co_await p->lab.async_connect(
                {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target_)},
                use_tuple);
            // If the lab cannot be reached, this client is closed and the relay goes on accepting
            // others.
            if (cec) {
                p->close();
                continue;
            }
            auto ex = acc_.get_executor();
            // Each direction runs in its own coroutine and keeps the pair alive. What the client
            // sends is passed on without delay; the lab's side goes through toClient.
            net::co_spawn(ex, copy(p, &Pair::client, &Pair::lab), net::detached);
            net::co_spawn(ex, toClient(p, delay_), net::detached);
        }
    }

    // Passes bytes one way until a read or write fails. The member pointers choose the direction,
    // so toClient can use the same loop for the lab's side once its delay is over.
    static net::awaitable<void> copy(std::shared_ptr<Pair> p,
                                     net::ip::tcp::socket Pair::*from,
                                     net::ip::tcp::socket Pair::*to) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await ((*p).*from).async_read_some(net::buffer(buf), use_tuple);
            if (ec)
                break;
            auto [wec, w] =
                co_await net::async_write((*p).*to, net::buffer(buf.data(), n), use_tuple);
            (void)w;
            if (wec)
                break;
        }
        // Closes both sockets, which also ends the other direction's pending read. One side
        // finishing therefore ends the whole connection.
        p->close();
    }

    // Walks the lab's TLS records up to the first application data record (type 23).
    static net::awaitable<void> toClient(std::shared_ptr<Pair> p, std::chrono::milliseconds delay) {
        std::vector<char> buf(64 * 1024);
        // Kept across reads together with `header`, since a record or its 5-byte header can be
        // divided between two pieces from the socket.
        std::size_t inRecord = 0; // body bytes of the current record still to pass
        std::string header;       // the next record's header, as far as it came
        for (;;) {
            auto [ec, n] = co_await p->lab.async_read_some(net::buffer(buf), use_tuple);
            if (ec)
                break;
            std::size_t split = n; // where the held-back part of this piece starts
            for (std::size_t i = 0; i < n && split == n;) {
                if (inRecord > 0) {
                    // Skips as much of the record's body as this piece holds. With 100 bytes still
                    // to pass and 60 in the piece, 40 remain for the next read.
                    const std::size_t k = std::min(inRecord, n - i);
                    inRecord -= k;
                    i += k;
                    continue;
                }
                // An empty `header` means that this byte is the first of a record, which is its
                // type. The cut falls before it, so no part of the held record goes out early.
                if (header.empty() && buf[i] == 23)
                    split = i;
                header.push_back(buf[i++]);
                if (header.size() == 5) {
                    // The last two header bytes are the body's length, high byte first: 0x01 and
                    // 0x2C give 300. The casts keep a byte of 0x80 or more from becoming negative
                    // where char is signed.
                    inRecord = (static_cast<unsigned char>(header[3]) << 8) |
                               static_cast<unsigned char>(header[4]);
                    header.clear();
                }
            }
            // Sends what comes before the cut at once, which is the whole piece while no
            // application data has been seen.
            auto [wec, w] =
                co_await net::async_write(p->client, net::buffer(buf.data(), split), use_tuple);
            (void)w;
            if (wec)
                break;
            // After the delay the held part goes out first and copy passes on the rest, so the
            // order of the bytes is kept. Whatever the lab sent meanwhile has waited unread in the
            // socket.
            if (split < n) {
                net::steady_timer t(p->client.get_executor(), delay);
                co_await t.async_wait(use_tuple);
                auto [lec, l] = co_await net::async_write(
                    p->client, net::buffer(buf.data() + split, n - split), use_tuple);
                (void)l;
                if (!lec)
                    co_await copy(p, &Pair::lab, &Pair::client);
                break;
            }
        }
        p->close();
    }

    net::ip::tcp::acceptor acc_;
    int target_;
    std::chrono::milliseconds delay_;
};

// With 4 streams to a connection, 6 held downloads and the extra request make 7 streams, which fit
// on two connections. Without that limit, 20 held ones and the extra request share one.
struct HeldCase {
    const char* name;
    bool fewStreams;   // the lab allows 4 streams per connection
    bool lateSettings; // through a LateSettingsRelay
    int held;          // downloads started at once and never read
    std::uint64_t wantDials;
};

class SlowViewers : public TransportTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(SlowViewers, holdOnlyTheirOwnStreams) {
    const auto& c = GetParam();
    // Held files are larger than a stream's window, so the lab cannot finish sending one while
    // nobody reads. The other file, 102400 bytes, is meant to come through whole.
    constexpr std::uint64_t heldSize = 8ull << 20;
    constexpr std::uint64_t nextSize = 100ull << 10;
    lab->makePatternFile("held.bin", heldSize);
    lab->makePatternFile("next.bin", nextSize);
    const up::Config cfg;
    // Taken from the same configuration that the transport gets, so the expected amounts follow if
    // the default window changes.
    const std::size_t window = cfg.h2StreamWindow;
    const std::size_t want = static_cast<std::size_t>(c.held) * window;
    const int labPort = c.fewStreams ? lab->h2few : lab->h2;
    // Declared before the transport and so destroyed after it.
    std::unique_ptr<LateSettingsRelay> relay;
    if (c.lateSettings)
        relay = std::make_unique<LateSettingsRelay>(ioc, labPort, 300ms);
    auto t = transport(relay ? relay->port : labPort, cfg);
    const std::string key = "app.example.com:443";
    net::steady_timer release(ioc, net::steady_timer::time_point::max());
    int heads = 0, ended = 0;
    // The holders are copies that all refer to the same timer and counter. The vector is not
    // changed afterwards, as the running coroutines refer to its elements.
    std::vector<Holder> holders(static_cast<std::size_t>(c.held), Holder(release, heads));
    std::size_t rssBefore = 0, rssHeld = 0, held = 0, left = 0;
    bool answered = false;
    Collect next(0);
    auto hold = [&](Holder& h) -> net::awaitable<void> {
        auto req = get("/files/held.bin");
        auto st = co_await t->roundTrip(req, h);
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
        ++ended;
    };
    auto task = [&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        rssBefore = residentBytes();
        for (auto& h : holders)
            net::co_spawn(ex, hold(h), net::detached);
        // Every viewer gets its head, and the lab fills the windows of their streams.
        for (int i = 0; i < 1000 && (heads < c.held || t->h2Buffered(key) < want); ++i)
            co_await kwtest::sleepFor(10ms);
        // Measured while no holder has been released. The loop above also ends after about 10 s,
        // and a shortfall then shows in the checks on `heads` and `held`.
        held = t->h2Buffered(key);
        rssHeld = residentBytes();
        // Another viewer of the same lab is answered at once, whole.
        auto req = get("/files/next.bin");
        // If the held streams used up something the whole connection shares, this request would
        // hang; the 10 s sleep turns that into a failed check.
        auto r = co_await (t->roundTrip(req, next) || kwtest::sleepFor(10s));
        // The index is tested first, since std::get<0> throws when the sleep was the one that
        // finished.
        answered = r.index() == 0 && std::get<0>(r).has_value();
        release.cancel();
        for (int i = 0; i < 1000 && ended < c.held; ++i)
            co_await kwtest::sleepFor(10ms);
        // Read once the holders have ended. Bytes buffered for streams that were given up must
        // have been released, so 0 is expected.
        left = t->h2Buffered(key);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 60s));
    // The memory figures are printed for information and not checked. The min keeps the unsigned
    // difference at 0 if the resident set shrank.
    std::printf("%d held streams: %zu bytes buffered (%zu per stream, window %zu); "
                "resident set grew by %zu bytes (%zu per stream)\n",
                c.held, held, held / static_cast<std::size_t>(c.held), window,
                rssHeld - std::min(rssHeld, rssBefore),
                (rssHeld - std::min(rssHeld, rssBefore)) / static_cast<std::size_t>(c.held));
    EXPECT_EQ(heads, c.held);
    EXPECT_TRUE(answered);
    EXPECT_EQ(next.got.status, 200u);
    EXPECT_EQ(next.got.hash.bytes, nextSize);
    EXPECT_EQ(next.got.hash.h, kwtest::patternHash(nextSize).h);
    // Each held stream keeps at most its window (plus the partly filled blocks at both ends).
    EXPECT_GE(held, want);
    // Allows 32 KiB for each stream above its window; for 20 streams that is 655360 bytes in all.
    EXPECT_LE(held, want + static_cast<std::size_t>(c.held) * 32 * 1024);
    EXPECT_EQ(ended, c.held);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(t->stats().dials, c.wantDials);
}

INSTANTIATE_TEST_SUITE_P(Upstream,
                         SlowViewers,
                         ::testing::Values(
                             // More than fill the connection's window (16 windows of 1 MiB).
                             HeldCase{"twenty_on_one_connection", false, false, 20, 1},
                             // More than the lab takes on one connection, all at once, before
                             // its limit is known.
                             HeldCase{"beyond_the_labs_stream_limit", true, true, 6, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// Six uploads at once against a limit of 4 streams need two connections. The relay holds the lab's
// SETTINGS back for 300 ms, so the transport has to decide before it knows the limit.
TEST_F(TransportTest, requestsBeyondTheLabsStreamLimitGoOnAnotherConnection) {
    // Uploads cannot be sent again once their body has been read, so a stream the lab refuses
    // for being over its limit would be lost: none may be opened beyond it, even before the
    // lab has said what its limit is.
    LateSettingsRelay relay(ioc, lab->h2few, 300ms);
    auto t = transport(relay.port);
    constexpr int n = 6;
    constexpr std::uint64_t size = 1024;
    // Holds pointers because the vector grows while requests are being started: moving its
    // elements does not move the sources that the requests point to.
    std::vector<std::unique_ptr<PatternSource>> bodies;
    std::vector<Collect> got(n);
    std::vector<std::string> errors(n);
    int finished = 0;
    auto one = [&](int i) -> net::awaitable<void> {
        auto req = get("/upload/limit-" + std::to_string(i) + ".bin");
        req.method = "PUT";
        req.body = bodies[static_cast<std::size_t>(i)].get();
        req.contentLength = size;
        auto st = co_await t->roundTrip(req, got[static_cast<std::size_t>(i)]);
        // The error is stored and checked after the run, with the number of its request, and the
        // request still counts as finished.
        if (!st)
            errors[static_cast<std::size_t>(i)] = st.error().text();
        ++finished;
    };
    auto task = [&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        for (int i = 0; i < n; ++i) {
            bodies.push_back(std::make_unique<PatternSource>(size));
            net::co_spawn(ex, one(i), net::detached);
        }
        for (int i = 0; i < 1000 && finished < n; ++i)
            co_await kwtest::sleepFor(10ms);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 30s));
    EXPECT_EQ(finished, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(errors[static_cast<std::size_t>(i)], "") << i;
        EXPECT_EQ(got[static_cast<std::size_t>(i)].got.status, 201u) << i;
    }
    // One dial would mean that streams beyond the limit went on the first connection; more than
    // two would mean that its free places were not used.
    EXPECT_EQ(t->stats().dials, 2u);
}

// ---- against a scripted lab ------------------------------------------------------------------

const std::string switchNow = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\n\r\n";

// A request body in two pieces: the second goes out only once `release` is set (then a little
// later, so that whatever the lab sent meanwhile has been read), as a slow viewer sends it.
class TwoPieces final : public up::BodySource {
public:
    // Keeps a reference to the flag, which the lab's script sets while the test runs, so the flag
    // has to outlive the body.
    TwoPieces(std::string first, std::string second, const std::atomic<bool>& release)
        : pieces_{std::move(first), std::move(second)}, release_(release) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        if (next_ == 1) {
            // Waits at most about 10 s, so a lab that never sets the flag slows the test but does
            // not hang it.
            for (int i = 0; i < 1000 && !release_; ++i)
                co_await kwtest::sleepFor(10ms);
            co_await kwtest::sleepFor(200ms);
        }
        if (next_ >= 2 || (next_ == 1 && pieces_[1].empty()))
            co_return std::pair{error_code(net::error::eof), std::size_t{0}};
        // A piece is handed over in one read, and `next_` then moves on, so the buffer has to hold
        // the piece whole. The pieces used here have at most 10 bytes.
        const std::string& p = pieces_[next_++];
        const std::size_t n = std::min(p.size(), buf.size());
        std::memcpy(buf.data(), p.data(), n);
        co_return std::pair{error_code{}, n};
    }
    const up::Fields& trailers() override { return t_; }

private:
    std::string pieces_[2];
    const std::atomic<bool>& release_;
    std::size_t next_ = 0;
    up::Fields t_;
};

// Takes the connection over after a 101, as the proxy does, then says "ping" and reads the
// answer on it.
class TakeOver final : public up::Receiver {
public:
    bool called = false;
    unsigned status = 0;
    bool took = false;
    std::string echoed;
    net::awaitable<void> receive(up::Response& r) override {
        called = true;
        status = r.status;
        if (r.status != 101)
            co_return;
        // Asked for after a 101 and nothing else. If it gives an error, `took` stays false and the
        // test reports it.
        auto u = r.upgrade();
        if (!u)
            co_return;
        took = true;
        auto [wec, wn] = co_await net::async_write(*u->conn, net::buffer("ping", 4), use_tuple);
        (void)wn;
        if (wec)
            co_return;
        // Bytes of the new protocol may have arrived together with the answer's head and been read
        // with it. They come before anything still in the socket, so the echo starts with them.
        echoed = u->buffered;
        char buf[64];
        for (int i = 0; i < 100 && echoed.size() < 4; ++i) {
            auto [ec, n] = co_await u->conn->async_read_some(net::buffer(buf), use_tuple);
            echoed.append(buf, n);
            if (ec)
                break;
        }
        // Closing ends the lab's script, which is reading to the end of the connection.
        u->conn->close();
    }
};

// `first` and `second` together are the announced body. In "body_still_coming" the lab answers
// when 5 of the 10 bytes have been sent, so the request is not whole and the switch has to be
// refused.
struct SwitchCase {
    const char* name;
    bool askUpgrade;   // the request carries Connection: Upgrade and Upgrade: websocket
    std::string first; // request body pieces ("" and "": no body)
    std::string second;
    bool labReadsBody;   // the lab reads the whole body before its 101
    std::string wantErr; // empty: the connection is taken over
};

class SwitchingProtocols : public TransportTest,
                           public ::testing::WithParamInterface<SwitchCase> {};

// A 101 hands the connection over only when the request asked for an upgrade and was sent
// whole; otherwise the exchange fails (the proxy answers 502) and the lab's connection is
// closed, without the receiver ever seeing the 101.
TEST_P(SwitchingProtocols, handsTheConnectionOverOnlyForAWholeUpgradeRequest) {
    const auto& c = GetParam();
    // The lab's script writes these flags while the test's own thread reads them, hence the
    // atomics.
    std::atomic<bool> answered{false};
    std::atomic<bool> labSawEnd{false};
    std::mutex mu;
    std::string labGot; // what the lab read behind the request head
    kwtest::ScriptedLab scripted(*lab, [&](kwtest::LabConn& conn, int) {
        if (conn.readHead().empty())
            return;
        // With `labReadsBody` the script waits for all of the body before it answers; otherwise
        // the 101 goes out right after the head.
        const std::size_t bodySize = c.first.size() + c.second.size();
        if (c.labReadsBody && !conn.readAtLeast(bodySize))
            return;
        conn.write(c.askUpgrade ? switchNow : "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        // Set after the 101 has been written. This is what lets TwoPieces send its second piece,
        // so that piece is sure to come after the answer.
        answered = true;
        // The new protocol: "ping" gets "pong" (behind whatever body bytes were read).
        if (conn.readAtLeast(bodySize + 4, 3s) && conn.buffered.ends_with("ping"))
            conn.write("pong");
        labSawEnd = conn.readToEnd(5s);
        std::lock_guard lock(mu);
        labGot = conn.buffered;
    });
    up::Config cfg;
    // Refers to `scripted`, which is declared before the transport and therefore outlives it.
    cfg.dial = [&scripted](std::string, std::string) { return dialPort(scripted.port); };
    up::Transport t(std::move(cfg));
    TwoPieces body(c.first, c.second, answered);
    TakeOver rcv;
    // Differs from the empty text of a success, so a task that never got to the end of roundTrip
    // cannot pass for one.
    std::string err = "<none>";
    auto task = [&]() -> net::awaitable<void> {
        auto req = get("/ws", "up.example.com");
        if (c.askUpgrade) {
            req.headers.set("Connection", "Upgrade");
            req.headers.set("Upgrade", "websocket");
        }
        if (!c.first.empty()) {
            req.body = &body;
            // Announces both pieces, so the transport knows after the first that more of the body
            // is due.
            req.contentLength = c.first.size() + c.second.size();
        }
        auto st = co_await t.roundTrip(req, rcv);
        err = st ? "" : st.error().text();
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(err, c.wantErr);
    if (c.wantErr.empty()) {
        EXPECT_EQ(rcv.status, 101u);
        EXPECT_TRUE(rcv.took);
        EXPECT_EQ(rcv.echoed, "pong");
    } else {
        EXPECT_FALSE(rcv.called) << "the receiver saw the 101";
        // The lab's connection is closed: it is not handed over and never reused.
        for (int i = 0; i < 500 && !labSawEnd; ++i)
            std::this_thread::sleep_for(10ms);
        // The loop above sleeps on the thread because the io_context has stopped by now. The
        // connection must therefore have been closed within the failed exchange and not by work
        // that was left for later.
        EXPECT_TRUE(labSawEnd);
    }
    // Holds in both outcomes: a connection that was handed over belongs to the receiver, and one
    // that was refused is closed. Neither goes back to the pool.
    EXPECT_EQ(t.idleCount("up.example.com:443"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Upstream,
    SwitchingProtocols,
    ::testing::Values(SwitchCase{"upgrade_without_body", true, "", "", false, ""},
                      SwitchCase{"upgrade_with_body_read_first", true, "0123456789", "", true, ""},
                      SwitchCase{"body_still_coming", true, "12345", "67890", false,
                                 "lab switched protocols before the request was sent whole"},
                      SwitchCase{"not_asked", false, "", "", false,
                                 "lab switched protocols without being asked to"},
                      SwitchCase{"not_asked_with_body", false, "0123456789", "", true,
                                 "lab switched protocols without being asked to"}),
    [](const auto& p) { return std::string(p.param.name); });

// The cases fix what may be repeated: GET, HEAD, OPTIONS and TRACE without a body, and any other
// method tried here if it carries one of the two key fields. DELETE without a key is not repeated,
// and a body rules it out even with a key.
struct RetryCase {
    const char* name;
    std::string method;
    std::string header; // an extra header line's name, or empty
    bool withBody;
    bool wantRetry;
};

class RetryOnReusedConnection : public TransportTest,
                                public ::testing::WithParamInterface<RetryCase> {};

// The lab takes a request on a pooled connection and closes it without an answer. Only a
// request that can be sent twice without harm is sent again on a new connection: no body, and
// an idempotent method or an idempotency key.
TEST_P(RetryOnReusedConnection, sendsAgainOnlyWhatIsSafeToRepeat) {
    const auto& c = GetParam();
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // `index` tells the connections apart. Number 0 answers one request and drops the next; the
    // connection opened for a repeat answers each request it gets, up to ten.
    kwtest::ScriptedLab scripted(*lab, [&](kwtest::LabConn& conn, int index) {
        if (conn.readHead().empty())
            return;
        conn.write(ok);
        if (index == 0) {
            // The second request on this connection: read, then closed unanswered.
            const std::string head = conn.readHead();
            if (!head.empty() && c.withBody)
                conn.readAtLeast(4, 2s);
            // The request has been read by now, body included, so the transport cannot tell
            // whether the lab acted on it. That is why the kind of request decides.
            conn.close();
            return;
        }
        for (int i = 0; i < 10 && !conn.readHead(2s).empty(); ++i)
            conn.write(ok);
    });
    up::Config cfg;
    cfg.dial = [&scripted](std::string, std::string) { return dialPort(scripted.port); };
    up::Transport t(std::move(cfg));
    // Set from the start, so the body does not wait for the lab before it goes on.
    const std::atomic<bool> released{true};
    TwoPieces body("body", "", released);
    Collect first, second;
    std::string err = "<none>";
    auto task = [&]() -> net::awaitable<void> {
        auto warm = get("/first", "up.example.com");
        CO_ASSERT((co_await t.roundTrip(warm, first)).has_value());
        // The case depends on this: without an idle connection the second request would go out on
        // a new one, and the dropped connection would never be met.
        CO_ASSERT(t.idleCount("up.example.com:443") == 1u);
        auto req = get("/second", "up.example.com");
        req.method = c.method;
        if (!c.header.empty())
            req.headers.set(c.header, "k-1");
        if (c.withBody) {
            req.body = &body;
            req.contentLength = 4;
        }
        auto st = co_await t.roundTrip(req, second);
        err = st ? "" : st.error().text();
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    // One reuse in every case. The repeat goes out on a new connection, so it does not add to the
    // count.
    EXPECT_EQ(t.stats().reused, 1u);
    if (c.wantRetry) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(second.got.status, 200u);
        // Three heads are the warm-up, the request that was dropped and its repeat. Without a
        // repeat there are two.
        EXPECT_EQ(scripted.heads, 3);
    } else {
        EXPECT_EQ(err, "lab closed the connection before answering");
        EXPECT_FALSE(second.got.called);
        EXPECT_EQ(scripted.heads, 2) << "the request reached the lab twice";
    }
}

INSTANTIATE_TEST_SUITE_P(Upstream,
                         RetryOnReusedConnection,
                         ::testing::Values(RetryCase{"get", "GET", "", false, true},
                                           RetryCase{"head", "HEAD", "", false, true},
                                           RetryCase{"options", "OPTIONS", "", false, true},
                                           RetryCase{"trace", "TRACE", "", false, true},
                                           RetryCase{"post", "POST", "", false, false},
                                           RetryCase{"delete", "DELETE", "", false, false},
                                           RetryCase{"patch", "PATCH", "", false, false},
                                           RetryCase{"post_with_idempotency_key", "POST",
                                                     "Idempotency-Key", false, true},
                                           RetryCase{"delete_with_x_idempotency_key", "DELETE",
                                                     "X-Idempotency-Key", false, true},
                                           RetryCase{"put_with_key_and_body", "PUT",
                                                     "Idempotency-Key", true, false},
                                           RetryCase{"get_with_body", "GET", "", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
