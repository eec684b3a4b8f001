// kw-bench-road-memory: the agent's resident memory idle and with many open, idle CONNECT
// tunnels (client -> kw-trial-edge TCP front -> session -> kw-agent -> a TCP service that accepts
// and holds), read from /proc/PID/status, and again once the clients have closed them.
//
// Usage: kw-bench-road-memory [TUNNELS]   (default 1000)
#include "road_common.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kwbench;

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die(std::string("connect: ") + std::strerror(errno));
    return fd;
}

// Accepts connections and keeps them open, sending nothing; closes one when its peer has ended
// its side (the agent passes the client's end on as a half-close).
class HoldingService {
public:
    HoldingService() {
        port = listener_.port();
        thread_ = std::thread([this] {
            std::vector<pollfd> fds;
            char buf[4096];
            for (int i = 0; i < 10000000 && !stop_; ++i) {
                fds.assign(1, pollfd{listener_.fd(), POLLIN, 0});
                for (int fd : held_)
                    fds.push_back(pollfd{fd, POLLIN, 0});
                if (::poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                if (fds[0].revents & POLLIN) {
                    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        held_.push_back(fd);
                        ++accepted;
                    }
                }
                for (std::size_t k = 1; k < fds.size(); ++k) {
                    if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    if (::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                        continue;
                    ::close(fds[k].fd);
                    std::erase(held_, fds[k].fd);
                }
            }
        });
    }
    ~HoldingService() {
        stop_ = true;
        thread_.join();
        for (int fd : held_)
            ::close(fd);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    kwtest::HeldPort listener_{true};
    std::atomic<bool> stop_{false};
    std::vector<int> held_; // touched by the service's thread only
    std::thread thread_;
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

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return runBench([&] {
        raiseFdLimit();
        const int tunnels = argc > 1 ? std::max(1, std::min(10000, std::atoi(argv[1]))) : 1000;

        HoldingService service;
        Road road;
        road.startEdge({"idle:9000"});
        road.startAgent({{"KW_ALLOW_TCP", "idle:9000=127.0.0.1:" + std::to_string(service.port)}});
        const int front = road.tcpFront("idle:9000");
        const int agentPid = road.agent->pid();
        const int edgePid = road.edge->pid();

        // One tunnel opened and closed first, so that "idle" is the agent after first use.
        {
            const int fd = connectTo(front);
            if (!waitLines(*road.agent, "TCP idle:9000 opened", 1, 10s))
                die("first tunnel did not open: " + road.agent->output());
            ::close(fd);
            if (!waitLines(*road.agent, "TCP idle:9000 closed", 1, 10s))
                die("first tunnel did not close: " + road.agent->output());
        }
        std::this_thread::sleep_for(1s);
        const long idle = rssKiB(agentPid);
        const long edgeIdle = rssKiB(edgePid);

        std::vector<int> clients;
        const auto t0 = Clock::now();
        for (int opened = 0; opened < tunnels;) {
            const int batch = std::min(100, tunnels - opened);
            for (int i = 0; i < batch; ++i)
                clients.push_back(connectTo(front));
            opened += batch;
            if (!waitLines(*road.agent, "TCP idle:9000 opened",
                           static_cast<std::size_t>(opened) + 1, 20s))
                die("only " +
                    std::to_string(countLines(road.agent->output(), "TCP idle:9000 opened") - 1) +
                    " of " + std::to_string(opened) + " tunnels opened");
        }
        const double openSecs = seconds(Clock::now() - t0);
        std::this_thread::sleep_for(1s);
        const long open = rssKiB(agentPid);
        const long edgeOpen = rssKiB(edgePid);

        for (int fd : clients)
            ::close(fd);
        const bool closed = waitLines(*road.agent, "TCP idle:9000 closed",
                                      static_cast<std::size_t>(tunnels) + 1, 60s);
        std::this_thread::sleep_for(1s);
        const long after = rssKiB(agentPid);

        std::printf(
            "kw-bench-road-memory: %d idle CONNECT tunnels through the trial edge's TCP front\n",
            tunnels);
        std::printf("agent RSS idle                 %8ld KiB\n", idle);
        std::printf("agent RSS with %5d tunnels    %8ld KiB  (+%ld KiB, %.1f KiB per tunnel)\n",
                    tunnels, open, open - idle, static_cast<double>(open - idle) / tunnels);
        std::printf("agent RSS after they closed    %8ld KiB%s\n", after,
                    closed ? "" : "  (not every tunnel had closed)");
        std::printf("edge RSS idle / with tunnels   %8ld / %ld KiB\n", edgeIdle, edgeOpen);
        std::printf("opening %d tunnels took %.2f s; the service accepted %d connections\n",
                    tunnels, openSecs, service.accepted.load() - 1);
        return 0;
    });
}
