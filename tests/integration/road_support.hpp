#pragma once
// Helpers for the whole-road tests (viewer -> trial edge -> agent -> lab or TCP service), all on
// loopback, beside the road itself (support/road.hpp): a blocking TCP client whose every wait is
// bounded, the agent's open descriptors, a sampler of its resident memory, a relay that holds
// new connections until released, a TCP service for both half-close orders, redis-server, and
// pattern bytes for large bodies.
#include "support/lab.hpp"
#include "support/process.hpp"
#include "support/road.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kwroad {

using namespace std::chrono_literals;
using kwtest::agentBinary;
using kwtest::curl;
using kwtest::CurlAnswer;
using kwtest::CurlRun;
using kwtest::edgeBinary;
using kwtest::Env;
using kwtest::Road;
using kwtest::rssKiB;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- a blocking TCP client with bounded waits -------------------------------------------------

inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits until `fd` is ready for `events` or the time is up.
inline bool waitReady(int fd, short events, Clock::time_point until) {
    for (int i = 0; i < 100000; ++i) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Sends all of `data` on a socket; false on an error or when `limit` passed first.
inline bool sendAllFd(int fd, std::string_view data, milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!data.empty()) {
        if (!waitReady(fd, POLLOUT, until))
            return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class Sock {
public:
    enum class Read { data, eof, timeout, error };

    explicit Sock(int port) : fd_(connectLoopback(port)) {}
    // Takes over an open descriptor.
    static std::unique_ptr<Sock> adopt(int fd) {
        auto s = std::unique_ptr<Sock>(new Sock(0));
        s->close();
        s->fd_ = fd;
        return s;
    }
    ~Sock() { close(); }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool sendAll(std::string_view data, milliseconds limit = 10s) {
        return sendAllFd(fd_, data, limit);
    }

    // Appends what arrives (at least one byte) to `out`, or reports end of data, a timeout or
    // an error.
    Read readSome(std::string& out, milliseconds limit, std::size_t max = 1 << 16) {
        const auto until = Clock::now() + limit;
        char buf[1 << 16];
        for (int i = 0; i < 100000; ++i) {
            if (!waitReady(fd_, POLLIN, until))
                return Read::timeout;
            const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                return Read::data;
            }
            if (n == 0)
                return Read::eof;
            if (errno != EAGAIN && errno != EINTR)
                return Read::error;
        }
        return Read::timeout;
    }

    // Reads until `out` holds at least `n` bytes.
    bool readAtLeast(std::string& out, std::size_t n, milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0 || readSome(out, left, n - out.size()) != Read::data)
                return false;
        }
        return true;
    }

    // Reads until `out` contains `marker`.
    bool readUntil(std::string& out, std::string_view marker, milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (out.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0 || readSome(out, left) != Read::data)
                return false;
        }
        return true;
    }

    // Reads until end of data; false on a timeout or an error.
    bool readToEof(std::string& out, milliseconds limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0)
                return false;
            const Read r = readSome(out, left);
            if (r == Read::eof)
                return true;
            if (r != Read::data)
                return false;
        }
    }

    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// ---- the agent's memory -----------------------------------------------------------------------

// Samples the resident memory of a process every few milliseconds on a thread of its own and
// keeps the largest value.
class RssSampler {
public:
    explicit RssSampler(int pid) : pid_(pid) {
        thread_ = std::thread([this] {
            for (int i = 0; i < 100000 && !stop_; ++i) {
                const long v = rssKiB(pid_);
                long seen = peak_.load();
                while (v > seen && !peak_.compare_exchange_weak(seen, v)) {
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~RssSampler() { stop(); }
    long stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return peak_;
    }
    long peak() const { return peak_; }

private:
    int pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{-1};
    std::thread thread_;
};

// ---- the agent's descriptors -------------------------------------------------------------------

// The number of open descriptors of `pid` (the entries of /proc/PID/fd); -1 when unreadable.
inline int openFds(int pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec)
        return -1;
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return -1;
        ++n;
    }
    return n;
}

// Waits until `pid` holds at most `level` descriptors, or `limit` passed; the last count.
inline int fdsSettle(int pid, int level, milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    int n = openFds(pid);
    while (n > level && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        n = openFds(pid);
    }
    return n;
}

// ---- TCP helpers run on threads of their own ---------------------------------------------------

// A loopback listener on a free port that hands each accepted socket to `serve` on a thread of
// its own. Ends its threads on destruction (serve functions must return within their own
// bounded waits).
class ThreadServer {
public:
    using Serve = std::function<void(Sock& conn, const std::atomic<bool>& stopping)>;

    explicit ThreadServer(Serve serve) : serve_(std::move(serve)) {
        port = listener_.port();
        acceptor_ = std::thread([this] {
            for (int i = 0; i < 1000000 && !stopping_; ++i) {
                if (!waitReady(listener_.fd(), POLLIN, Clock::now() + 100ms))
                    continue;
                const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                ++accepted;
                std::lock_guard lock(mu_);
                workers_.emplace_back([this, fd] {
                    auto conn = Sock::adopt(fd);
                    serve_(*conn, stopping_);
                });
            }
        });
    }
    ~ThreadServer() {
        stopping_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : workers_)
            if (t.joinable())
                t.join();
    }
    ThreadServer(const ThreadServer&) = delete;
    ThreadServer& operator=(const ThreadServer&) = delete;

    int port = 0;
    std::atomic<int> accepted{0};

private:
    Serve serve_;
    kwtest::HeldPort listener_{true};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Copies bytes both ways between two sockets until both directions have ended, a stop is asked
// for, or nothing moved for `idle`.
inline void relayBytes(int a, int b, const std::atomic<bool>& stopping, milliseconds idle = 30s) {
    bool aOpen = true, bOpen = true;
    auto last = Clock::now();
    char buf[1 << 16];
    while ((aOpen || bOpen) && !stopping && Clock::now() - last < idle) {
        pollfd p[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0},
                       {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
        if (::poll(p, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? aOpen : bOpen) = false;
                continue;
            }
            last = Clock::now();
            if (!sendAllFd(to, std::string_view(buf, static_cast<std::size_t>(n))))
                return;
        }
    }
}

// A TCP relay to `targetPort` that holds every new connection, without reading or connecting
// on, until release() is called.
class HeldRelay {
public:
    explicit HeldRelay(int targetPort)
        : server_([this, targetPort](Sock& conn, const std::atomic<bool>& stopping) {
              {
                  std::unique_lock lock(mu_);
                  cv_.wait_for(lock, 15s, [&] { return released_ || stopping.load(); });
              }
              Sock up(targetPort);
              if (up.ok())
                  relayBytes(conn.fd(), up.fd(), stopping);
          }) {}

    ~HeldRelay() { release(); } // lets held connections go before the server joins them

    int port() const { return server_.port; }
    int accepted() const { return server_.accepted; }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    ThreadServer server_; // last: its threads use the members above
};

// A TCP service for half-close tests. The first byte a client sends picks what it does:
//   'E'  reads to the end of input, then answers "got N\n" (N counts every byte read, the 'E'
//        included) followed by `answerSize` pattern bytes, and closes;
//   'S'  sends `answerSize` pattern bytes at once and closes without reading further.
class HalfCloseService {
public:
    static constexpr std::size_t answerSize = 1 << 20;

    HalfCloseService()
        : server_([](Sock& conn, const std::atomic<bool>&) {
              std::string in;
              if (conn.readSome(in, 10s, 1) != Sock::Read::data)
                  return;
              if (in[0] == 'E' && !conn.readToEof(in, 10s))
                  return;
              std::string answer = in[0] == 'E' ? "got " + std::to_string(in.size()) + "\n" : "";
              answer += pattern();
              conn.sendAll(answer, 10s);
          }) {}

    // The bytes that follow the "got N\n" line (or make up the whole 'S' answer).
    static std::string pattern() {
        std::string p(answerSize, '\0');
        kwtest::PatternBytes gen;
        gen.fill(p.data(), p.size());
        return p;
    }

    int port() const { return server_.port; }

private:
    ThreadServer server_;
};

// redis-server on a loopback port, with no persistence, in a temp dir of its own. It cannot
// listen on port 0 and report its port: it starts on a port that was free a moment ago, and
// again on another when a program took that one meanwhile.
class Redis {
public:
    Redis() : dir_(kwtest::makeTempDir()) {
        for (int attempt = 1; attempt <= kwtest::portTries; ++attempt) {
            port_ = kwtest::freePort();
            p_ = std::make_unique<kwtest::Process>(
                "/usr/bin/redis-server",
                std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1",
                                         "--save", "", "--appendonly", "no", "--dir", dir_,
                                         "--daemonize", "no"},
                Env{});
            if (p_->waitFor("Ready to accept connections", 10s) ||
                p_->output().find("Address already in use") == std::string::npos)
                break;
        }
    }
    ~Redis() {
        p_.reset();
        kwtest::removeTree(dir_);
    }
    int port() const { return port_; }
    ::testing::AssertionResult ready() {
        if (p_->output().find("Ready to accept connections") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "redis-server did not start: " << p_->output();
    }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<kwtest::Process> p_;
};

// ---- large bodies without large memory ---------------------------------------------------------

// Deterministic bytes for large transfers, made and checked 8 bytes at a time (cheap even in a
// debug build): word k of the stream is a mix of k.
inline std::uint64_t patternWord(std::uint64_t k) {
    std::uint64_t z = k * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

class PatternStream {
public:
    // The next `n` bytes of the stream.
    void fill(char* p, std::size_t n) {
        for (std::size_t i = 0; i < n;) {
            const std::size_t in = static_cast<std::size_t>(offset_ % 8);
            if (in == 0 && n - i >= 8) {
                const std::uint64_t w = patternWord(offset_ / 8);
                std::memcpy(p + i, &w, 8);
                i += 8;
                offset_ += 8;
                continue;
            }
            const std::uint64_t w = patternWord(offset_ / 8);
            p[i++] = static_cast<char>(w >> (8 * in));
            ++offset_;
        }
    }

private:
    std::uint64_t offset_ = 0;
};

// Counts bytes and checks them against the pattern stream as they arrive.
class PatternCheck {
public:
    void add(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n;) {
            const std::size_t in = static_cast<std::size_t>(bytes % 8);
            if (in == 0 && n - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                if (w != patternWord(bytes / 8) && firstBad == UINT64_MAX)
                    firstBad = bytes;
                i += 8;
                bytes += 8;
                continue;
            }
            const auto want = static_cast<char>(patternWord(bytes / 8) >> (8 * in));
            if (p[i] != want && firstBad == UINT64_MAX)
                firstBad = bytes;
            ++i;
            ++bytes;
        }
    }
    bool intact(std::uint64_t size) const { return bytes == size && firstBad == UINT64_MAX; }

    std::uint64_t bytes = 0;
    std::uint64_t firstBad = UINT64_MAX; // offset of the first wrong byte
};

inline PatternCheck checkFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    PatternCheck c;
    std::vector<char> buf(1 << 20);
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        c.add(buf.data(), static_cast<std::size_t>(f.gcount()));
    }
    return c;
}

} // namespace kwroad
