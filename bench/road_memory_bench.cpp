// kw-bench-road-memory: the agent's resident memory idle and with many open, idle CONNECT
// tunnels (client -> kw-trial-edge TCP front -> session -> kw-agent -> a TCP service that accepts
// and echoes), read from /proc/PID/status, and again once the clients have closed them. Each
// tunnel carries a few bytes there and back before it idles. For several counts the tunnels are
// opened and closed in turn; with --settle the agent is read once more that long after the last.
//
// Usage: kw-bench-road-memory [TUNNELS...] [--bytes N] [--settle SECONDS]
//        (default 1000 tunnels, 16 bytes each way, no settling)
#include "road_tcp.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

using namespace kwbench;

// Accepts connections and keeps them open, echoing what arrives; closes one when its peer has
// ended its side (the agent passes the client's end on as a half-close). It runs in a child
// process, so that the bench's ends and the service's ends of 10,000 tunnels do not share one
// table of descriptors; the child ends with its parent, or when its owner ends it by PID.
class HoldingService {
public:
    HoldingService() {
        port = listener_.port();
        pid_ = ::fork();
        if (pid_ < 0)
            die("fork failed");
        if (pid_ == 0) {
            serve(listener_.fd());
            ::_exit(0);
        }
    }
    ~HoldingService() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    HoldingService(const HoldingService&) = delete;
    HoldingService& operator=(const HoldingService&) = delete;
    int port = 0;

private:
    static void serve(int listener) {
        const pid_t parent = ::getppid();
        ::fcntl(listener, F_SETFL, O_NONBLOCK); // accepts what is queued, then polls
        std::vector<int> held;
        std::vector<pollfd> fds;
        char buf[4096];
        for (int i = 0; i < 10000000 && ::getppid() == parent; ++i) {
            fds.assign(1, pollfd{listener, POLLIN, 0});
            for (int fd : held)
                fds.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (int k = 0; k < 128 && (fds[0].revents & POLLIN); ++k) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                held.push_back(fd);
            }
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t r = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) {
                    ::send(fds[k].fd, buf, static_cast<std::size_t>(r), MSG_DONTWAIT | MSG_NOSIGNAL);
                    continue;
                }
                ::close(fds[k].fd);
                std::erase(held, fds[k].fd);
            }
        }
    }

    kwtest::HeldPort listener_{true};
    pid_t pid_ = -1;
};

std::size_t countLines(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Waits until the agent's log holds `n` lines with `what`.
bool waitLines(Process& agent, const std::string& what, std::size_t n, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (countLines(agent.output(), what) >= n)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return countLines(agent.output(), what) >= n;
}

// Opens up to `tunnels` connections to `front` in batches of 100; each sends `bytes` and reads
// them back from the echoing service. Returns those that did: a tunnel the road refused is
// closed, and a batch without any working tunnel ends the opening.
std::vector<int> openTunnels(Road& road, int front, int tunnels, std::size_t bytes) {
    std::vector<int> clients;
    const std::string out(bytes, 'm');
    std::string in(bytes, '\0');
    for (int tried = 0; tried < tunnels;) {
        const int batch = std::min(100, tunnels - tried);
        road.agent->output(); // drains the log pipe, which would hold the agent once full
        std::vector<int> fresh;
        for (int i = 0; i < batch; ++i)
            fresh.push_back(connectTo(front));
        std::vector<bool> ok(fresh.size());
        for (std::size_t k = 0; k < fresh.size(); ++k)
            ok[k] = sendAll(fresh[k], out.data(), bytes);
        const auto before = clients.size();
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            if (ok[k] && recvAll(fresh[k], in.data(), bytes) && in == out)
                clients.push_back(fresh[k]);
            else
                ::close(fresh[k]);
        }
        tried += batch;
        if (clients.size() == before)
            break;
    }
    return clients;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return runBench([&] {
        raiseFdLimit();
        std::vector<int> counts;
        std::size_t bytes = 16;
        int settle = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--bytes" && i + 1 < argc)
                bytes = static_cast<std::size_t>(std::clamp(std::atoi(argv[++i]), 1, 65536));
            else if (a == "--settle" && i + 1 < argc)
                settle = std::clamp(std::atoi(argv[++i]), 0, 600);
            else
                counts.push_back(std::clamp(std::atoi(argv[i]), 1, 10000));
        }
        if (counts.empty())
            counts.push_back(1000);

        HoldingService service;
        Road road;
        road.startEdge({"idle:9000"});
        road.startAgent({{"KW_ALLOW_TCP", "idle:9000=127.0.0.1:" + std::to_string(service.port)}});
        const int front = road.tcpFront("idle:9000");
        const int agentPid = road.agent->pid();
        const int edgePid = road.edge->pid();

        // One tunnel opened and closed first, so that "idle" is the agent after first use.
        for (int fd : openTunnels(road, front, 1, bytes))
            ::close(fd);
        std::size_t closedSoFar = 1;
        if (!waitLines(*road.agent, "TCP idle:9000 closed", closedSoFar, 10s))
            die("first tunnel did not close: " + road.agent->output());
        std::this_thread::sleep_for(1s);
        const long idle = rssKiB(agentPid);
        std::printf("kw-bench-road-memory: idle CONNECT tunnels through the trial edge's TCP "
                    "front, %zu bytes each way per tunnel\n",
                    bytes);
        std::printf("agent RSS idle %ld KiB; edge RSS idle %ld KiB\n", idle, rssKiB(edgePid));

        for (int tunnels : counts) {
            const auto t0 = Clock::now();
            const std::vector<int> clients = openTunnels(road, front, tunnels, bytes);
            const double openSecs = seconds(Clock::now() - t0);
            const auto opened = static_cast<double>(std::max<std::size_t>(clients.size(), 1));
            std::this_thread::sleep_for(1s);
            const long open = rssKiB(agentPid);
            std::printf("agent RSS with %d tunnels (%zu open) %ld KiB (%.2f KiB per open "
                        "tunnel); edge RSS %ld KiB; opened in %.2f s\n",
                        tunnels, clients.size(), open, static_cast<double>(open - idle) / opened,
                        rssKiB(edgePid), openSecs);
            for (int fd : clients)
                ::close(fd);
            closedSoFar += clients.size();
            const bool closed = waitLines(*road.agent, "TCP idle:9000 closed", closedSoFar, 60s);
            std::this_thread::sleep_for(1s);
            std::printf("agent RSS after %d tunnels closed %ld KiB%s\n", tunnels,
                        rssKiB(agentPid), closed ? "" : " (not every tunnel had closed)");
            std::fflush(stdout);
        }
        if (settle > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(settle));
            std::printf("agent RSS %d s after the load %ld KiB\n", settle, rssKiB(agentPid));
        }
        road.agent->output(); // drain the log pipe
        return 0;
    });
}
