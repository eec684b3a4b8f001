#pragma once
// A scripted edge for the real agent, for faults the trial edge cannot make: a TLS listener on
// loopback with a certificate of a test CA for "edge.test", driven from the test's thread with
// calls whose every wait is bounded. It answers any tunnel request with 101 (it checks no
// signature: the agent's state directory holds a membership record) and then speaks the
// session's frames byte for byte, malformed ones included.
#include "base/file.hpp"
#include "mux/peer.hpp"
#include "road_support.hpp"
#include "support/pki.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>

namespace kwroad {

using kw::muxtest::Frame;
namespace flag = kw::mux::flag;

// The agent's end of one connection, on the TLS server side.
class EdgeConn {
public:
    EdgeConn(int fd, SSL_CTX* ctx) : fd_(fd), ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd_); }
    ~EdgeConn() {
        SSL_free(ssl_);
        ::close(fd_);
    }
    EdgeConn(const EdgeConn&) = delete;
    EdgeConn& operator=(const EdgeConn&) = delete;

    // The TLS handshake; false, with the reason in `error`, when it failed.
    bool handshake(milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        for (int i = 0; i < 100000; ++i) {
            const int r = SSL_accept(ssl_);
            if (r == 1)
                return true;
            if (!waitFor(r, until))
                return false;
        }
        return false;
    }

    // Reads the tunnel request's head and answers 101.
    bool upgrade(milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        while (in.find("\r\n\r\n") == std::string::npos)
            if (readSome(std::chrono::duration_cast<milliseconds>(until - Clock::now())) !=
                Sock::Read::data)
                return false;
        head = in.substr(0, in.find("\r\n\r\n") + 4);
        in.erase(0, head.size());
        return send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Upgrade: keldarwick-tunnel/1\r\n\r\n");
    }

    // Sends all of `bytes`; false when the connection failed or `limit` passed first.
    bool send(std::string_view bytes, milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        for (int i = 0; i < 100000 && !bytes.empty(); ++i) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n > 0)
                bytes.remove_prefix(static_cast<std::size_t>(n));
            else if (!waitFor(n, until))
                return false;
        }
        return bytes.empty();
    }

    // Appends what arrives within `limit` (at least one byte) to `in`.
    Sock::Read readSome(milliseconds limit) {
        const auto until = Clock::now() + limit;
        char buf[1 << 16];
        for (int i = 0; i < 100000; ++i) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                in.append(buf, static_cast<std::size_t>(n));
                return Sock::Read::data;
            }
            const int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
                return Sock::Read::eof;
            if (!waitFor(n, until))
                return error.empty() ? Sock::Read::timeout : Sock::Read::error;
        }
        return Sock::Read::timeout;
    }

    // Reads until the agent closes the connection; false when `limit` passed first.
    bool readToEnd(milliseconds limit) {
        const auto until = Clock::now() + limit;
        for (int i = 0; i < 100000; ++i) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            const auto r = readSome(std::max(left, milliseconds(1)));
            if (r == Sock::Read::eof || r == Sock::Read::error)
                return true;
            if (r == Sock::Read::timeout)
                return false;
        }
        return false;
    }

    // The whole frames of `in`, taken out of it.
    std::vector<Frame> take() {
        std::vector<Frame> out;
        for (;;) {
            if (in.size() < kw::mux::headerSize)
                break;
            kw::mux::FrameHeader h;
            kw::mux::decodeHeader(
                {reinterpret_cast<const std::uint8_t*>(in.data()), kw::mux::headerSize}, h);
            const std::size_t body = h.type == kw::mux::FrameType::data ? h.length : 0;
            if (in.size() - kw::mux::headerSize < body)
                break;
            out.push_back(Frame{h, in.substr(kw::mux::headerSize, body)});
            in.erase(0, kw::mux::headerSize + body);
        }
        return out;
    }

    // Ends the sending side of TCP without a TLS close: the agent's reads fail.
    void cutWrite() { ::shutdown(fd_, SHUT_WR); }

    // Opens stream `sid`, sends `opening` (frames for it) and one request on it, and reads
    // frames until its answer holds `until`; then resets the stream. The frames of other
    // streams that arrive meanwhile are appended to `others`.
    ::testing::AssertionResult exchange(std::uint32_t sid,
                                        const std::string& request,
                                        const std::string& until,
                                        std::string& answer,
                                        std::vector<Frame>& others,
                                        const std::string& opening = "",
                                        milliseconds limit = 10s) {
        if (!send(kw::muxtest::windowUpdate(flag::syn, sid, 0) + opening +
                  kw::muxtest::dataFrame(0, sid, request)))
            return ::testing::AssertionFailure() << "request not sent: " << error;
        const auto deadline = Clock::now() + limit;
        bool acked = false;
        for (int i = 0; i < 100000 && answer.find(until) == std::string::npos; ++i) {
            for (auto& f : take()) {
                if (f.h.streamId != sid)
                    others.push_back(std::move(f));
                else if (f.h.has(flag::ack))
                    acked = true;
                else
                    answer += f.payload;
            }
            if (answer.find(until) != std::string::npos)
                break;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || readSome(left) != Sock::Read::data)
                return ::testing::AssertionFailure()
                       << "no answer on stream " << sid << ": " << answer << error;
        }
        send(kw::muxtest::windowUpdate(flag::rst, sid, 0));
        if (!acked)
            return ::testing::AssertionFailure() << "stream " << sid << " got no ACK";
        return ::testing::AssertionSuccess();
    }

    std::string head; // the tunnel request's head
    std::string in;   // received and not yet taken
    std::string error;

private:
    // After an SSL call returned `r`: waits until the socket is ready for what it wants.
    bool waitFor(int r, Clock::time_point until) {
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            char text[256] = "";
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            error =
                "ssl error " + std::to_string(e) + " " + text + " errno " + std::to_string(errno);
            ERR_clear_error();
            return false;
        }
        return waitReady(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until);
    }

    int fd_;
    SSL* ssl_;
};

class ScriptedEdge {
public:
    struct Options {
        bool tls11Only = false; // offers TLS 1.0 and 1.1 only
        int receiveBuffer = 0;  // SO_RCVBUF of the agents' connections; 0: the system's
    };

    // Keeps its CA certificate and the agents' state directories in `dir`.
    explicit ScriptedEdge(std::string dir) : ScriptedEdge(std::move(dir), Options{}) {}
    ScriptedEdge(std::string dir, Options o)
        : dir_(std::move(dir)), ctx_(SSL_CTX_new(TLS_server_method())) {
        kwtest::writeText(dir_ + "/edge-ca.pem", ca_.own.certPem());
        SSL_CTX_use_certificate(ctx_, cert_.cert);
        SSL_CTX_use_PrivateKey(ctx_, cert_.key);
        if (o.tls11Only) {
            SSL_CTX_set_security_level(ctx_, 0);
            SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
        }
        if (o.receiveBuffer > 0) // taken over by the accepted connections
            ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer,
                         sizeof o.receiveBuffer);
        ::fcntl(listener_.fd(), F_SETFL, O_NONBLOCK);
    }
    ~ScriptedEdge() { SSL_CTX_free(ctx_); }
    ScriptedEdge(const ScriptedEdge&) = delete;
    ScriptedEdge& operator=(const ScriptedEdge&) = delete;

    int port() const { return listener_.port(); }

    // The next connection, before its handshake; null when none came within `limit`.
    std::unique_ptr<EdgeConn> accept(milliseconds limit = 10s) {
        if (!waitReady(listener_.fd(), POLLIN, Clock::now() + limit))
            return nullptr;
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return nullptr;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_unique<EdgeConn>(fd, ctx_);
    }

    // The next tunnel: accepted, shaken hands with and upgraded; null on a failure.
    std::unique_ptr<EdgeConn> tunnel(milliseconds limit = 10s) {
        auto c = accept(limit);
        if (!c || !c->handshake() || !c->upgrade())
            return nullptr;
        return c;
    }

    // An agent's environment for this edge, with a state directory called `state` that holds a
    // membership record.
    Env agentEnv(const std::string& state) const {
        const std::string path = dir_ + "/" + state;
        if (!kw::makeDirs(path, 0700) ||
            !kw::writeFile(path + "/joined.json", R"({"id":1,"edge":"edge.test"})", 0600))
            throw std::runtime_error("cannot make the state directory " + path);
        return Env{{"KW_EDGE", "edge.test"},
                   {"KW_EDGE_IP", "127.0.0.1:" + std::to_string(port())},
                   {"KW_STATE", path},
                   {"KW_CA_FILE", dir_ + "/edge-ca.pem"}};
    }

private:
    std::string dir_;
    kwtest::TestCa ca_{"kw scripted edge CA"};
    kwtest::KeyCert cert_ = ca_.issue("edge", "DNS:edge.test");
    SSL_CTX* ctx_;
    kwtest::HeldPort listener_{true};
};

// Waits until process `pid` has at most `fds` descriptors open (a closed connection's may go a
// moment after the next tunnel is up); returns the last count.
inline int settledFds(int pid, int fds) {
    int n = kwtest::fdCount(pid);
    for (int i = 0; i < 100 && n > fds; ++i) {
        std::this_thread::sleep_for(50ms);
        n = kwtest::fdCount(pid);
    }
    return n;
}

} // namespace kwroad
