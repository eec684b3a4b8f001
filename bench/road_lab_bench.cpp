// kw-bench-road-lab: the labs and the client of the side-by-side bench (bench/side-by-side.py),
// which reaches them through the agent, through an SSH forward and directly.
//
//   kw-bench-road-lab serve
//       Starts the nginx lab (tests/support) with the files 1k.bin, 1m.bin and 100m.bin, the
//       bulk TCP service (road_tcp.hpp) and, behind the lab's /backend/ location, a ticker of
//       server-sent events: /backend/ticks?n=N sends N events, one every 10 ms, each
//       "data: T" with T the sending time in nanoseconds of CLOCK_MONOTONIC. Prints
//       "lab h1=PORT h2=PORT sink=PORT ca=FILE" and serves until its standard input ends.
//   kw-bench-road-lab up|down PORT MIB STREAMS
//       Moves MIB MiB to or from the bulk TCP service behind PORT over STREAMS connections at
//       once and prints "MB/s RATE" (0 when a transfer failed).
#include "http/server.hpp"
#include "road_tcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <iostream>

namespace {

using namespace kwbench;
namespace net = boost::asio;

class Ticker final : public kw::http::Handler {
public:
    Ticker(net::io_context& ioc, const Lab& lab) {
        net::ip::tcp::acceptor acc(ioc, net::ip::tcp::v4(), ::dup(lab.backendListener()));
        listener_ = kw::makeTcpListener(std::move(acc));
        net::co_spawn(ioc, kw::http::serve(*listener_, *this, kw::http::ServerConfig{}),
                      net::detached);
    }
    ~Ticker() override { listener_->close(); }

    net::awaitable<void> ServeHTTP(kw::http::ResponseWriter& w, kw::http::Request& r) override {
        using kw::use_tuple;
        if (r.path != "/backend/ticks" || !r.rawQuery.starts_with("n=")) {
            co_await kw::http::plainError(w, 404, "not found");
            co_return;
        }
        const int n = std::clamp(std::atoi(r.rawQuery.c_str() + 2), 1, 10000);
        w.header().set("Content-Type", "text/event-stream");
        w.header().set("Cache-Control", "no-cache");
        net::steady_timer t(co_await net::this_coro::executor);
        for (int i = 0; i < n; ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(use_tuple);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                Clock::now().time_since_epoch())
                                .count();
            const std::string event = "data: " + std::to_string(ns) + "\n\n";
            if (co_await w.write(net::buffer(event)))
                co_return;
        }
    }

private:
    std::unique_ptr<kw::Listener> listener_;
};

// Set by SIGTERM or SIGINT: serve() then ends as when its input ends, stopping nginx.
volatile std::sig_atomic_t stopAsked = 0;
extern "C" void askStop(int) { stopAsked = 1; }

int serve() {
    std::signal(SIGTERM, askStop);
    std::signal(SIGINT, askStop);
    Lab lab;
    lab.makePatternFile("1k.bin", 1 << 10);
    lab.makePatternFile("1m.bin", 1 << 20);
    lab.makePatternFile("100m.bin", 100 << 20);
    Service sink;
    net::io_context ioc(1);
    Ticker ticker(ioc, lab);
    std::thread loop([&] { ioc.run(); });
    std::printf("lab h1=%d h2=%d sink=%d ca=%s\n", lab.h1, lab.h2, sink.port,
                lab.caFile().c_str());
    std::fflush(stdout);
    // Serves until the driver closes our standard input or asks it to stop, for at most four
    // hours. (A signal caught by the other thread ends the wait within a second.)
    for (int i = 0; i < 4 * 3600 && !stopAsked; ++i) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char c[256];
            if (::read(0, c, sizeof c) <= 0)
                break;
        }
    }
    ioc.stop();
    loop.join();
    return 0;
}

// Moves `bytes` over `streams` connections at once; MB/s over the time of the slowest.
double parallel(int port, std::uint64_t bytes, bool up, int streams) {
    std::vector<double> rates(static_cast<std::size_t>(streams));
    std::vector<std::thread> threads;
    const std::uint64_t each = bytes / static_cast<std::uint64_t>(streams);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < rates.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                rates[i] = up ? upload(port, each) : download(port, each);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        });
    for (auto& t : threads)
        t.join();
    const double s = seconds(Clock::now() - t0);
    if (std::find(rates.begin(), rates.end(), 0.0) != rates.end())
        return 0;
    return static_cast<double>(each * rates.size()) / 1e6 / s;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return runBench([&] {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "serve")
            return serve();
        if ((mode == "up" || mode == "down") && argc == 5) {
            const int port = std::atoi(argv[2]);
            const long mib = std::clamp(std::atol(argv[3]), 1L, 8192L);
            const int streams = std::clamp(std::atoi(argv[4]), 1, 64);
            std::printf("MB/s %.1f\n", parallel(port, static_cast<std::uint64_t>(mib) << 20,
                                                mode == "up", streams));
            return 0;
        }
        std::fprintf(stderr, "usage: kw-bench-road-lab serve | up|down PORT MIB STREAMS\n");
        return 2;
    });
}
