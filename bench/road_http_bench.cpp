// kw-bench-road-http: requests per second and latency of small GETs to an nginx TLS lab, through
// the trial edge and the agent (viewer -> plain HTTP/1.1 -> kw-trial-edge -> session -> kw-agent
// -> TLS, HTTP/2 -> nginx) and, in the same run, to nginx reached directly (TLS, HTTP/1.1).
//
// The load generator runs here: N viewers on one io_context thread, each with one keep-alive
// connection, sending the next request as soon as the answer is in. Every phase is bounded.
//
// Usage: kw-bench-road-http [SECONDS_PER_PHASE]   (default 5)
#include "base/net.hpp"
#include "road_common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <csignal>

namespace {

using namespace kwbench;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using kw::use_tuple;

// One per viewer, filled without locks because all viewers run on one thread. Latencies are kept
// for every complete answer, whatever its status, while `ok` counts only status 200.
struct Tally {
    std::uint64_t ok = 0;
    std::uint64_t errors = 0;
    std::uint64_t reconnects = 0;
    std::vector<std::uint32_t> latencyUs;
};

struct Target {
    int port = 0;
    bool tls = false;
};

// Requests on one open connection until the time is up, the connection ends or an answer asks
// to close. Returns false when the connection broke.
template <class Stream>
net::awaitable<bool> requests(Stream& s, Clock::time_point until, Tally& t) {
    // Kept for the whole connection: a read may take in bytes past the end of one answer, and the
    // next read has to start with them.
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/hello", 11};
    req.set(bhttp::field::host, "app.example.com");
    req.set(bhttp::field::user_agent, "kw-bench-road-http");
    while (Clock::now() < until) {
        // Latency runs from just before the write until the whole answer is parsed. Connecting and
        // the TLS handshake are outside it. The deadline is checked only between requests, so one
        // already under way is finished.
        const auto t0 = Clock::now();
        auto [wec, wn] = co_await bhttp::async_write(s, req, use_tuple);
        (void)wn;
        if (wec) {
            ++t.errors;
            co_return false;
        }
        bhttp::response<bhttp::string_body> res;
        auto [rec, rn] = co_await bhttp::async_read(s, buf, res, use_tuple);
        (void)rn;
        if (rec) {
            ++t.errors;
            co_return false;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
        t.latencyUs.push_back(static_cast<std::uint32_t>(us.count()));
        if (res.result_int() == 200)
            ++t.ok;
        else
            ++t.errors;
        if (!res.keep_alive())
            co_return true;
    }
    co_return true;
}

// Keeps one connection busy and opens another when requests returns before the deadline. A failed
// connect or handshake counts as one error and ends this viewer for the rest of the phase, while
// the others go on.
net::awaitable<void>
viewer(Target target, net::ssl::context& ctx, Clock::time_point until, Tally& t) {
    auto ex = co_await net::this_coro::executor;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(target.port));
    for (int round = 0; round < 1000000 && Clock::now() < until; ++round) {
        if (round > 0)
            ++t.reconnects;
        tcp::socket sock(ex);
        auto [cec] = co_await sock.async_connect(ep, use_tuple);
        if (cec) {
            ++t.errors;
            co_return;
        }
        sock.set_option(tcp::no_delay(true));
        if (!target.tls) {
            co_await requests(sock, until, t);
            continue;
        }
        net::ssl::stream<tcp::socket> s(std::move(sock), ctx);
        // Sends the host name in the TLS handshake, which Asio does not do by itself, so that the
        // server can choose the matching site.
        SSL_set_tlsext_host_name(s.native_handle(), "app.example.com");
        auto [hec] = co_await s.async_handshake(net::ssl::stream_base::client, use_tuple);
        if (hec) {
            ++t.errors;
            co_return;
        }
        co_await requests(s, until, t);
    }
}

struct Figures {
    double rps = 0;
    double p50ms = 0;
    double p99ms = 0;
    std::uint64_t ok = 0;
    std::uint64_t errors = 0;
    std::uint64_t reconnects = 0;
};

// Runs one load phase with fresh connections and adds up the viewers' tallies. The calling thread
// is the only one that runs the context.
Figures phase(Target target, const std::string& caFile, int viewers, Clock::duration length) {
    net::io_context ioc(1);
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(caFile);
    ctx.set_verify_mode(net::ssl::verify_peer);
    // ALPN names are sent with a length byte in front, here 8 for "http/1.1". Offering only this
    // name keeps the server from choosing HTTP/2, which the Beast client code here does not speak.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn);
    // Sized once and not resized afterwards, because each viewer holds a reference to its element.
    std::vector<Tally> tallies(static_cast<std::size_t>(viewers));
    const auto start = Clock::now();
    const auto until = start + length;
    for (auto& t : tallies)
        net::co_spawn(ioc, viewer(target, ctx, until, t), net::detached);
    ioc.run_for(length + 15s); // a request stuck past the end does not hold the bench
    const double took = seconds(std::max(Clock::now() - start, Clock::duration(length)));
    Figures f;
    std::vector<std::uint32_t> all;
    for (auto& t : tallies) {
        f.ok += t.ok;
        f.errors += t.errors;
        f.reconnects += t.reconnects;
        all.insert(all.end(), t.latencyUs.begin(), t.latencyUs.end());
    }
    // `took` is at least `length`, so the divisor is the phase length: 50,000 good answers in a 5
    // s phase give 10,000 per second.
    f.rps = static_cast<double>(f.ok) / std::min(took, seconds(length));
    // Percentiles are taken over the merged samples, not averaged per viewer. With 1000 samples
    // the 99th is index 989 after sorting. With none the result is 0.
    f.p50ms = percentile(all, 50) / 1000.0;
    f.p99ms = percentile(all, 99) / 1000.0;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a socket or pipe whose other end is gone then returns an error instead of killing
    // the bench.
    std::signal(SIGPIPE, SIG_IGN);
    return runBench([&] {
        // Limited to 1..60 seconds: 500 becomes 60, and text that is not a number reads as 0 and
        // becomes 1.
        const int secs = argc > 1 ? std::max(1, std::min(60, std::atoi(argv[1]))) : 5;
        const auto length = std::chrono::seconds(secs);

        Lab lab;
        Road road;
        road.startEdge();
        // The agent may reach only the lab's host name, mapped to the lab's address, and gets the
        // lab's CA through the environment. The direct viewers load the same CA file in phase.
        road.startAgent({{"KW_ALLOW", "app.example.com=" + lab.address(lab.h2)},
                         {"SSL_CERT_FILE", lab.caFile()}});

        const Target direct{lab.h2, true};
        const Target viaRoad{road.publicPort, false};
        // Warm both paths up (TLS sessions, the agent's pooled HTTP/2 connection).
        phase(direct, lab.caFile(), 4, 500ms);
        phase(viaRoad, lab.caFile(), 4, 500ms);

        std::printf("kw-bench-road-http: GET /hello (19-byte answer), %d s per phase, loopback, "
                    "%u cores\n",
                    secs, std::thread::hardware_concurrency());
        std::printf("%-34s %8s %10s %10s %10s %8s %6s %14s %14s\n", "path", "viewers", "req/s",
                    "p50 ms", "p99 ms", "errors", "reconn", "agent cpu us/r", "edge cpu us/r");
        struct Row {
            const char* name;
            Target target;
            int viewers;
        };
        // Each direct row is followed by the road row with the same number of viewers: one viewer
        // shows latency without queueing, fifty show behaviour under load.
        const Row rows[] = {
            {"nginx direct (TLS, HTTP/1.1)", direct, 1},
            {"edge + agent -> nginx (HTTP/2)", viaRoad, 1},
            {"nginx direct (TLS, HTTP/1.1)", direct, 50},
            {"edge + agent -> nginx (HTTP/2)", viaRoad, 50},
        };
        for (const auto& r : rows) {
            // CPU counters are cumulative, so they are read before and after the phase. With 1.5 s
            // used for 30,000 good answers, the cost is 50 us per request. In the direct rows the
            // agent and the edge carry no requests, so those columns show their background use.
            const double a0 = cpuSeconds(road.agent->pid()), e0 = cpuSeconds(road.edge->pid());
            const Figures f = phase(r.target, lab.caFile(), r.viewers, length);
            // Stays 0 when no request succeeded, which avoids a division by zero and prints the
            // CPU columns as 0.
            const double perReq = f.ok ? 1e6 / static_cast<double>(f.ok) : 0;
            std::printf("%-34s %8d %10.0f %10.3f %10.3f %8llu %6llu %14.0f %14.0f\n", r.name,
                        r.viewers, f.rps, f.p50ms, f.p99ms,
                        static_cast<unsigned long long>(f.errors),
                        static_cast<unsigned long long>(f.reconnects),
                        (cpuSeconds(road.agent->pid()) - a0) * perReq,
                        (cpuSeconds(road.edge->pid()) - e0) * perReq);
            std::fflush(stdout);
        }
        std::printf("agent RSS after the run: %ld KiB\n", rssKiB(road.agent->pid()));
        return 0;
    });
}
