// kw-soak: a long run of mixed load through the trial edge and the agent, to see that neither of
// them grows and that no byte is lost or changed while the edge drops the tunnel again and again.
//
// The load, all on loopback, from coroutines on one thread (viewer -> kw-trial-edge -> session
// -> kw-agent -> nginx lab, backend or echo service):
//   keep-alive viewers  HTTP/1.1 connections to the edge asking in turn for a small text, a 1 MiB
//                       file, and an upload that is read back; two to the HTTP/1.1 lab
//                       (h1.example.com) and two to the HTTP/2 lab (app.example.com)
//   streamed answer     /backend/drip: lines written 20 ms apart, relayed as they come
//   upgrade             /backend/ws: 101, then pieces echoed both ways and a half-close
//   CONNECT bulk        8 MiB through the edge's TCP front to an echo service and back
//   idle tunnels        CONNECT tunnels that sit idle and are pinged every 15 s
//   slow viewers        a 4 MiB file read 16 KiB at a time, 50 ms apart
// Every body is checked byte for byte: the lab's files are known, uploads are read back, the
// upgrade and CONNECT bytes come back from echoes. Each time the tunnel has been up for DROP
// seconds the edge drops it (POST /__trial/drop). A failed operation is explained by a drop when it
// lived through the time from a drop until the edge had the agent's next tunnel, plus 2 s.
//
// Every ROW seconds (once the tunnel has been back for 5 s) one table row: the agent's and the edge's VmRSS and open descriptors, the
// operations ended in that row (ok, failed during a drop, wrong) and the bytes moved. At the
// end one verdict line; see verdict() for the rule.
//
// Usage: kw-soak [--minutes N] [--row SECONDS] [--drop SECONDS]   (30, 60, 60; --drop 0: never)
#include "base/net.hpp"
#include "road_common.hpp"
#include "support/backend.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>

namespace {

using namespace kwbench;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using kw::error_code;
using kw::use_tuple;
using namespace net::experimental::awaitable_operators;
using Duration = Clock::duration;

constexpr auto grace = 2s;
constexpr std::uint64_t midSize = 1 << 20;
constexpr std::uint64_t slowSize = 4 << 20;
constexpr std::uint64_t bulkSize = 8 << 20;
constexpr std::uint64_t uploadSizes[] = {16 * 1024 + 1, 200 * 1024 + 3, 1024 * 1024 + 7};
constexpr std::size_t pieceSizes[] = {1, 1000, 64 * 1024, 300 * 1024 + 5};
constexpr int idleTunnels = 16;
constexpr int dripLines = 25;
constexpr int busyWorkers = 9; // every worker but the idle tunnels
const std::string echoTarget = "echo:7000";

enum class Outcome { failed, ok, wrong };

struct Tally {
    std::uint64_t ok = 0;
    std::uint64_t dropFailed = 0;
    std::uint64_t wrong = 0;
    std::uint64_t bytes = 0;
    void add(const Tally& t) {
        ok += t.ok;
        dropFailed += t.dropFailed;
        wrong += t.wrong;
        bytes += t.bytes;
    }
};

// A drop: from the drop request until the edge had the agent's next tunnel (open while none).
struct Window {
    Clock::time_point from;
    std::optional<Clock::time_point> to;
};

struct Row {
    long secs = 0;
    long agentRss = 0, agentFds = 0, edgeRss = 0, edgeFds = 0;
    Tally tally;
};

// What the workers share; they all run on one thread.
struct Soak {
    Clock::time_point start, end;
    bool stopped = false; // set once the last row is out: the load ends
    int publicPort = 0;
    int tcpPort = 0;
    std::string smallText;
    int running = 0; // workers not yet ended
    std::vector<Window> drops;
    Tally row;
    std::map<std::string, Tally> kinds;
    std::vector<std::string> wrongs; // the first few, described

    bool over() const { return stopped; }

    bool duringDrop(Clock::time_point began) const {
        const auto now = Clock::now();
        for (const auto& d : drops)
            if (now >= d.from && (!d.to || began <= *d.to + grace))
                return true;
        return false;
    }

    // One ended operation of `kind` that began at `began`.
    void record(const std::string& kind,
                Clock::time_point began,
                Outcome o,
                std::uint64_t bytes,
                const std::string& what) {
        Tally one;
        one.bytes = bytes;
        if (o == Outcome::ok) {
            one.ok = 1;
        } else if (o == Outcome::failed && duringDrop(began)) {
            one.dropFailed = 1;
        } else {
            one.wrong = 1;
            if (wrongs.size() < 20)
                wrongs.push_back(
                    std::to_string(static_cast<long>(seconds(Clock::now() - start))) + " s " +
                    kind + (o == Outcome::failed ? ": failed outside a drop: " : ": ") + what);
        }
        kinds[kind].add(one);
        row.add(one);
    }
};

// ---- bounded waits ----------------------------------------------------------------------------

net::awaitable<void> pause(Duration d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
}

// Closes `s` once `limit` has passed, unless cancelled first.
net::awaitable<void> closeAfter(tcp::socket& s, Duration limit) {
    net::steady_timer t(s.get_executor(), limit);
    auto [ec] = co_await t.async_wait(use_tuple);
    if (!ec)
        s.close(ec);
}

// Runs `op` on `s` within `limit`. When the time is up first, `s` is closed, which ends `op`,
// and the result is T{}.
template <class T> net::awaitable<T> bounded(net::awaitable<T> op, tcp::socket& s, Duration limit) {
    auto r = co_await (std::move(op) || closeAfter(s, limit));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return T{};
}

net::awaitable<bool> connectTo(tcp::socket& s, int port) {
    const tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    auto [ec] = co_await s.async_connect(ep, use_tuple);
    if (ec)
        co_return false;
    s.set_option(tcp::no_delay(true), ec);
    co_return true;
}

// ---- known bytes ------------------------------------------------------------------------------

// The first `size` pattern bytes (the lab's pattern files hold the same).
const std::string& pattern(std::uint64_t size) {
    static std::map<std::uint64_t, std::string> made;
    std::string& s = made[size];
    if (s.size() != size) {
        s.resize(size);
        kwtest::PatternBytes gen;
        gen.fill(s.data(), s.size());
    }
    return s;
}

const std::string& dripText() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < dripLines; ++i)
            t += "drip " + std::to_string(i) + "\n";
        return t;
    }();
    return text;
}

// ---- one operation ----------------------------------------------------------------------------

// How one operation ended. The default is what a time limit leaves.
struct Step {
    Outcome outcome = Outcome::failed;
    std::uint64_t bytes = 0;
    bool keep = false; // the connection may carry the next request
    std::string what = "time limit passed";
};

// An answer status that the road itself gives when it cannot reach the agent or the lab.
bool roadFailure(unsigned status) { return status == 502 || status == 503 || status == 504; }

struct Answer {
    unsigned status = 0;
    std::string body;
    bool keepAlive = false;
};

bhttp::request<bhttp::string_body>
request(bhttp::verb verb, const std::string& target, const std::string& host, std::string body) {
    bhttp::request<bhttp::string_body> r{verb, target, 11};
    r.set(bhttp::field::host, host);
    r.set(bhttp::field::user_agent, "kw-soak");
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

// One request on `s` and its whole answer; status 0 when the connection failed.
net::awaitable<Answer>
exchange(tcp::socket& s, beast::flat_buffer& buf, bhttp::request<bhttp::string_body> req) {
    auto [wec, wn] = co_await bhttp::async_write(s, req, use_tuple);
    (void)wn;
    if (wec)
        co_return Answer{};
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 << 20);
    auto [rec, rn] = co_await bhttp::async_read(s, buf, p, use_tuple);
    (void)rn;
    if (rec)
        co_return Answer{};
    co_return Answer{p.get().result_int(), std::move(p.get().body()), p.get().keep_alive()};
}

// Judges an answer against the status and body (when given) wanted.
Step judge(const Answer& a, unsigned want, const std::string* body) {
    Step st;
    st.bytes = a.body.size();
    st.keep = a.keepAlive;
    if (a.status == 0) {
        st.what = "no answer";
    } else if (roadFailure(a.status)) {
        st.what = "status " + std::to_string(a.status) + ": " + a.body.substr(0, 120);
    } else if (a.status != want) {
        st.outcome = Outcome::wrong;
        st.what = "status " + std::to_string(a.status) + ", not " + std::to_string(want) + ": " +
                  a.body.substr(0, 120);
    } else if (body && a.body != *body) {
        st.outcome = Outcome::wrong;
        st.what = "a body of " + std::to_string(a.body.size()) + " bytes differs from the " +
                  std::to_string(body->size()) + " bytes expected";
    } else {
        st.outcome = Outcome::ok;
    }
    return st;
}

// What a keep-alive worker asks for.
struct Job {
    std::string kind;
    std::string host;
    std::string upload; // the path its uploads go to; empty: streamed answers only
};

// Step `n` of a keep-alive worker: a streamed answer, or in turn the small text, the 1 MiB
// file, and an upload that is read back.
net::awaitable<Step>
keepAliveStep(tcp::socket& s, beast::flat_buffer& buf, const Job& job, const Soak& soak, int n) {
    if (job.upload.empty()) {
        const Answer a = co_await exchange(
            s, buf, request(bhttp::verb::get, "/backend/drip?n=" + std::to_string(dripLines),
                            job.host, ""));
        co_return judge(a, 200, &dripText());
    }
    if (n % 3 == 0) {
        const Answer a =
            co_await exchange(s, buf, request(bhttp::verb::get, "/files/small.txt", job.host, ""));
        co_return judge(a, 200, &soak.smallText);
    }
    if (n % 3 == 1) {
        const Answer a =
            co_await exchange(s, buf, request(bhttp::verb::get, "/files/mid.bin", job.host, ""));
        co_return judge(a, 200, &pattern(midSize));
    }
    const std::uint64_t size = uploadSizes[(n / 3) % std::size(uploadSizes)];
    const Answer put =
        co_await exchange(s, buf, request(bhttp::verb::put, job.upload, job.host, pattern(size)));
    Step st = judge(put, put.status == 204 ? 204 : 201, nullptr);
    if (st.outcome != Outcome::ok || !st.keep)
        co_return st;
    const Answer got = co_await exchange(s, buf, request(bhttp::verb::get, job.upload, job.host, ""));
    st = judge(got, 200, &pattern(size));
    st.bytes += size;
    co_return st;
}

// An upgrade to /backend/ws: 101, then pieces of growing size each echoed whole, then the
// viewer's half-close answered by the end.
net::awaitable<Step> upgradeStep(tcp::socket& s, int port) {
    Step st;
    if (!co_await connectTo(s, port)) {
        st.what = "connect to the edge";
        co_return st;
    }
    const std::string req = "GET /backend/ws HTTP/1.1\r\nHost: app.example.com\r\n"
                            "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    auto [wec, wn] = co_await net::async_write(s, net::buffer(req), use_tuple);
    (void)wn;
    std::string in;
    auto [hec, headLen] = co_await net::async_read_until(s, net::dynamic_buffer(in), "\r\n\r\n",
                                                         use_tuple);
    if (wec || hec) {
        st.what = "no answer to the upgrade";
        co_return st;
    }
    const std::string head = in.substr(0, headLen);
    in.erase(0, headLen);
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
        const unsigned status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        st.outcome = roadFailure(status) ? Outcome::failed : Outcome::wrong;
        st.what = "answered " + head.substr(0, head.find('\r'));
        co_return st;
    }
    for (const std::size_t size : pieceSizes) {
        const std::string& piece = pattern(size);
        auto [pec, pn] = co_await net::async_write(s, net::buffer(piece), use_tuple);
        (void)pn;
        if (!pec && in.size() < size) {
            auto [rec, rn] = co_await net::async_read(s, net::dynamic_buffer(in),
                                                      net::transfer_at_least(size - in.size()),
                                                      use_tuple);
            (void)rn;
            (void)rec;
        }
        if (in.size() < size) {
            if (in != piece.substr(0, in.size()))
                st.outcome = Outcome::wrong;
            st.what = "echo cut after " + std::to_string(in.size()) + " of " +
                      std::to_string(size) + " bytes";
            co_return st;
        }
        if (in != piece) {
            st.outcome = Outcome::wrong;
            st.what = "echo of " + std::to_string(size) + " bytes differs";
            co_return st;
        }
        st.bytes += 2 * size;
        in.clear();
    }
    error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    auto [eec, en] = co_await net::async_read(s, net::dynamic_buffer(in), use_tuple);
    (void)en;
    if (!in.empty()) {
        st.outcome = Outcome::wrong;
        st.what = std::to_string(in.size()) + " bytes after the half-close";
    } else if (eec != net::error::eof) {
        st.what = "no end after the half-close: " + eec.message();
    } else {
        st.outcome = Outcome::ok;
    }
    co_return st;
}

// A slow viewer: the 4 MiB file in 16 KiB reads 50 ms apart.
net::awaitable<Step> slowStep(tcp::socket& s, int port, std::string host) {
    Step st;
    if (!co_await connectTo(s, port)) {
        st.what = "connect to the edge";
        co_return st;
    }
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/files/slow.bin", 11};
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::user_agent, "kw-soak");
    auto [wec, wn] = co_await bhttp::async_write(s, req, use_tuple);
    (void)wn;
    beast::flat_buffer buf(16 * 1024);
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);
    auto [hec, hn] = co_await bhttp::async_read_header(s, buf, p, use_tuple);
    (void)hn;
    if (wec || hec) {
        st.what = "no answer";
        co_return st;
    }
    if (p.get().result_int() != 200) {
        st.outcome = roadFailure(p.get().result_int()) ? Outcome::failed : Outcome::wrong;
        st.what = "status " + std::to_string(p.get().result_int());
        co_return st;
    }
    kwtest::Fnv got;
    std::vector<char> chunk(16 * 1024);
    for (int i = 0; i < 100000 && !p.is_done(); ++i) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        auto [ec, n] = co_await bhttp::async_read(s, buf, p, use_tuple);
        (void)n;
        got.add(chunk.data(), chunk.size() - p.get().body().size);
        if (ec && ec != bhttp::error::need_buffer) {
            st.what = "cut after " + std::to_string(got.bytes) + " bytes";
            co_return st;
        }
        co_await pause(50ms);
    }
    const kwtest::Fnv want = kwtest::patternHash(slowSize);
    st.bytes = got.bytes;
    if (got.bytes != want.bytes || got.h != want.h) {
        st.outcome = Outcome::wrong;
        st.what = std::to_string(got.bytes) + " bytes that differ from the file";
    } else {
        st.outcome = Outcome::ok;
    }
    co_return st;
}

// The bytes sent, then the sending side ended.
net::awaitable<bool> sendThenEnd(tcp::socket& s, const std::string& data) {
    auto [ec, n] = co_await net::async_write(s, net::buffer(data), use_tuple);
    (void)n;
    if (!ec)
        s.shutdown(tcp::socket::shutdown_send, ec);
    co_return !ec;
}

struct Received {
    std::string data;
    bool ended = false; // all came: the peer's end of data (for a ping: the whole line)
};

net::awaitable<Received> receiveToEnd(tcp::socket& s, std::size_t expected) {
    Received r;
    r.data.reserve(expected);
    auto [ec, n] = co_await net::async_read(s, net::dynamic_buffer(r.data), use_tuple);
    (void)n;
    r.ended = ec == net::error::eof;
    co_return r;
}

// Judges bytes that came back against those sent: short is a failure, different is wrong.
Step judgeEcho(const Received& got, const std::string& sent) {
    Step st;
    st.bytes = sent.size() + got.data.size();
    if (got.data.size() > sent.size() || got.data != sent.substr(0, got.data.size())) {
        st.outcome = Outcome::wrong;
        st.what = std::to_string(got.data.size()) + " bytes came back that differ from the " +
                  std::to_string(sent.size()) + " sent";
    } else if (got.data.size() < sent.size() || !got.ended) {
        st.what = "cut after " + std::to_string(got.data.size()) + " of " +
                  std::to_string(sent.size()) + " bytes";
    } else {
        st.outcome = Outcome::ok;
    }
    return st;
}

// 8 MiB through the edge's TCP front to the echo service, sent and read back at once.
net::awaitable<Step> bulkStep(tcp::socket& s, int port) {
    Step st;
    if (!co_await connectTo(s, port)) {
        st.what = "connect to the TCP front";
        co_return st;
    }
    const std::string& data = pattern(bulkSize);
    auto [sent, got] = co_await (sendThenEnd(s, data) && receiveToEnd(s, data.size()));
    (void)sent;
    co_return judgeEcho(got, data);
}

// A ping on an idle tunnel: a line out, the same line back.
net::awaitable<Step> pingStep(tcp::socket& s, std::string line) {
    auto [wec, wn] = co_await net::async_write(s, net::buffer(line), use_tuple);
    (void)wn;
    Received got;
    if (!wec) {
        auto [rec, rn] = co_await net::async_read(s, net::dynamic_buffer(got.data),
                                                  net::transfer_exactly(line.size()), use_tuple);
        (void)rn;
        got.ended = !rec;
    }
    co_return judgeEcho(got, line);
}

// ---- workers ----------------------------------------------------------------------------------

net::awaitable<void> keepAliveWorker(Soak& soak, Job job) {
    ++soak.running;
    auto ex = co_await net::this_coro::executor;
    int n = 0;
    for (int conn = 0; conn < 1000000 && !soak.over(); ++conn) {
        tcp::socket s(ex);
        beast::flat_buffer buf;
        const auto began = Clock::now();
        if (!co_await bounded(connectTo(s, soak.publicPort), s, 10s)) {
            soak.record(job.kind, began, Outcome::failed, 0, "connect to the edge");
            co_await pause(1s);
            continue;
        }
        Outcome last = Outcome::ok;
        for (int i = 0; i < 10000 && !soak.over() && last == Outcome::ok; ++i, ++n) {
            const auto t0 = Clock::now();
            const Step st = co_await bounded(keepAliveStep(s, buf, job, soak, n), s, 60s);
            soak.record(job.kind, t0, st.outcome, st.bytes, st.what);
            last = st.outcome;
            if (!st.keep)
                break;
            co_await pause(5ms);
        }
        if (last != Outcome::ok)
            co_await pause(1s);
    }
    --soak.running;
}

net::awaitable<void> upgradeWorker(Soak& soak) {
    ++soak.running;
    auto ex = co_await net::this_coro::executor;
    for (int i = 0; i < 1000000 && !soak.over(); ++i) {
        tcp::socket s(ex);
        const auto t0 = Clock::now();
        const Step st = co_await bounded(upgradeStep(s, soak.publicPort), s, 60s);
        soak.record("upgrade", t0, st.outcome, st.bytes, st.what);
        co_await pause(st.outcome == Outcome::ok ? 20ms : 1s);
    }
    --soak.running;
}

net::awaitable<void> slowWorker(Soak& soak, std::string host) {
    ++soak.running;
    auto ex = co_await net::this_coro::executor;
    for (int i = 0; i < 1000000 && !soak.over(); ++i) {
        tcp::socket s(ex);
        const auto t0 = Clock::now();
        const Step st = co_await bounded(slowStep(s, soak.publicPort, host), s, 120s);
        soak.record("slow viewer", t0, st.outcome, st.bytes, st.what);
        co_await pause(st.outcome == Outcome::ok ? 20ms : 1s);
    }
    --soak.running;
}

net::awaitable<void> bulkWorker(Soak& soak) {
    ++soak.running;
    auto ex = co_await net::this_coro::executor;
    for (int i = 0; i < 1000000 && !soak.over(); ++i) {
        tcp::socket s(ex);
        const auto t0 = Clock::now();
        const Step st = co_await bounded(bulkStep(s, soak.tcpPort), s, 60s);
        soak.record("CONNECT bulk", t0, st.outcome, st.bytes, st.what);
        co_await pause(st.outcome == Outcome::ok ? 20ms : 1s);
    }
    --soak.running;
}

// An idle tunnel: opened, pinged, then left idle for 15 s at a time. Anything that comes
// unasked meanwhile, the end included, ends it. A failure counts from the tunnel's opening.
net::awaitable<void> idleWorker(Soak& soak, int id) {
    ++soak.running;
    auto ex = co_await net::this_coro::executor;
    for (int conn = 0; conn < 1000000 && !soak.over(); ++conn) {
        tcp::socket s(ex);
        const auto opened = Clock::now();
        if (!co_await bounded(connectTo(s, soak.tcpPort), s, 10s)) {
            soak.record("idle tunnel", opened, Outcome::failed, 0, "connect to the TCP front");
            co_await pause(1s);
            continue;
        }
        for (int ping = 0; ping < 1000000 && !soak.over(); ++ping) {
            const std::string line =
                "ping " + std::to_string(id) + " " + std::to_string(ping) + "\n";
            const Step st = co_await bounded(pingStep(s, line), s, 10s);
            soak.record("idle tunnel", opened, st.outcome, st.bytes, st.what);
            if (st.outcome != Outcome::ok)
                break;
            char unasked[64];
            auto idle = co_await (s.async_read_some(net::buffer(unasked), use_tuple) ||
                                  pause(15s));
            if (idle.index() == 0) {
                auto [ec, n] = std::get<0>(idle);
                soak.record("idle tunnel", opened, n > 0 ? Outcome::wrong : Outcome::failed, 0,
                            n > 0 ? "bytes came unasked" : "ended while idle: " + ec.message());
                break;
            }
        }
        co_await pause(1s);
    }
    --soak.running;
}

// ---- the echo service -------------------------------------------------------------------------

net::awaitable<bool> echoLoop(tcp::socket& s) {
    std::vector<char> buf(64 * 1024);
    for (int i = 0; i < 100000000; ++i) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(buf), use_tuple);
        if (n > 0) {
            auto [wec, wn] = co_await net::async_write(s, net::buffer(buf.data(), n), use_tuple);
            (void)wn;
            if (wec)
                break;
        }
        if (ec == net::error::eof) {
            error_code ignored;
            s.shutdown(tcp::socket::shutdown_send, ignored);
        }
        if (ec)
            break;
    }
    co_return true;
}

net::awaitable<void> echoSession(tcp::socket s, Duration limit) {
    co_await bounded(echoLoop(s), s, limit);
}

// Echoes every byte of each connection until its end, then ends its own side.
class EchoService {
public:
    EchoService(net::io_context& ioc, const Soak& soak)
        : acceptor_(ioc, tcp::v4(), ::dup(listener_.fd())) {
        net::co_spawn(ioc, accept(soak), net::detached);
    }
    ~EchoService() {
        error_code ec;
        acceptor_.close(ec);
    }
    int port() const { return listener_.port(); }

private:
    net::awaitable<void> accept(const Soak& soak) {
        for (int i = 0; i < 100000000; ++i) {
            auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
            if (ec == net::error::operation_aborted || !acceptor_.is_open())
                break;
            if (ec)
                continue;
            s.set_option(tcp::no_delay(true), ec);
            // No session outlives the soak by more than a few minutes.
            const Duration limit = soak.end - Clock::now() + 3min;
            net::co_spawn(acceptor_.get_executor(), echoSession(std::move(s), limit),
                          net::detached);
        }
    }

    kwtest::HeldPort listener_{true};
    tcp::acceptor acceptor_;
};

// ---- drops and rows ---------------------------------------------------------------------------

std::size_t countLines(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

net::awaitable<Step> dropStep(tcp::socket& s, beast::flat_buffer& buf, int port) {
    Step st;
    if (!co_await connectTo(s, port))
        co_return st;
    const Answer a =
        co_await exchange(s, buf, request(bhttp::verb::post, "/__trial/drop", "edge.test", ""));
    st.outcome = a.status == 200 ? Outcome::ok : Outcome::failed;
    st.what = a.body;
    co_return st;
}

// Drops the tunnel each time it has been up for `every`, and notes when the edge has the agent's
// next tunnel. (The agent's back-off restarts at 1 s only after a tunnel that lasted over 60 s:
// with a fixed 60 s beat its waits would grow to 30 s.)
net::awaitable<void> dropper(Soak& soak, Road& road, Duration every) {
    ++soak.running;
    auto ex = co_await net::this_coro::executor;
    auto next = soak.start + every;
    for (int i = 0; i < 100000 && next < soak.end && !soak.over(); ++i) {
        co_await pause(next - Clock::now());
        const std::size_t tunnels = countLines(road.edge->output(), "tunnel agent=");
        soak.drops.push_back(Window{Clock::now(), std::nullopt});
        tcp::socket s(ex);
        beast::flat_buffer buf;
        const Step st = co_await bounded(dropStep(s, buf, soak.publicPort), s, 10s);
        if (st.outcome != Outcome::ok)
            std::fprintf(stderr, "drop %d not done: %s\n", i + 1, st.what.c_str());
        // The agent redials within its longest back-off (30 s).
        for (int k = 0; k < 600; ++k) {
            if (countLines(road.edge->output(), "tunnel agent=") > tunnels) {
                soak.drops.back().to = Clock::now();
                break;
            }
            co_await pause(100ms);
        }
        next = Clock::now() + every;
    }
    --soak.running;
}

long openFds(int pid) {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void printRow(const Row& r) {
    std::printf("%02ld:%02ld %13ld %10ld %13ld %9ld %9llu %12llu %6llu %10.0f\n", r.secs / 60,
                r.secs % 60, r.agentRss, r.agentFds, r.edgeRss, r.edgeFds,
                static_cast<unsigned long long>(r.tally.ok),
                static_cast<unsigned long long>(r.tally.dropFailed),
                static_cast<unsigned long long>(r.tally.wrong), mib(r.tally.bytes));
    std::fflush(stdout);
}

// One row every `every` until the end, each sampled once the tunnel has been back for 5 s;
// meanwhile the agent's log pipe is kept from filling.
net::awaitable<void> sampler(Soak& soak, Road& road, Duration every, std::vector<Row>& rows) {
    ++soak.running;
    auto next = soak.start + every;
    for (int i = 0; i < 10000000 && next <= soak.end; ++i) {
        co_await pause(std::clamp<Duration>(next - Clock::now(), 100ms, 1s));
        road.agent->output();
        const bool settled = soak.drops.empty() ||
                             (soak.drops.back().to && Clock::now() > *soak.drops.back().to + 5s);
        if (Clock::now() < next || (!settled && Clock::now() < next + 30s))
            continue;
        Row r;
        r.secs = std::lround(seconds(Clock::now() - soak.start));
        r.agentRss = rssKiB(road.agent->pid());
        r.agentFds = openFds(road.agent->pid());
        r.edgeRss = rssKiB(road.edge->pid());
        r.edgeFds = openFds(road.edge->pid());
        r.tally = std::exchange(soak.row, Tally{});
        rows.push_back(r);
        printRow(r);
        next += every;
    }
    soak.stopped = true;
    --soak.running;
}

// ---- the verdict ------------------------------------------------------------------------------

// The growth rule: from the row at a sixth of the run (minute 5 of 30) on, the agent's and the
// edge's VmRSS stay within max(4 MiB, 10 %) of that row's and their descriptors within
// `busyWorkers` + 4 of it (each busy worker may hold one more connection at a sampling moment).
// Correctness: no wrong operation, every kind of load had ok ones, every failure fell in a drop,
// and the agent was back after every drop.
bool verdict(const std::vector<Row>& rows, const Soak& soak, const Tally& total) {
    std::vector<std::string> faults;
    if (rows.empty())
        faults.push_back("no rows");
    const std::size_t b = rows.empty() ? 0 : std::max<std::size_t>(rows.size() / 6, 1) - 1;
    for (std::size_t i = b + 1; i < rows.size(); ++i) {
        const Row& base = rows[b];
        const Row& r = rows[i];
        const auto check = [&](const char* what, long v, long at, long slack) {
            if (v > at + slack)
                faults.push_back(std::string(what) + " " + std::to_string(v) + " at " +
                                 std::to_string(r.secs / 60) + " min, " + std::to_string(at) +
                                 " at " + std::to_string(base.secs / 60) + " min");
        };
        check("agent RSS KiB", r.agentRss, base.agentRss, std::max(4096L, base.agentRss / 10));
        check("edge RSS KiB", r.edgeRss, base.edgeRss, std::max(4096L, base.edgeRss / 10));
        check("agent fds", r.agentFds, base.agentFds, busyWorkers + 4);
        check("edge fds", r.edgeFds, base.edgeFds, busyWorkers + 4);
    }
    if (total.wrong > 0)
        faults.push_back(std::to_string(total.wrong) + " wrong operations");
    for (const auto& [kind, t] : soak.kinds)
        if (t.ok == 0)
            faults.push_back("no " + kind + " operation ended well");
    for (std::size_t i = 0; i < soak.drops.size(); ++i)
        if (!soak.drops[i].to)
            faults.push_back("no tunnel within 60 s after drop " + std::to_string(i + 1));

    std::printf("verdict: %s: ", faults.empty() ? "PASS" : "FAIL");
    if (!rows.empty()) {
        const Row& base = rows[b];
        const Row& last = rows.back();
        std::printf("agent RSS %ld -> %ld KiB, fds %ld -> %ld; edge RSS %ld -> %ld KiB, fds %ld "
                    "-> %ld (%ld min -> %ld min); ",
                    base.agentRss, last.agentRss, base.agentFds, last.agentFds, base.edgeRss,
                    last.edgeRss, base.edgeFds, last.edgeFds, base.secs / 60, last.secs / 60);
    }
    std::printf("%llu ok, %llu failed during %zu drops, %llu wrong; %.0f MiB checked\n",
                static_cast<unsigned long long>(total.ok),
                static_cast<unsigned long long>(total.dropFailed), soak.drops.size(),
                static_cast<unsigned long long>(total.wrong), mib(total.bytes));
    for (const auto& f : faults)
        std::printf("  fault: %s\n", f.c_str());
    return faults.empty();
}

struct Options {
    long minutes = 30;
    long row = 60;
    long drop = 60;
};

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (flag == "--minutes" && v > 0)
            o.minutes = v;
        else if (flag == "--row" && v > 0)
            o.row = v;
        else if (flag == "--drop" && v >= 0)
            o.drop = v;
        else
            die("usage: kw-soak [--minutes N] [--row SECONDS] [--drop SECONDS]");
    }
    if (argc % 2 == 0)
        die("usage: kw-soak [--minutes N] [--row SECONDS] [--drop SECONDS]");
    return o;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return runBench([&] {
        const Options o = parseArgs(argc, argv);
        raiseFdLimit();
        Soak soak;
        std::vector<Row> rows;
        net::io_context ioc(1);
        Lab lab;
        lab.makePatternFile("mid.bin", midSize);
        lab.makePatternFile("slow.bin", slowSize);
        kwtest::Backend backend(ioc, lab);
        EchoService echo(ioc, soak);
        Road road;
        road.startEdge({echoTarget});
        road.startAgent({{"KW_ALLOW", "app.example.com=" + lab.address(lab.h2) +
                                          ",h1.example.com=" + lab.address(lab.h1)},
                         {"KW_ALLOW_TCP", echoTarget + "=127.0.0.1:" + std::to_string(echo.port())},
                         {"SSL_CERT_FILE", lab.caFile()}});

        soak.publicPort = road.publicPort;
        soak.tcpPort = road.tcpFront(echoTarget);
        soak.smallText = lab.smallText;
        soak.start = Clock::now();
        soak.end = soak.start + std::chrono::minutes(o.minutes);

        std::printf("kw-soak: %ld min of mixed load through kw-trial-edge and kw-agent (pids %d, "
                    "%d), loopback; ",
                    o.minutes, road.edge->pid(), road.agent->pid());
        if (o.drop > 0)
            std::printf("the edge drops the tunnel each time it has been up for %ld s\n", o.drop);
        else
            std::printf("no drops\n");
        std::printf("load: 2+2 keep-alive viewers (HTTP/1.1 and HTTP/2 lab, small text, 1 MiB "
                    "file, uploads read back), 1 streamed answer, 1 upgrade (echo), 1 CONNECT "
                    "bulk (8 MiB echo), %d idle tunnels (ping every 15 s), 2 slow viewers (4 MiB "
                    "at 320 KiB/s)\n",
                    idleTunnels);
        std::printf("%5s %13s %10s %13s %9s %9s %12s %6s %10s\n", "time", "agent RSS KiB",
                    "agent fds", "edge RSS KiB", "edge fds", "ok", "drop-failed", "wrong",
                    "MiB moved");
        std::fflush(stdout);

        const Job jobs[] = {
            {"h1 keep-alive", "h1.example.com", "/upload/h1-a.bin"},
            {"h1 keep-alive", "h1.example.com", "/upload/h1-b.bin"},
            {"h2 keep-alive", "app.example.com", "/upload/h2-a.bin"},
            {"h2 keep-alive", "app.example.com", "/upload/h2-b.bin"},
            {"streamed", "app.example.com", ""},
        };
        for (const auto& job : jobs)
            net::co_spawn(ioc, keepAliveWorker(soak, job), net::detached);
        net::co_spawn(ioc, upgradeWorker(soak), net::detached);
        net::co_spawn(ioc, bulkWorker(soak), net::detached);
        for (int i = 0; i < idleTunnels; ++i)
            net::co_spawn(ioc, idleWorker(soak, i), net::detached);
        net::co_spawn(ioc, slowWorker(soak, "h1.example.com"), net::detached);
        net::co_spawn(ioc, slowWorker(soak, "app.example.com"), net::detached);
        if (o.drop > 0)
            net::co_spawn(ioc, dropper(soak, road, std::chrono::seconds(o.drop)), net::detached);
        net::co_spawn(ioc, sampler(soak, road, std::chrono::seconds(o.row), rows), net::detached);

        // The load goes on until the last row is out; then each worker ends its operation
        // within that operation's time limit.
        const auto hardEnd = soak.end + 3min;
        for (int i = 0; i < 100000 && Clock::now() < hardEnd; ++i) {
            ioc.run_for(200ms);
            if (soak.over() && soak.running == 0)
                break;
        }
        if (soak.running > 0)
            std::printf("%d workers had not ended 3 min after the end\n", soak.running);

        Tally total;
        for (const auto& [kind, t] : soak.kinds)
            total.add(t);
        std::printf("\n%-14s %9s %12s %6s %10s\n", "load", "ok", "drop-failed", "wrong",
                    "MiB moved");
        for (const auto& [kind, t] : soak.kinds)
            std::printf("%-14s %9llu %12llu %6llu %10.0f\n", kind.c_str(),
                        static_cast<unsigned long long>(t.ok),
                        static_cast<unsigned long long>(t.dropFailed),
                        static_cast<unsigned long long>(t.wrong), mib(t.bytes));
        std::printf("agent log: %zu tunnels, %zu \"tunnel down\" lines\n",
                    countLines(road.agent->output(), "connected to edge.test"),
                    countLines(road.agent->output(), "tunnel down: "));
        for (const auto& w : soak.wrongs)
            std::printf("  wrong: %s\n", w.c_str());
        const bool pass = verdict(rows, soak, total);
        std::fflush(stdout);
        return pass ? 0 : 1;
    });
}
