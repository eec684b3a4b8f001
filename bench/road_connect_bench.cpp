// kw-bench-road-connect: bulk throughput of one TCP stream through the trial edge's TCP front and
// the agent's CONNECT splice (client -> kw-trial-edge -> session -> kw-agent -> service), against
// a direct TCP connection to the same service in the same run. Both directions: an upload that
// the service counts and a download that the service generates. The CPU time that the agent and
// the edge spent is read from /proc.
//
// Usage: kw-bench-road-connect [MIB]   (default 1024 MiB per transfer)
#include "road_tcp.hpp"

#include <csignal>

using namespace kwbench;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return runBench([&] {
        const long mib = argc > 1 ? std::max(16L, std::min(8192L, std::atol(argv[1]))) : 1024;
        const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;

        Service service;
        Road road;
        road.startEdge({"sink:9000"});
        road.startAgent({{"KW_ALLOW_TCP", "sink:9000=127.0.0.1:" + std::to_string(service.port)}});
        const int front = road.tcpFront("sink:9000");
        // One short transfer each way first, so that the figures do not include first-use costs.
        upload(front, 8 << 20);
        download(front, 8 << 20);

        std::printf(
            "kw-bench-road-connect: one TCP stream, %ld MiB per transfer, loopback, %u cores\n",
            mib, std::thread::hardware_concurrency());
        std::printf("%-38s %10s %12s %12s\n", "path", "MB/s", "agent cpu s", "edge cpu s");
        struct Row {
            const char* name;
            int port;
            bool up;
        };
        const Row rows[] = {
            {"direct TCP, upload", service.port, true},
            {"edge + agent CONNECT, upload", front, true},
            {"direct TCP, download", service.port, false},
            {"edge + agent CONNECT, download", front, false},
        };
        for (const auto& r : rows) {
            const double a0 = cpuSeconds(road.agent->pid()), e0 = cpuSeconds(road.edge->pid());
            const double mbs = r.up ? upload(r.port, bytes) : download(r.port, bytes);
            const double a1 = cpuSeconds(road.agent->pid()), e1 = cpuSeconds(road.edge->pid());
            std::printf("%-38s %10.0f %12.2f %12.2f\n", r.name, mbs, a1 - a0, e1 - e0);
            std::fflush(stdout);
        }
        road.agent->output(); // drain the log pipe
        std::printf("agent RSS after the run: %ld KiB\n", rssKiB(road.agent->pid()));
        return 0;
    });
}
