// The edge link against a scripted TLS edge on loopback: certificate names, texts of the edge that
// reach the log, the state files of joining, and dials while a name lookup hangs.
#include "agent/agent.hpp"
#include "base/file.hpp"
#include "edge/client.hpp"
#include "edge/tls.hpp"
#include "support/coro.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A test CA and one server certificate for `san` (a subjectAltName value).
struct Pki {
    explicit Pki(const std::string& san) : edge(ca.issue("edge", san)) {}

    kw::edge::RootPool pool() const {
        auto p = kw::edge::rootPoolFromPem(ca.own.certPem(), "ca.pem");
        return p ? *p : nullptr;
    }

    kwtest::TestCa ca{"kw link test CA"};
    kwtest::KeyCert edge;
};

// A TLS edge on 127.0.0.1 with Pki's certificate. Each connection: the handshake, then the
// request head is read and `answer` written, then the connection closes.
class ScriptedEdge {
public:
    ScriptedEdge(const Pki& pki, std::string answer)
        : tls_(net::ssl::context::tls_server), answer_(std::move(answer)) {
        SSL_CTX_use_certificate(tls_.native_handle(), pki.edge.cert);
        SSL_CTX_use_PrivateKey(tls_.native_handle(), pki.edge.key);
        acc_.listen();
        port = acc_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~ScriptedEdge() {
        work_.reset();
        net::post(ioc_, [this] {
            error_code ignored;
            acc_.close(ignored);
        });
        ioc_.stop();
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    unsigned short port = 0;
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};

private:
    using error_code = boost::system::error_code;
    void accept() {
        acc_.async_accept([this](error_code ec, tcp::socket s) {
            if (ec)
                return;
            ++connections;
            serve(std::move(s));
            accept();
        });
    }
    void serve(tcp::socket s) {
        auto stream = std::make_shared<net::ssl::stream<tcp::socket>>(std::move(s), tls_);
        auto buf = std::make_shared<std::string>();
        stream->async_handshake(net::ssl::stream_base::server, [this, stream, buf](error_code ec) {
            if (ec)
                return;
            net::async_read_until(
                *stream, net::dynamic_buffer(*buf), "\r\n\r\n",
                [this, stream, buf](error_code ec2, std::size_t) {
                    if (ec2)
                        return;
                    ++requests;
                    net::async_write(*stream, net::buffer(answer_),
                                     [stream](error_code, std::size_t) {
                                         error_code ignored;
                                         stream->next_layer().close(ignored);
                                     });
                });
        });
    }

    net::io_context ioc_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
        ioc_.get_executor()};
    net::ssl::context tls_;
    tcp::acceptor acc_{ioc_, {net::ip::make_address("127.0.0.1"), 0}};
    std::string answer_;
    std::thread thread_;
};

std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        client.edge = "edge.test";
        client.state = dir;
        client.agent = agent.get();
        client.log = &log;
    }
    void TearDown() override { kwtest::removeTree(dir); }

    std::set<std::string> stateEntries() const {
        std::set<std::string> out;
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = d ? ::readdir(d) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.insert(e->d_name);
        if (d)
            ::closedir(d);
        return out;
    }
    // Runs the reconnect loop, with a context of its own, until its first "tunnel down" line (or
    // its end).
    kw::Status runOnce() {
        client.hooks.wait = [](std::chrono::seconds, kw::Context& c) -> net::awaitable<void> {
            c.cancel();
            co_return;
        };
        kw::Context own(ioc.get_executor());
        return kwtest::runCo(ioc, client.Run(own), 30s);
    }

    net::io_context ioc;
    kw::Context ctx{ioc.get_executor()};
    std::vector<std::string> lines;
    kw::Logger log{[this](std::string_view l) { lines.emplace_back(l.substr(29, l.size() - 30)); }};
    std::unique_ptr<kw::agent::Agent> agent = kw::agent::Agent::NewAgent({}, log);
    kw::edge::Client client;
    std::string dir = kwtest::makeTempDir();
};

// A wildcard stands for a whole left-most label only (the labs' side: tests/net/tls_test.cpp).
TEST_F(Link, PartialWildcardCertificatesAreRefused) {
    struct Case {
        const char* san;
        const char* name;
        bool ok;
    };
    const Case cases[] = {
        {"DNS:f*.example.com", "foo.example.com", false},
        {"DNS:*o.example.com", "foo.example.com", false},
        {"DNS:f*o.example.com", "foo.example.com", false},
        {"DNS:*.example.com", "foo.example.com", true},
        {"DNS:foo.example.com", "foo.example.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.san);
        Pki pki(c.san);
        ScriptedEdge edge(pki, answer(404, ""));

        client.edge = c.name;
        client.edgeIP = edge.address();
        client.rootCAs = pki.pool();
        auto dialEdge = [](kw::edge::Client* cl, kw::Context* cx) -> net::awaitable<kw::Status> {
            std::shared_ptr<net::ssl::context> tls;
            auto conn = co_await cl->dial(*cx, tls);
            if (!conn)
                co_return conn.error();
            co_return kw::Status{};
        };
        const auto toEdge = kwtest::runCo(ioc, dialEdge(&client, &ctx), 30s);
        if (c.ok)
            EXPECT_TRUE(toEdge) << toEdge.error().text();
        else
            EXPECT_EQ(toEdge ? "" : toEdge.error().text(),
                      "tls: certificate verify failed: hostname mismatch");
    }
}

// What the edge writes in a refusal reaches the log with its control characters escaped and its
// printable text unchanged.
TEST_F(Link, EdgeRefusalTextsAreEscapedInTheLog) {
    Pki pki("DNS:edge.test");
    client.rootCAs = pki.pool();
    ASSERT_TRUE(kw::writeFile(dir + "/joined.json", R"({"id":3,"edge":"edge.test"})", 0600));
    {
        ScriptedEdge edge(pki, answer(401, "bad \"key\"\n\x1b[2Jkw-agent 2025/01/01 00:00:00 forged\r\n"));
        client.edgeIP = edge.address();
        const auto st = runOnce();
        EXPECT_FALSE(st);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "joined as agent 3",
                             "tunnel down: edge answered 401: bad \"key\"\\n\\x1b[2Jkw-agent "
                             "2025/01/01 00:00:00 forged; retrying in 1s"}));
    }
    // The join's refusal, which ends the start-up and is logged as the fatal line.
    lines.clear();
    ASSERT_EQ(::unlink((dir + "/joined.json").c_str()), 0);
    client.join = "tok";
    ScriptedEdge edge(pki, answer(403, R"({"error":"token expired\n\u001b[31mforged \\ \"x\""})"));
    client.edgeIP = edge.address();
    const auto st = runOnce();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "join refused (403): token expired\\n\\x1b[31mforged \\ \"x\"");
}

// joined.json is replaced whole and never through a symbolic link; a link there stops the agent
// before the single-use token is spent.
TEST_F(Link, JoinRecordIsReplacedWholeAndNeverThroughALink) {
    Pki pki("DNS:edge.test");
    client.rootCAs = pki.pool();
    client.join = "tok";
    ScriptedEdge edge(pki, answer(200, R"({"id":42})"));
    client.edgeIP = edge.address();

    // A record for another edge is replaced by the new one.
    ::umask(077);
    ASSERT_TRUE(kw::writeFile(dir + "/joined.json", R"({"id":7,"edge":"old.test"})", 0600));
    auto st = kwtest::runCo(ioc, client.ensureJoined(ctx), 30s);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*kw::readFile(dir + "/joined.json"), R"({"id":42,"edge":"edge.test"})");
    struct stat info {};
    ASSERT_EQ(::stat((dir + "/joined.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(stateEntries(), std::set<std::string>{"joined.json"}); // no temporary file left
    EXPECT_EQ(edge.requests.load(), 1);

    // A link at joined.json, even to a good record, is an error; no join request is sent.
    ASSERT_TRUE(kw::writeFile(dir + "/record", R"({"id":3,"edge":"edge.test"})", 0600));
    ASSERT_EQ(::unlink((dir + "/joined.json").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/record").c_str(), (dir + "/joined.json").c_str()), 0);
    lines.clear();
    st = kwtest::runCo(ioc, client.ensureJoined(ctx), 30s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + dir + "/joined.json: is a symbolic link");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(edge.connections.load(), 1);
    EXPECT_EQ(*kw::readFile(dir + "/record"), R"({"id":3,"edge":"edge.test"})");
}

// The name server of a private namespace that reads queries and answers none (see
// tests/net/run_with_dns_sink.sh); skipped without it.
TEST_F(Link, EdgeRedialDoesNotWaitForAHangingLookup) {
    const char* sink = std::getenv("KW_TEST_DNS_SINK");
    if (sink == nullptr || std::string(sink) != "1")
        GTEST_SKIP() << "needs run_with_dns_sink.sh (private namespaces)";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int queries = 0;
    auto queried = [&] {
        char buf[1500];
        while (::recv(fd, buf, sizeof buf, 0) > 0)
            ++queries;
        return queries > 0;
    };

    Pki pki("DNS:edge.test");
    ScriptedEdge edge(pki, answer(404, ""));
    // One client dials an edge name that the name server never answers for ...
    kw::edge::Client hanging;
    hanging.edge = "edge.test";
    hanging.edgeIP = "hangs.example:" + std::to_string(edge.port);
    hanging.rootCAs = pki.pool();
    client.edgeIP = edge.address();
    client.rootCAs = pki.pool();

    struct Outcome {
        bool done = false;
        std::string error;
    };
    Outcome first, second;
    auto dial = [](kw::edge::Client* cl, kw::Context* cx, Outcome* out) -> net::awaitable<void> {
        std::shared_ptr<net::ssl::context> tls;
        auto conn = co_await cl->dial(*cx, tls);
        out->error = conn ? "" : conn.error().text();
        out->done = true;
    };
    net::co_spawn(ioc, dial(&hanging, &ctx, &first), net::detached);
    kwtest::runUntil(
        ioc, [&] { return queried() || first.done; }, 20s);
    ASSERT_GT(queries, 0);
    ASSERT_FALSE(first.done) << first.error;
    // ... while the other redials its edge by address.
    net::co_spawn(ioc, dial(&client, &ctx, &second), net::detached);
    kwtest::runUntil(
        ioc, [&] { return second.done; }, 30s);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.error, "");
    EXPECT_FALSE(first.done) << "the redial waited for the hanging lookup";
    kwtest::runUntil(
        ioc, [&] { return first.done; }, 30s);
    ::close(fd);
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.error, "dial tcp hangs.example:" + std::to_string(edge.port) + ": i/o timeout");
}

} // namespace
