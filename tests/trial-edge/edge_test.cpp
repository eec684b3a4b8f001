// The whole edge in-process: a TLS client joins and opens a signed tunnel as an agent would,
// then serves the scripted agent over its end of the session while viewers use the public front.
#include "agent.hpp"
#include "base/file.hpp"
#include "support/process.hpp"
#include "trial-edge/edge.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/asio/detached.hpp>

namespace {

using namespace kw;
using namespace kw::trialtest;
namespace te = kw::trialedge;
namespace proto = kw::tunnelproto;

// Status 0 means that no answer head arrived. `body` is filled for answers other than 101,
// `session` only after a 101, and `nonce` is kept so a test can replay it or find it in an event.
struct Tunnel {
    unsigned status = 0;
    std::string body;
    std::string nonce;
    std::shared_ptr<MuxSession> session; // the agent's end, when upgraded
};

class Edge : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kwtest::makeTempDir();
        te::Settings s;
        s.state = dir + "/state";
        // Two tokens are valid; the tests use tok-9 as one the edge has never heard of.
        s.tokens = {"tok-1", "tok-2"};
        s.events = [this](std::string_view l) { events.emplace_back(l); };
        auto started = te::TrialEdge::start(ioc.get_executor(), s);
        ASSERT_TRUE(started) << started.error().text();
        edge = std::move(*started);
        tls = clientTls(edge->files().ca);
        auto k = proto::newKey();
        ASSERT_TRUE(k);
        key = *k;
        // The public key is the last 32 of the 64 key bytes. It goes into the join request and
        // into each tunnel request.
        pub = proto::EncodeKey(std::span<const unsigned char, 32>(key.data() + 32, 32));
    }
    // Order matters: sessions and edge are shut down first, then the loop runs for 100 ms on a
    // condition that is never true, so detached coroutines can finish while the objects they use
    // still exist. Only then are the edge and its directory removed.
    void TearDown() override {
        for (auto& s : sessions)
            s->close();
        edge->stop();
        runUntil(
            ioc, [] { return false; }, 100ms);
        edge.reset();
        kwtest::removeTree(dir);
    }

    // The request text is taken by value so that the coroutine frame owns it across suspensions. A
    // failed handshake comes back as a Reply with `ec` set.
    static net::awaitable<Reply>
    exchangeTls(tcp::endpoint ep, net::ssl::context* ctx, std::string raw) {
        TlsResult t = co_await tlsConnect(ep, *ctx, "edge.test");
        if (t.ec) {
            Reply failed;
            failed.ec = t.ec;
            co_return failed;
        }
        co_await net::async_write(*t.stream, net::buffer(raw), use_tuple);
        boost::beast::flat_buffer buf;
        co_return co_await readReply(*t.stream, buf);
    }

    // Joining registers `pub` with the edge, so a test has to do this before `tunnel` can succeed.
    Reply join(const std::string& token) {
        const std::string body = proto::encode(proto::JoinRequest{token, pub});
        const std::string raw = "POST /__kw/agent/join HTTP/1.1\r\nHost: edge.test\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        return runCo(ioc, exchangeTls(edge->agentEndpoint(), tls.get(), raw));
    }

    static net::awaitable<Tunnel>
    upgrade(tcp::endpoint ep, net::ssl::context* ctx, std::string raw, std::string nonce) {
        Tunnel out;
        out.nonce = nonce;
        TlsResult t = co_await tlsConnect(ep, *ctx, "edge.test");
        if (t.ec)
            co_return out;
        co_await net::async_write(*t.stream, net::buffer(raw), use_tuple);
        boost::beast::flat_buffer buf;
        bhttp::response_parser<bhttp::string_body> p;
        // The head is read on its own because after a 101 the bytes that follow belong to the
        // tunnel, not to an HTTP body. For other answers the same parser goes on to read the body.
        auto [ec, n] = co_await bhttp::async_read_header(*t.stream, buf, p, use_tuple);
        if (ec)
            co_return out;
        out.status = p.get().result_int();
        if (out.status != 101) {
            co_await bhttp::async_read(*t.stream, buf, p, use_tuple);
            out.body = p.get().body();
            co_return out;
        }
        // The header read may have taken in the first session bytes as well. They are put in front
        // of the connection, or the session would start in the middle of a frame.
        std::string early(static_cast<const char*>(buf.data().data()), buf.size());
        ConnPtr conn = kw::makePrefixConn(
            std::make_unique<StreamConn<TlsStream>>(std::move(*t.stream)), std::move(early));
        MuxConfig cfg;
        cfg.logSink = MuxConfig::discardSink();
        // The agent dials the edge but takes the server role in the session, because the edge
        // opens the streams and the agent accepts them.
        auto s = MuxSession::create(std::move(conn), cfg, MuxRole::server);
        if (s)
            out.session = std::shared_ptr<MuxSession>(std::move(*s));
        co_return out;
    }

    // A tunnel request signed with `signer` (the agent's key by default) and sent with `keyText`.
    Tunnel tunnel(std::string nonce = "", const std::array<unsigned char, 64>* signer = nullptr) {
        if (nonce.empty())
            nonce = *proto::newNonce();
        // The signature covers the edge name, the time and the nonce. The request below names
        // `pub` whoever signs, so a foreign signer yields a known key with a bad signature: 401
        // instead of the 403 for an unknown key.
        auto sig = proto::Sign(std::span<const unsigned char, 64>(signer ? *signer : key),
                               "edge.test", std::chrono::system_clock::now(), nonce);
        const std::string raw = "GET /__kw/tunnel HTTP/1.1\r\nHost: edge.test\r\n"
                                "User-Agent: test\r\nConnection: Upgrade\r\n"
                                "Upgrade: keldarwick-tunnel/1\r\nX-Kw-Key: " +
                                pub + "\r\nX-Kw-Time: " + sig.timestamp +
                                "\r\nX-Kw-Nonce: " + nonce + "\r\nX-Kw-Sig: " + sig.signature +
                                "\r\nX-Kw-Hosts: a.example.com,b.example.com\r\n"
                                "X-Kw-Version: 0.1.0\r\nX-Kw-Tcp: db:5432\r\n\r\n";
        Tunnel t = runCo(ioc, upgrade(edge->agentEndpoint(), tls.get(), raw, nonce));
        if (t.session) {
            // The serving coroutine is detached and holds a bare pointer, so the session is also
            // stored in `sessions` to keep it alive until TearDown has closed it.
            net::co_spawn(ioc, serveOn(t.session.get(), &agent), net::detached);
            sessions.push_back(t.session);
        }
        return t;
    }

    // The Host is one of the two names that `tunnel` announces in X-Kw-Hosts.
    Reply view(const std::string& path) {
        return runCo(ioc, fetch(edge->publicEndpoint(),
                                "GET " + path + " HTTP/1.1\r\nHost: a.example.com\r\n\r\n"));
    }

    bool sawEvent(const std::string& line) {
        return std::find(events.begin(), events.end(), line) != events.end();
    }

    // Declared first and so destroyed last, after the edge, the agent's timer and the sessions
    // that run on it.
    net::io_context ioc;
    std::string dir;
    std::vector<std::string> events;
    std::unique_ptr<te::TrialEdge> edge;
    std::shared_ptr<net::ssl::context> tls;
    std::array<unsigned char, 64> key{};
    std::string pub;
    ScriptAgent agent{ioc.get_executor()};
    std::vector<std::shared_ptr<MuxSession>> sessions;
};

TEST_F(Edge, ReportsWhereItListens) {
    ASSERT_FALSE(events.empty());
    // The ready line must be the first event and be there as soon as `start` returns. The ports
    // are taken from the running edge instead of being fixed in the test.
    EXPECT_EQ(events[0], "ready agents=" + te::endpointText(edge->agentEndpoint()) +
                             " public=" + te::endpointText(edge->publicEndpoint()) +
                             " name=edge.test ca=" + dir + "/state/ca.pem");
}

TEST_F(Edge, JoinTunnelAndViewerRequest) {
    Reply j = join("tok-1");
    EXPECT_EQ(j.status, 200u);
    EXPECT_EQ(j.body, "{\"id\":1}");
    EXPECT_EQ(j.fields[bhttp::field::content_type], "application/json");
    EXPECT_TRUE(sawEvent("joined agent=1"));

    Tunnel t = tunnel();
    ASSERT_EQ(t.status, 101u) << t.body;
    ASSERT_TRUE(t.session);
    // The text from " time=" on differs from run to run, so it is cut off before the comparison.
    EXPECT_EQ(events.back().substr(0, events.back().find(" time=")),
              "tunnel agent=1 hosts=a.example.com,b.example.com tcp=db:5432 version=0.1.0 nonce=" +
                  t.nonce);

    Reply r = view("/echo");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "echo:");
    EXPECT_EQ(agent.target, "/echo");
}

TEST_F(Edge, JoinRefusals) {
    EXPECT_EQ(join("tok-1").status, 200u);
    // A token works once. A used one is told apart from one that never existed, both in the answer
    // and in the event.
    Reply used = join("tok-1");
    EXPECT_EQ(used.status, 403u);
    EXPECT_EQ(used.body, "{\"error\":\"token expired\"}");
    Reply unknown = join("tok-9");
    EXPECT_EQ(unknown.status, 403u);
    EXPECT_EQ(unknown.body, "{\"error\":\"unknown token\"}");
    EXPECT_TRUE(sawEvent("join refused: token expired"));
    EXPECT_TRUE(sawEvent("join refused: unknown token"));
    auto file = readFile(dir + "/state/agents.json");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find(pub), std::string::npos);
}

TEST_F(Edge, TunnelRefusalsAreShortTexts) {
    // This has to come before the join, while the edge does not know the key yet; afterwards the
    // same request would be accepted.
    Tunnel stranger = tunnel();
    EXPECT_EQ(stranger.status, 403u);
    EXPECT_EQ(stranger.body, "unknown agent key\n");
    EXPECT_TRUE(sawEvent("tunnel refused: unknown agent key"));

    ASSERT_EQ(join("tok-1").status, 200u);
    auto other = proto::newKey();
    Tunnel forged = tunnel("", &*other);
    EXPECT_EQ(forged.status, 401u);
    EXPECT_EQ(forged.body, "bad signature\n");

    Tunnel first = tunnel();
    ASSERT_EQ(first.status, 101u);
    // The old nonce is signed again with the current time, so key, signature and time are all good
    // and the reused nonce alone causes the refusal.
    Tunnel replay = tunnel(first.nonce);
    EXPECT_EQ(replay.status, 401u);
    EXPECT_EQ(replay.body, "nonce reused\n");
    EXPECT_TRUE(sawEvent("tunnel refused: nonce reused"));
}

TEST_F(Edge, RefuseSwitchAnswersTunnelsWithItsStatus) {
    ASSERT_EQ(join("tok-1").status, 200u);
    // The agent has joined and its request is valid, so the switch alone explains the 503. Setting
    // it to 0 accepts tunnels again.
    edge->link().refuse(503);
    Tunnel t = tunnel();
    EXPECT_EQ(t.status, 503u);
    EXPECT_EQ(t.body, "trial edge refuses tunnels for now\n");
    EXPECT_TRUE(sawEvent("tunnel refused: status 503"));
    edge->link().refuse(0);
    EXPECT_EQ(tunnel().status, 101u);
}

TEST_F(Edge, NewerTunnelReplacesTheOlder) {
    ASSERT_EQ(join("tok-1").status, 200u);
    Tunnel first = tunnel();
    ASSERT_TRUE(first.session);
    Tunnel second = tunnel();
    ASSERT_TRUE(second.session);
    // The end of the older session has to travel over its connection, so the loop must run before
    // it can be seen. The second session must survive this.
    EXPECT_TRUE(runUntil(ioc, [&] { return first.session->isEnded(); }));
    EXPECT_TRUE(runUntil(ioc, [&] { return sawEvent("tunnel ended: session shutdown"); }));
    EXPECT_FALSE(second.session->isEnded());
    EXPECT_EQ(view("/echo").status, 200u);

    // The agent's end going away leaves the edge without a session.
    second.session->close();
    // Waiting for the link to let go matters: a request sent earlier could still meet the dying
    // session and get a different 502 text.
    EXPECT_TRUE(runUntil(ioc, [&] { return edge->link().current() == nullptr; }));
    Reply r = view("/echo");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "no agent connected\n");
}

TEST_F(Edge, OtherPathsAndMethods) {
    Reply r = runCo(ioc, exchangeTls(edge->agentEndpoint(), tls.get(),
                                     "GET /__kw/agent/join HTTP/1.1\r\nHost: edge.test\r\n\r\n"));
    // A known path with the wrong method is a 405, while an unknown path is a 404.
    EXPECT_EQ(r.status, 405u);
    r = runCo(ioc, exchangeTls(edge->agentEndpoint(), tls.get(),
                               "GET / HTTP/1.1\r\nHost: edge.test\r\n\r\n"));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "404 page not found\n");
}

} // namespace
