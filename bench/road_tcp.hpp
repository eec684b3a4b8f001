#pragma once
// The bulk TCP pieces of the whole-road benches: a service that counts uploads and generates
// downloads, and the clients that time one transfer, or several in parallel, through any port
// that leads to it (the service itself, a TCP front of the trial edge, a forwarded port).
#include "road_common.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kwbench {

inline constexpr std::size_t piece = 256 * 1024;

inline int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // No transfer may hang the bench: blocking calls give up after 20 s of silence.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

inline bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

inline bool recvAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The service: 'U' then bytes until end of input, answered with their count (8 bytes); or 'D'
// and an 8-byte count, answered with that many bytes. One thread per connection.
class Service {
public:
    Service() {
        port = listener_.port();
        acceptor_ = std::thread([this] {
            for (int i = 0; i < 100000 && !stop_; ++i) {
                pollfd p{listener_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    workers_.emplace_back([fd] { serve(fd); });
            }
        });
    }
    ~Service() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : workers_)
            t.join();
    }

    int port = 0;

private:
    static void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::vector<char> buf(piece);
        char mode = 0;
        if (recvAll(fd, &mode, 1) && mode == 'U') {
            std::uint64_t count = 0;
            for (;;) {
                const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                if (r <= 0)
                    break;
                count += static_cast<std::uint64_t>(r);
            }
            sendAll(fd, reinterpret_cast<const char*>(&count), sizeof count);
        } else if (mode == 'D') {
            std::uint64_t left = 0;
            if (recvAll(fd, reinterpret_cast<char*>(&left), sizeof left)) {
                std::memset(buf.data(), 'd', buf.size());
                while (left > 0) {
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                    if (!sendAll(fd, buf.data(), n))
                        break;
                    left -= n;
                }
            }
        }
        ::close(fd);
    }

    kwtest::HeldPort listener_{true};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Uploads `bytes` and waits for the service's count; returns MB/s (0 on failure).
inline double upload(int port, std::uint64_t bytes) {
    const int fd = connectTo(port);
    std::vector<char> buf(piece, 'u');
    const auto t0 = Clock::now();
    bool ok = sendAll(fd, "U", 1);
    for (std::uint64_t left = bytes; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        ok = sendAll(fd, buf.data(), n);
        left -= n;
    }
    ::shutdown(fd, SHUT_WR);
    std::uint64_t counted = 0;
    ok = ok && recvAll(fd, reinterpret_cast<char*>(&counted), sizeof counted);
    const double s = seconds(Clock::now() - t0);
    ::close(fd);
    if (!ok || counted != bytes) {
        std::fprintf(stderr, "upload: service counted %llu of %llu bytes\n",
                     static_cast<unsigned long long>(counted),
                     static_cast<unsigned long long>(bytes));
        return 0;
    }
    return static_cast<double>(bytes) / 1e6 / s;
}

// Asks the service for `bytes` and reads them to the end; returns MB/s (0 on failure).
inline double download(int port, std::uint64_t bytes) {
    const int fd = connectTo(port);
    std::vector<char> buf(piece);
    const auto t0 = Clock::now();
    char req[9] = {'D'};
    std::memcpy(req + 1, &bytes, sizeof bytes);
    bool ok = sendAll(fd, req, sizeof req);
    std::uint64_t got = 0;
    while (ok) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0)
            ok = false;
        if (r <= 0)
            break;
        got += static_cast<std::uint64_t>(r);
    }
    const double s = seconds(Clock::now() - t0);
    ::close(fd);
    if (!ok || got != bytes) {
        std::fprintf(stderr, "download: got %llu of %llu bytes\n",
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
        return 0;
    }
    return static_cast<double>(bytes) / 1e6 / s;
}

} // namespace kwbench
