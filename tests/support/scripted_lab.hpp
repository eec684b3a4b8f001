#pragma once
// A scripted TLS lab for tests: a loopback TLS server that runs the test's own script on every
// connection it accepts, for answers no ordinary server gives (a 101 right after the request
// head, a connection dropped after a request head was read, an answer cut in the middle).
//
// It presents the Lab's certificate (valid for the lab names, issued by the test CA that the
// tests give as the system roots), selects no ALPN protocol (clients speak HTTP/1.1), and runs
// each connection on a thread of its own with blocking OpenSSL calls whose every wait is
// bounded. Scripts run on those threads: they report through atomics or their own locks, never
// through test assertions.
#include "support/lab.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kwtest {

// One accepted TLS connection of a ScriptedLab.
class LabConn {
public:
    using Clock = std::chrono::steady_clock;

    LabConn(SSL* ssl, int fd, const std::atomic<bool>& stopping, std::atomic<int>& heads)
        : ssl_(ssl), fd_(fd), stopping_(stopping), heads_(heads) {}
    ~LabConn() { close(); }
    LabConn(const LabConn&) = delete;
    LabConn& operator=(const LabConn&) = delete;

    // The next request head (up to and including the blank line), counted in the lab's
    // `heads`; empty at the end of data, on an error or when `limit` passed first. What came
    // behind the head stays in `buffered`.
    std::string readHead(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = Clock::now() + limit;
        for (;;) {
            const auto end = buffered.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = buffered.substr(0, end + 4);
                buffered.erase(0, end + 4);
                ++heads_;
                return head;
            }
            if (!fill(until))
                return {};
        }
    }

    // Reads until `buffered` holds at least `n` bytes; false when it cannot.
    bool readAtLeast(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = Clock::now() + limit;
        while (buffered.size() < n)
            if (!fill(until))
                return false;
        return true;
    }

    // Reads into `buffered` until the client ends the connection; false on a time-out.
    bool readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = Clock::now() + limit;
        for (;;) {
            if (!fill(until))
                return ended_;
        }
    }

    bool write(std::string_view data) {
        while (!data.empty() && ssl_) {
            const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return ssl_ != nullptr;
    }

    // Ends the connection as a crashing lab would: no TLS close_notify, input discarded.
    void drop() {
        if (!ssl_)
            return;
        SSL_free(ssl_);
        ssl_ = nullptr;
        ::close(fd_);
        fd_ = -1;
    }

    // Resets the connection: no TLS close_notify, and a TCP reset instead of the end of data.
    void reset() {
        if (!ssl_)
            return;
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        drop();
    }

    // Ends the connection in order: close_notify, then the socket.
    void close() {
        if (!ssl_)
            return;
        SSL_shutdown(ssl_);
        drop();
    }

    std::string buffered; // bytes read and not yet handed out

private:
    // Reads what arrives into `buffered`; false at the end of data, on an error, at `until` or
    // when the lab stops.
    bool fill(Clock::time_point until) {
        for (int i = 0; i < 100000 && ssl_; ++i) {
            if (SSL_pending(ssl_) == 0) {
                if (stopping_ || Clock::now() >= until)
                    return false;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
            }
            char buf[16384];
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                buffered.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            const int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                continue;
            ended_ = true; // close_notify, end of data without it, or a reset
            return false;
        }
        return false;
    }

    SSL* ssl_;
    int fd_;
    const std::atomic<bool>& stopping_;
    std::atomic<int>& heads_;
    bool ended_ = false;
};

class ScriptedLab {
public:
    // Runs on the connection's own thread; `index` counts the lab's connections from 0.
    using Script = std::function<void(LabConn& conn, int index)>;

    ScriptedLab(const Lab& lab, Script script)
        : ScriptedLab(lab.dir + "/lab.crt", lab.dir + "/lab.key", std::move(script)) {}

    // Presents the certificate (chain) and key of the given PEM files instead of the Lab's.
    ScriptedLab(const std::string& certFile, const std::string& keyFile, Script script)
        : script_(std::move(script)) {
        // A script that writes after the client left gets an error, not a SIGPIPE that would
        // end the test.
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_)
            SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("scripted lab: cannot load the lab certificate");
        port = listener_.port();
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~ScriptedLab() {
        stopping_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : workers_)
            if (t.joinable())
                t.join();
        SSL_CTX_free(ctx_);
    }
    ScriptedLab(const ScriptedLab&) = delete;
    ScriptedLab& operator=(const ScriptedLab&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    int port = 0;
    std::atomic<int> accepted{0}; // connections taken
    std::atomic<int> heads{0};    // request heads read by the scripts (LabConn::readHead)

private:
    void acceptLoop() {
        for (int i = 0; i < 1000000 && !stopping_; ++i) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Blocking calls wait at most this long.
            const timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            const int index = accepted++;
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, fd, index] {
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(fd);
                    return;
                }
                LabConn conn(ssl, fd, stopping_, heads);
                script_(conn, index);
            });
        }
    }

    Script script_;
    SSL_CTX* ctx_ = nullptr;
    HeldPort listener_{true};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace kwtest
