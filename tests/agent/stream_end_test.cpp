// What goes with a stream: when the edge resets a stream or the session ends, a CONNECT splice
// and a lab exchange on that stream end at once and close their connections, even when the
// service ignores the end of its input or the lab has stopped reading. The agent serves a
// server-role session over an in-memory pipe; a scripted peer plays the edge frame by frame.
#include "agent/agent.hpp"
#include "mux/peer.hpp"
#include "support/lab.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using namespace kw::muxtest;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace flag = kw::mux::flag;
using tcp = net::ip::tcp;
using kw::use_tuple;
using Clock = std::chrono::steady_clock;

const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

// How the edge lets go of the stream.
enum class End { reset, sessionEnd };

std::string endName(End e) { return e == End::reset ? "reset" : "sessionEnd"; }

tcp::endpoint loopback() { return {net::ip::make_address("127.0.0.1"), 0}; }

std::string addressOf(const tcp::acceptor& a) {
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// True once the peer of `fd` has closed the connection (seen without reading).
bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The agent on a server-role session, the edge a scripted peer on the other end of the pipe.
// Everything runs on `ioc`, driven by the test thread.
class EdgePeer : public ::testing::Test {
protected:
    void start(const kw::config::Table& allowed, const kw::config::Table& tcpTable = {}) {
        agent = kw::agent::Agent::NewAgent(allowed, log);
        agent->WithTCP(tcpTable);
        auto [a, b] = kw::makeMemoryPipe(ioc.get_executor());
        auto s = kw::MuxSession::create(std::move(a), quietConfig(), kw::MuxRole::server);
        ASSERT_TRUE(s.has_value());
        session = std::move(*s);
        peer = std::make_unique<Peer>(std::move(b));
        net::co_spawn(ioc, kw::http::serve(*session, *agent, kw::http::ServerConfig{}),
                      net::detached);
    }
    void TearDown() override {
        if (session)
            session->close();
        runFor(ioc, 20ms);
    }

    // Takes the agent's frames for the stream: answer bytes, returned credit, flags.
    void collect() {
        for (auto& f : peer->take()) {
            if (f.h.streamId != sid)
                continue;
            if (f.h.type == kw::mux::FrameType::data)
                answer += f.payload;
            else if (f.h.length > 0) {
                window += f.h.length;
                lastCredit = Clock::now();
            }
            agentSentEnd = agentSentEnd || (f.h.flags & (flag::fin | flag::rst)) != 0;
        }
    }
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        return runUntil(
            ioc,
            [&] {
                collect();
                return pred();
            },
            limit);
    }

    // Opens the stream with `head` as its first data.
    void open(const std::string& head) {
        peer->send(dataFrame(flag::syn, sid, head));
        window -= head.size();
    }

    // Sends bytes within the stream's send window until the agent stops taking them: the window
    // is used up and no credit has come back for a second. False when it never stalls.
    bool feedUntilStalled(std::size_t most = 64u << 20) {
        const std::string piece = pattern(16 * 1024);
        std::size_t sent = 0;
        lastCredit = Clock::now();
        const auto giveUp = Clock::now() + 60s;
        while (sent < most && Clock::now() < giveUp) {
            collect();
            if (window == 0) {
                if (Clock::now() - lastCredit > 1s)
                    return true;
                runFor(ioc, 5ms);
                continue;
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(window, piece.size()));
            peer->send(dataFrame(0, sid, piece.substr(0, n)));
            window -= n;
            sent += n;
            ioc.restart();
            ioc.poll();
        }
        return false;
    }

    void end(End how) {
        if (how == End::reset)
            peer->send(windowUpdate(flag::rst, sid, 0));
        else
            peer->close();
    }

    bool logged(const std::string& message) {
        std::lock_guard lock(mu);
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
    std::string allLogged() {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }

    std::mutex mu;
    std::vector<std::string> lines;
    kw::Logger log{[this](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l.substr(29, l.size() - 30));
    }};
    net::io_context ioc;
    std::unique_ptr<kw::agent::Agent> agent;
    std::unique_ptr<kw::MuxSession> session;
    std::unique_ptr<Peer> peer;

    const std::uint32_t sid = 1;
    std::string answer;            // what the agent sent on the stream
    std::uint64_t window = 262144; // the edge's send window
    Clock::time_point lastCredit = Clock::now();
    bool agentSentEnd = false; // a FIN or RST from the agent
};

// ---- CONNECT splices ----------------------------------------------------------------------------

// A TCP service that ignores the end of its input: it reads until then and keeps its connection
// open, silent.
net::awaitable<void>
ignoreTheEnd(tcp::acceptor& acc, tcp::socket& held, std::string& received, bool& sawEnd) {
    auto [ec] = co_await acc.async_accept(held, use_tuple);
    if (ec)
        co_return;
    std::array<char, 4096> buf;
    for (int i = 0; i < 100000; ++i) {
        auto [rec, n] = co_await held.async_read_some(net::buffer(buf), use_tuple);
        received.append(buf.data(), n);
        if (rec) {
            sawEnd = rec == net::error::eof;
            co_return;
        }
    }
}

class ConnectEnd : public EdgePeer, public ::testing::WithParamInterface<End> {};

INSTANTIATE_TEST_SUITE_P(Agent,
                         ConnectEnd,
                         ::testing::Values(End::reset, End::sessionEnd),
                         [](const auto& p) { return endName(p.param); });

TEST_P(ConnectEnd, closesTheSpliceAndTheServiceConnection) {
    tcp::acceptor acc(ioc, loopback());
    tcp::socket held(ioc);
    std::string received;
    bool sawEnd = false;
    net::co_spawn(ioc, ignoreTheEnd(acc, held, received, sawEnd), net::detached);
    start({}, {{"hold:7000", addressOf(acc)}});

    open("CONNECT hold:7000 HTTP/1.1\r\nHost: hold:7000\r\n\r\nhello");
    ASSERT_TRUE(until([&] {
        return answer == established && received == "hello" && logged("TCP hold:7000 opened");
    })) << answer
        << "\n"
        << allLogged();

    end(GetParam());
    ASSERT_TRUE(until([&] { return logged("TCP hold:7000 closed"); })) << allLogged();
    EXPECT_TRUE(until([&] { return sawEnd; }));
    // The agent's socket is closed, not only half-closed: a write of the service fails soon.
    EXPECT_TRUE(until([&] {
        return ::send(held.native_handle(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
               errno != EAGAIN && errno != EINTR;
    }));
    if (GetParam() == End::reset) {
        EXPECT_FALSE(agentSentEnd) << "nothing goes out for a reset stream";
    }
}

TEST_F(EdgePeer, edgeHalfCloseStillOnlyHalfClosesTowardTheService) {
    tcp::acceptor acc(ioc, loopback());
    tcp::socket held(ioc);
    std::string received;
    bool sawEnd = false;
    net::co_spawn(ioc, ignoreTheEnd(acc, held, received, sawEnd), net::detached);
    start({}, {{"hold:7000", addressOf(acc)}});

    open("CONNECT hold:7000 HTTP/1.1\r\nHost: hold:7000\r\n\r\nhello");
    ASSERT_TRUE(until([&] { return answer == established && received == "hello"; }));
    peer->send(windowUpdate(flag::fin, sid, 0));
    ASSERT_TRUE(until([&] { return sawEnd; }));
    // The service may still answer after the end of its input, and its answer reaches the edge.
    ASSERT_EQ(net::write(held, net::buffer(std::string("late answer"))), 11u);
    EXPECT_TRUE(until([&] { return answer == established + "late answer"; })) << answer;
    EXPECT_FALSE(logged("TCP hold:7000 closed"));
    held.close();
    EXPECT_TRUE(until([&] { return logged("TCP hold:7000 closed") && agentSentEnd; }))
        << allLogged();
}

// ---- lab exchanges ------------------------------------------------------------------------------

kwtest::Lab* lab = nullptr;

// A TLS lab for the public names that reads one request head and then never reads again; with
// `upgrade` it first answers 101 to a WebSocket handshake. Its small receive buffer makes the
// agent's writes back up soon.
class StuckLab {
public:
    StuckLab(net::io_context& ioc, bool upgrade) : ctx_(ssl::context::tls_server), acc_(ioc) {
        ctx_.use_certificate_chain_file(lab->dir + "/lab.crt");
        ctx_.use_private_key_file(lab->dir + "/lab.key", ssl::context::pem);
        acc_.open(tcp::v4());
        acc_.set_option(net::socket_base::receive_buffer_size(16 * 1024));
        acc_.bind(loopback());
        acc_.listen();
        net::co_spawn(ioc, serve(upgrade), net::detached);
    }

    std::string address() const { return addressOf(acc_); }
    bool headSeen() const { return !head.empty(); }
    bool closed() { return stream_ && peerClosed(stream_->next_layer().native_handle()); }

    std::string head;

private:
    net::awaitable<void> serve(bool upgrade) {
        auto [ec, sock] = co_await acc_.async_accept(use_tuple);
        if (ec)
            co_return;
        stream_.emplace(std::move(sock), ctx_);
        auto [hec] = co_await stream_->async_handshake(ssl::stream_base::server, use_tuple);
        if (hec)
            co_return;
        std::string buf;
        auto [rec, n] = co_await net::async_read_until(*stream_, net::dynamic_buffer(buf),
                                                       "\r\n\r\n", use_tuple);
        if (rec)
            co_return;
        if (upgrade) {
            const std::string yes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n\r\n";
            auto [wec, wn] = co_await net::async_write(*stream_, net::buffer(yes), use_tuple);
            (void)wn;
            if (wec)
                co_return;
        }
        head = buf.substr(0, n);
    }

    ssl::context ctx_;
    tcp::acceptor acc_;
    std::optional<ssl::stream<tcp::socket>> stream_;
};

enum class Exchange {
    upload,  // a large upload the lab ignores
    upgrade, // a WebSocket handshake the lab accepts
    waiting, // a GET the lab never answers
};

struct ExchangeCase {
    const char* name;
    Exchange kind;
    End end;
};

class ExchangeEnd : public EdgePeer, public ::testing::WithParamInterface<ExchangeCase> {
protected:
    static void SetUpTestSuite() {
        lab = new kwtest::Lab();
        // The lab's CA as the system roots; set before any TLS context exists.
        ::setenv("SSL_CERT_FILE", lab->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete lab;
        lab = nullptr;
    }
};

INSTANTIATE_TEST_SUITE_P(Agent,
                         ExchangeEnd,
                         ::testing::Values(
                             ExchangeCase{"uploadReset", Exchange::upload, End::reset},
                             ExchangeCase{"uploadSessionEnd", Exchange::upload, End::sessionEnd},
                             ExchangeCase{"upgradeReset", Exchange::upgrade, End::reset},
                             ExchangeCase{"upgradeSessionEnd", Exchange::upgrade, End::sessionEnd},
                             ExchangeCase{"waitingReset", Exchange::waiting, End::reset},
                             ExchangeCase{"waitingSessionEnd", Exchange::waiting,
                                          End::sessionEnd}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(ExchangeEnd, closesTheLabConnection) {
    const auto& c = GetParam();
    StuckLab stuck(ioc, c.kind == Exchange::upgrade);
    start({{"app.example.com", stuck.address()}});

    if (c.kind == Exchange::upgrade) {
        open("GET /ws HTTP/1.1\r\nHost: app.example.com\r\nConnection: Upgrade\r\n"
             "Upgrade: websocket\r\n\r\n");
        ASSERT_TRUE(until([&] { return answer.find("\r\n\r\n") != std::string::npos; }))
            << allLogged();
        ASSERT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
    } else if (c.kind == Exchange::upload) {
        open("POST /upload HTTP/1.1\r\nHost: app.example.com\r\nContent-Length: 67108864\r\n\r\n");
        ASSERT_TRUE(until([&] { return stuck.headSeen(); })) << allLogged();
    } else {
        open("GET /slow HTTP/1.1\r\nHost: app.example.com\r\n\r\n");
        ASSERT_TRUE(until([&] { return stuck.headSeen(); })) << allLogged();
    }
    // The lab takes no more bytes: the agent's copy toward it is stuck in a write.
    if (c.kind != Exchange::waiting) {
        ASSERT_TRUE(feedUntilStalled());
    }
    ASSERT_FALSE(stuck.closed());

    end(c.end);
    EXPECT_TRUE(until([&] { return stuck.closed(); })) << "the lab connection stays open";
    if (c.kind != Exchange::upgrade) {
        EXPECT_TRUE(until([&] { return logged("upstream app.example.com: request cancelled"); }))
            << allLogged();
    }
}

} // namespace
