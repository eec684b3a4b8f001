// The public and TCP fronts over a session pair: the edge's client-role session on one end of a
// memory pipe, a scripted agent serving HTTP on the server-role end.
#include "agent.hpp"
#include "base/pipe.hpp"
#include "trial-edge/front.hpp"
#include "trial-edge/tcp_front.hpp"

#include <boost/asio/detached.hpp>

namespace {

using namespace kw;
using namespace kw::trialtest;
namespace te = kw::trialedge;

// Everything runs on the one `ioc`, with no threads: the fronts, the agent's handler and the
// viewers are coroutines that move only while a test drives the context. A request passes from a
// viewer socket through `viewers` and `front` to the session that `link` holds, then over the
// memory pipe to `agentSide`, where `agent` records and answers it. Tests may therefore read the
// agent's fields directly once the answer is in.
class Front : public ::testing::Test {
protected:
    void SetUp() override {
        auto [a, b] = makeMemoryPipe(ioc.get_executor());
        MuxConfig agentCfg;
        agentCfg.logSink = MuxConfig::discardSink();
        // Read here, after the fixture's constructor has run, so a derived fixture has to change
        // the limit in its own constructor. A change made in the test body would come too late.
        agentCfg.maxStreams = agentMaxStreams;
        auto e = MuxSession::create(std::move(a), te::edgeMuxConfig(), MuxRole::client);
        auto s = MuxSession::create(std::move(b), agentCfg, MuxRole::server);
        ASSERT_TRUE(e && s);
        edgeSide = std::shared_ptr<MuxSession>(std::move(*e));
        agentSide = std::move(*s);
        // /cut closes the session through this raw pointer. The fixture owns the session, and
        // `TearDown` ends the serving coroutine's work before the members go away.
        agent.session = agentSide.get();
        net::co_spawn(ioc, serveOn(agentSide.get(), &agent), net::detached);
        // The link shares ownership of the session; the fixture keeps its own pointer so that
        // tests can close the session from the edge's side and read its stream counts.
        link.attach(edgeSide);

        tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        // The port is the system's choice, so the endpoint must be read before the acceptor is
        // moved into the listener.
        viewerEp = acc.local_endpoint();
        viewers = makeTcpListener(std::move(acc));
        net::co_spawn(ioc, serveOn(viewers.get(), &front), net::detached);
    }

    // Closes every source of new work first, then lets the loop run for up to 100 ms on a
    // condition that never holds. The detached coroutines refer to `front`, `link` and `agent`, so
    // they need this time to see the closed connections and finish while those members still
    // exist.
    void TearDown() override {
        viewers->close();
        for (auto& a : tcpFronts)
            a->close();
        agentSide->close();
        edgeSide->close();
        runUntil(
            ioc, [] { return false; }, 100ms);
    }

    Reply get(std::string raw, bool head = false) { return runCo(ioc, fetch(viewerEp, raw, head)); }

    // Starts a TCP front for one CONNECT target on a port of its own. The acceptor is shared: the
    // serving coroutine uses it, and `tcpFronts` keeps it so that `TearDown` can close it and end
    // the accept loop.
    tcp::endpoint tcpFront(const std::string& target) {
        auto acc = std::make_shared<tcp::acceptor>(
            ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        tcpFronts.push_back(acc);
        net::co_spawn(ioc, te::serveTcpFront(acc, target, link), net::detached);
        return acc->local_endpoint();
    }

    bool sawEvent(const std::string& line) {
        return std::find(events.begin(), events.end(), line) != events.end();
    }

    std::size_t agentMaxStreams = MuxConfig{}.maxStreams; // set before SetUp
    // Members are destroyed in reverse order, so the context stands before everything that holds
    // its executor (timer, sessions, listener, acceptors). In the same way `events` stands before
    // `link`, whose callback appends to it.
    net::io_context ioc;
    std::vector<std::string> events;
    te::AgentLink link{[this](std::string_view l) { events.emplace_back(l); }};
    std::shared_ptr<MuxSession> edgeSide;
    std::unique_ptr<MuxSession> agentSide;
    ScriptAgent agent{ioc.get_executor()};
    te::PublicFront front{link};
    std::unique_ptr<Listener> viewers;
    tcp::endpoint viewerEp;
    std::vector<std::shared_ptr<tcp::acceptor>> tcpFronts;
};

std::string field(const http::Fields& f, std::string_view name) {
    auto it = f.find(name);
    return it == f.end() ? "<none>" : std::string(it->value());
}

// Reads until `text` has arrived: what came, or "cut: " and what came if the connection ended.
net::awaitable<std::string> readUntilText(tcp::socket& s, std::string_view text) {
    std::string got;
    std::vector<char> buf(4096);
    // The search covers all that has arrived, so a text split over two reads is still found. The
    // result may hold more than `text`, since a read takes whatever is there; callers must keep
    // those bytes, as they are gone from the socket.
    while (got.find(text) == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(net::buffer(buf), use_tuple);
        got.append(buf.data(), n);
        if (ec)
            co_return "cut: " + got;
    }
    co_return got;
}

// The viewer sends forged forwarding fields and a `Connection` field that names X-Drop. The forged
// values must be replaced, and X-Drop must go because being named there makes it hop-by-hop, like
// TE and Keep-Alive. Host keeps its case and its port.
TEST_F(Front, RequestGoesToTheAgentWithForwardingFields) {
    Reply r = get("GET /echo?q=1 HTTP/1.1\r\nHost: App.Example.com:8080\r\nX-Custom: a b\r\n"
                  "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Host: spoof\r\nTE: trailers\r\n"
                  "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nKeep-Alive: 5\r\n\r\n");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "echo:");

    EXPECT_EQ(agent.method, "GET");
    EXPECT_EQ(agent.target, "/echo?q=1");
    EXPECT_EQ(field(agent.headers, "Host"), "App.Example.com:8080");
    EXPECT_EQ(field(agent.headers, "X-Custom"), "a b");
    EXPECT_EQ(field(agent.headers, "X-Forwarded-For"), "127.0.0.1");
    EXPECT_EQ(field(agent.headers, "X-Forwarded-Proto"), "http");
    EXPECT_EQ(field(agent.headers, "X-Forwarded-Host"), "App.Example.com:8080");
    EXPECT_EQ(agent.headers.count("X-Forwarded-For"), 1u);
    EXPECT_EQ(field(agent.headers, "TE"), "<none>");
    EXPECT_EQ(field(agent.headers, "X-Drop"), "<none>");
    EXPECT_EQ(field(agent.headers, "Keep-Alive"), "<none>");
    EXPECT_EQ(field(agent.headers, "Connection"), "<none>"); // the stream may carry more

    // The agent's answer fields come back, its hop-by-hop fields do not.
    EXPECT_EQ(field(r.fields, "X-Agent"), "yes");
    EXPECT_EQ(field(r.fields, "Keep-Alive"), "<none>");
}

// Sends the requests in turn on one viewer connection, each after the answer before it.
net::awaitable<std::vector<Reply>> fetchInTurn(tcp::endpoint ep, std::vector<std::string> raws) {
    tcp::socket s = co_await connectTo(ep);
    // One buffer serves all replies, because a read may take bytes beyond the end of an answer and
    // the next `readReply` has to start with them.
    boost::beast::flat_buffer buf;
    std::vector<Reply> out;
    for (const auto& raw : raws) {
        auto [wec, wn] = co_await net::async_write(s, net::buffer(raw), use_tuple);
        EXPECT_FALSE(wec) << wec.message();
        // The answer to a HEAD may state a length but has no body. Without this flag the reader
        // would wait for bytes that never come.
        out.push_back(co_await readReply(s, buf, raw.starts_with("HEAD ")));
        // After a failed answer the connection is of no more use, so the result can be shorter
        // than `raws`. Callers check its size before they index into it.
        if (out.back().ec)
            break;
    }
    co_return out;
}

// The four requests cover no body, a body with a length, a HEAD and a chunked body. Each must
// leave the stream exactly at the start of the next message: one byte too many or too few would
// spoil the request after it. `agent.connections` counts streams at their first request, so it
// stays at 1 for all four.
TEST_F(Front, RequestsOfOneViewerConnectionShareOneStream) {
    const auto replies = runCo(
        ioc, fetchInTurn(viewerEp, {"GET /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n",
                                    "POST /echo HTTP/1.1\r\nHost: a.example.com\r\n"
                                    "Content-Length: 3\r\n\r\nabc",
                                    "HEAD /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n",
                                    "POST /echo HTTP/1.1\r\nHost: a.example.com\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"}));
    ASSERT_EQ(replies.size(), 4u);
    const std::vector<std::string> bodies{"echo:", "echo:abc", "", "echo:xy"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_FALSE(replies[i].ec) << i << ": " << replies[i].ec.message();
        EXPECT_EQ(replies[i].status, 200u) << i;
        EXPECT_EQ(replies[i].body, bodies[i]) << i;
    }
    EXPECT_EQ(agent.connections, 1);
    // Another viewer connection has a stream of its own.
    Reply other = get("GET /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n");
    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(agent.connections, 2);
}

// A stream that cannot carry the viewer's next request: the agent closed it after its answer,
// or it ends under the next request before answering it. Only a request that may safely go out
// again is sent again, on a fresh stream.
struct StreamEndCase {
    std::string name;
    std::string first;  // the path of the first request
    std::string second; // the whole second request
    unsigned wantStatus;
    std::string wantBody; // for a 502, the start of it
    int wantConnections;  // streams that carried a request
    int wantDropped;
};

class FrontStreamEnds : public Front, public ::testing::WithParamInterface<StreamEndCase> {};

// Traced for "get_sent_again": /drop-next answers "ok" and marks its stream; the GET that follows
// on it is dropped (`dropped` 1); the front sends it again on a second stream, which has no mark,
// and /echo answers (`connections` 2). For the POST the drop is the end: `connections` stays 1 and
// the viewer gets a 502.
TEST_P(FrontStreamEnds, NextRequestOnAFreshStreamOrRefused) {
    const StreamEndCase& c = GetParam();
    const auto replies = runCo(
        ioc, fetchInTurn(viewerEp,
                         {"GET " + c.first + " HTTP/1.1\r\nHost: a.example.com\r\n\r\n", c.second}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[1].status, c.wantStatus);
    // The 502 text ends with the stream's error, which is left open here. For the HEAD case
    // `wantBody` is empty and this check holds for any body, so the status and the two counts
    // carry that case.
    EXPECT_TRUE(replies[1].body.starts_with(c.wantBody)) << replies[1].body;
    EXPECT_EQ(agent.connections, c.wantConnections);
    EXPECT_EQ(agent.dropped, c.wantDropped);
}

// The DELETE case pins a rule stricter than HTTP's idempotent methods: DELETE is one of them, yet
// it is not sent again, since the agent may have acted on it before the stream ended. The names
// become part of the test names, where GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Edge,
    FrontStreamEnds,
    ::testing::Values(
        StreamEndCase{"agent_closes_after_answer", "/close",
                      "GET /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n", 200, "echo:", 2, 0},
        StreamEndCase{"get_sent_again", "/drop-next",
                      "GET /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n", 200, "echo:", 2, 1},
        StreamEndCase{"head_sent_again", "/drop-next",
                      "HEAD /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n", 200, "", 2, 1},
        StreamEndCase{"post_not_sent_again", "/drop-next",
                      "POST /echo HTTP/1.1\r\nHost: a.example.com\r\nContent-Length: 3\r\n\r\nabc",
                      502, "agent did not answer: ", 1, 1},
        StreamEndCase{"delete_not_sent_again", "/drop-next",
                      "DELETE /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n", 502,
                      "agent did not answer: ", 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Front, BodyWithLengthArrivesWhole) {
    const std::string payload(300000, 'x');
    Reply r = get("POST /echo HTTP/1.1\r\nHost: a.example.com\r\nContent-Length: " +
                  std::to_string(payload.size()) + "\r\n\r\n" + payload);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(field(agent.headers, "Content-Length"), std::to_string(payload.size()));
    EXPECT_EQ(agent.body, payload);
    EXPECT_EQ(r.body, "echo:" + payload);
}

// The relay's buffer is sized from the answer's length, or starts small and grows without one:
// answers on both sides of each size it may take arrive whole, with a length and chunked.
TEST_F(Front, AnswersOfEverySizeArriveWhole) {
    // The sizes are those of the whole answer and sit one below, at and one above 512, 4096 and
    // 65536. A size must be at least 5, or `size - 5` would wrap around; 6 gives the payload "a"
    // and the answer "echo:a".
    for (std::size_t size : {6, 511, 512, 513, 4095, 4096, 4097, 65535, 65536, 65537, 300000})
        for (const char* path : {"/echo", "/echo-chunked"}) {
            std::string payload(size - 5, 'x'); // the answer is "echo:" and the payload
            // The letters repeat every 26 bytes, and 26 divides none of the powers of two used as
            // sizes here. A block of such a size that is lost, repeated or moved therefore shifts
            // the letters and fails the comparison, where a run of one letter could hide it.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>('a' + i % 26);
            Reply r =
                get(std::string("POST ") + path + " HTTP/1.1\r\nHost: a.example.com\r\n" +
                    "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
            ASSERT_FALSE(r.ec) << path << " " << size << ": " << r.ec.message();
            EXPECT_EQ(r.status, 200u) << path << " " << size;
            // A plain comparison keeps a failure readable: `EXPECT_EQ` would print both strings,
            // up to 300000 bytes each.
            EXPECT_TRUE(r.body == "echo:" + payload)
                << path << " " << size << ": " << r.body.size();
            EXPECT_EQ(r.chunked, std::string_view(path) == "/echo-chunked") << path << " " << size;
        }
}

TEST_F(Front, ChunkedBodyKeepsItsTrailers) {
    Reply r = get("PUT /echo HTTP/1.1\r\nHost: a.example.com\r\nTransfer-Encoding: chunked\r\n"
                  "Trailer: X-Check\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: ok\r\n\r\n");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(agent.method, "PUT");
    EXPECT_EQ(agent.body, "hello world");
    EXPECT_EQ(field(agent.headers, "Transfer-Encoding"), "chunked");
    // Trailers follow the zero-size chunk, so the agent can take them only after it has read the
    // whole body. A front that stopped at the last data chunk would lose them.
    EXPECT_EQ(field(agent.trailers, "X-Check"), "ok");
}

TEST_F(Front, ExpectContinueIsAnsweredByTheEdge) {
    Reply r = get("POST /echo HTTP/1.1\r\nHost: a.example.com\r\nExpect: 100-continue\r\n"
                  "Content-Length: 3\r\n\r\nabc");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(field(agent.headers, "Expect"), "<none>");
    EXPECT_EQ(agent.body, "abc");
}

TEST_F(Front, AnswersStreamAsTheyArriveAndKeepTheirTrailers) {
    // The endpoint and the timer come in as parameters because a coroutine's frame keeps its
    // parameters, while captures stay in the lambda object. The viewer lambdas below follow the
    // same pattern.
    auto viewer = [](tcp::endpoint ep, net::steady_timer* release) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(ep);
        const std::string req = "GET /stream HTTP/1.1\r\nHost: a.example.com\r\nTE: trailers\r\n"
                                "Connection: close\r\n\r\n";
        co_await net::async_write(s, net::buffer(req), use_tuple);
        // The first part comes while the agent still holds the second back.
        std::string got = co_await readUntilText(s, "first\n");
        if (got.starts_with("cut: "))
            co_return got;
        // The timer is set to the end of time and never fires by itself; cancelling it ends the
        // agent's wait. Because this happens after "first\n" has reached the viewer, a front that
        // held the answer until it was complete would not get here before the agent's own 5 s
        // limit.
        release->cancel();
        // `readAll` ends with the connection, which is why the request asks for `Connection:
        // close`.
        got += co_await readAll(s);
        co_return got;
    };
    const std::string raw = runCo(ioc, viewer(viewerEp, &agent.release));
    EXPECT_NE(raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
    // The raw bytes show the chunks themselves: "first\n" is 6 bytes and "second\n" is 7, each in
    // a chunk of its own, and X-Sum stands between the zero-size chunk and the final blank line.
    EXPECT_NE(raw.find("6\r\nfirst\n\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("7\r\nsecond\n\r\n0\r\nX-Sum: 42\r\n\r\n"), std::string::npos) << raw;
}

TEST_F(Front, ViewerLeavingMidAnswerLetsGoOfTheStream) {
    // The agent holds the rest of the answer back for 5 s; the viewer leaves after the first
    // part and the edge gives the stream up long before that.
    auto viewer = [](tcp::endpoint ep) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(ep);
        const std::string req = "GET /stream HTTP/1.1\r\nHost: a.example.com\r\n\r\n";
        co_await net::async_write(s, net::buffer(req), use_tuple);
        std::string got = co_await readUntilText(s, "first\n");
        s.close();
        co_return got;
    };
    const std::string raw = runCo(ioc, viewer(viewerEp));
    ASSERT_NE(raw.find("6\r\nfirst\n\r\n"), std::string::npos) << raw;
    const auto left = std::chrono::steady_clock::now();
    // Detached streams may still be in the table, so the condition is that no others are left. The
    // 2 s limit lies well below the agent's 5 s, so the answer running to its natural end cannot
    // pass for the edge letting go.
    EXPECT_TRUE(runUntil(
        ioc, [&] { return edgeSide->stats().streams == edgeSide->stats().detachedStreams; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
}

TEST_F(Front, UploadAndAnswerFlowAtTheSameTime) {
    auto viewer = [](tcp::endpoint ep) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(ep);
        const std::string head = "POST /duplex HTTP/1.1\r\nHost: a.example.com\r\n"
                                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        const std::string first = "4\r\nabcd\r\n";
        co_await net::async_write(s, net::buffer(head + first), use_tuple);
        // At this point the viewer has sent 4 body bytes and no end of body. A front that
        // collected the upload before it passed it on, or held the answer until the upload was
        // done, would leave both sides waiting.
        std::string got = co_await readUntilText(s, "got-first");
        if (got.starts_with("cut: "))
            co_return got;
        // Only now the rest of the upload: 1 MiB, more than any window.
        std::string rest;
        // The chunk size is in hex: 10000 is 65536 bytes, and 16 of them make 1 MiB. With the 4
        // bytes of the first chunk the agent must report size=1048580.
        for (int i = 0; i < 16; ++i)
            rest += "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
        rest += "0\r\n\r\n";
        co_await net::async_write(s, net::buffer(rest), use_tuple);
        got += co_await readAll(s);
        co_return got;
    };
    const std::string raw = runCo(ioc, viewer(viewerEp));
    EXPECT_NE(raw.find("got-first\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("size=" + std::to_string(4 + 16 * 0x10000) + "\n"), std::string::npos)
        << raw;
}

// An agent whose stream table holds one stream refuses a second stream with RST while the first
// is held; the request is sent with the SYN, and the refusal still reads as an unreachable agent.
class FrontOneStream : public Front {
protected:
    FrontOneStream() { agentMaxStreams = 1; }
};

TEST_F(FrontOneStream, RefusedStreamIs502) {
    auto held = [](tcp::endpoint ep) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(ep);
        const std::string req = "GET /stream HTTP/1.1\r\nHost: a.example.com\r\n"
                                "Connection: close\r\n\r\n";
        co_await net::async_write(s, net::buffer(req), use_tuple);
        co_return co_await readAll(s);
    };
    std::optional<std::string> first;
    // The first request has to stay open while the second is made, so it is spawned beside the
    // test instead of being run to its end. `first` gets its value on completion and so serves as
    // the finished flag too.
    net::co_spawn(ioc, held(viewerEp), [&](std::exception_ptr, std::string v) { first = v; });
    // The agent's handler must hold the first request before the second goes out; otherwise the
    // second could take the one place in the stream table.
    ASSERT_TRUE(runUntil(ioc, [&] { return agent.requests == 1; }));
    Reply r = get("GET /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "agent unreachable: connection reset\n");
    // Still 1: the refused request never reached the handler. The first answer must then finish as
    // usual, which shows that the refusal ended one stream and not the session.
    EXPECT_EQ(agent.requests, 1);
    agent.release.cancel();
    ASSERT_TRUE(runUntil(ioc, [&] { return first.has_value(); }));
    EXPECT_NE(first->find("second\n"), std::string::npos) << *first;
}

TEST_F(Front, HeadAnswerKeepsItsLength) {
    Reply r = get("HEAD /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n", true);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    // The length of "echo:" with an empty request body. It must come through as the agent stated
    // it, although no body follows.
    EXPECT_EQ(field(r.fields, "Content-Length"), "5");
    EXPECT_EQ(agent.method, "HEAD");
}

TEST_F(Front, AgentRefusalPassesThroughUnchanged) {
    Reply r = get("GET /status HTTP/1.1\r\nHost: nope.example.org\r\n\r\n");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 421u);
    EXPECT_EQ(r.body, "Keldarwick agent: this hostname is not shared.\n");
    EXPECT_EQ(field(r.fields, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(r.fields, "X-Content-Type-Options"), "nosniff");
}

TEST_F(Front, AnswerCutByTheAgentIsCutForTheViewer) {
    Reply r = get("GET /cut HTTP/1.1\r\nHost: a.example.com\r\n\r\n");
    // The agent announces 100 bytes and sends 7 before its session ends. The front must end the
    // viewer's connection short of the stated length, so that the reader reports an error.
    EXPECT_TRUE(r.ec); // the viewer must not take the partial body for a whole one
    EXPECT_TRUE(runUntil(ioc, [&] {
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& e) { return e.rfind("tunnel ended: ", 0) == 0; });
    }));
}

TEST_F(Front, UpgradeBecomesAByteCopyBothWays) {
    auto viewer = [](tcp::endpoint ep) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(ep);
        // The first bytes of the new protocol come right behind the request head.
        const std::string req = "GET /upgrade HTTP/1.1\r\nHost: a.example.com\r\n"
                                "Connection: Upgrade\r\nUpgrade: echo\r\n\r\nping";
        co_await net::async_write(s, net::buffer(req), use_tuple);
        std::string got;
        std::vector<char> buf(4096);
        // The echo of "ping" proves that bytes sent along with the request head were passed on and
        // not lost in the front's read buffer. "-pong" then goes out as a separate write, after
        // the switch of protocols.
        while (got.find("ping") == std::string::npos) {
            auto [ec, n] = co_await s.async_read_some(net::buffer(buf), use_tuple);
            got.append(buf.data(), n);
            if (ec)
                co_return "cut: " + got;
        }
        co_await net::async_write(s, net::buffer(std::string_view("-pong")), use_tuple);
        // Ends one direction only. The agent's echo sees the end, closes its own side, and
        // `readAll` returns; the last bytes must still arrive after this.
        s.shutdown(tcp::socket::shutdown_send);
        got += co_await readAll(s);
        co_return got;
    };
    const std::string raw = runCo(ioc, viewer(viewerEp));
    EXPECT_EQ(raw.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("Upgrade: echo\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "ping-pong");
    // `Connection` is dropped from ordinary requests, but an upgrade needs it together with
    // `Upgrade`, so here both must reach the agent.
    EXPECT_EQ(field(agent.headers, "Connection"), "Upgrade");
    EXPECT_EQ(field(agent.headers, "Upgrade"), "echo");
}

TEST_F(Front, NoSessionIs502) {
    edgeSide->close();
    // The link lets go of a closed session while the loop runs, not within `close()`. Without this
    // wait the request could still meet the old session and fail with another text.
    ASSERT_TRUE(runUntil(ioc, [&] { return link.current() == nullptr; }));
    Reply r = get("GET /echo HTTP/1.1\r\nHost: a.example.com\r\n\r\n");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "no agent connected\n");
    EXPECT_EQ(agent.requests, 0);
}

// The viewer's path and Host are replaced by those of the agent's control endpoint, while the body
// goes through as it is and the agent's JSON comes back with its content type.
TEST_F(Front, ConsoleReachesTheControlEndpoint) {
    const std::string body = R"({"hosts":["dev.example.com"]})";
    Reply r = get("PUT /__trial/console HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, ScriptAgent::configAnswer);
    EXPECT_EQ(field(r.fields, "Content-Type"), "application/json");
    EXPECT_EQ(agent.method, "PUT");
    EXPECT_EQ(agent.target, "/config");
    EXPECT_EQ(field(agent.headers, "Host"), "kw-agent.control");
    EXPECT_EQ(agent.body, body);
}

TEST_F(Front, DropEndsTheSession) {
    Reply r = get("POST /__trial/drop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(runUntil(ioc, [&] { return sawEvent("tunnel ended: session shutdown"); }));
    // The drop must reach the far end as well: the agent learns of it through its own session, not
    // just by silence.
    EXPECT_TRUE(runUntil(ioc, [&] { return agentSide->isEnded(); }));
    Reply again = get("POST /__trial/drop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(again.status, 502u);
    EXPECT_EQ(again.body, "no agent connected\n");
}

TEST_F(Front, OperatorPaths) {
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
        // The value `link.refusal()` must have after the request, not the status of the answer.
        unsigned refusal;
    };
    // The rows share one link and build on each other, so their order matters. The second row sets
    // 401, and the four after it must leave it untouched: 99 is out of range, "abc" is no number,
    // the third has no status, and a GET changes nothing even with status=0. The POST with
    // status=0 then clears it.
    const Case cases[] = {
        {"POST /__trial/refuse?status=503", 200, "refusing tunnels with 503\n", 503},
        {"POST /__trial/refuse?x=1&status=401", 200, "refusing tunnels with 401\n", 401},
        {"POST /__trial/refuse?status=99", 400, "status must be 0 or 200-599\n", 401},
        {"POST /__trial/refuse?status=abc", 400, "status must be 0 or 200-599\n", 401},
        {"POST /__trial/refuse", 400, "status must be 0 or 200-599\n", 401},
        {"GET /__trial/refuse?status=0", 405, "method not allowed\n", 401},
        {"POST /__trial/refuse?status=0", 200, "accepting tunnels\n", 0},
        {"GET /__trial/console", 405, "method not allowed\n", 0},
        {"GET /__trial/other", 404, "404 page not found\n", 0},
    };
    for (const auto& c : cases) {
        Reply r = get(c.request + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
        EXPECT_EQ(link.refusal(), c.refusal) << c.request;
    }
    EXPECT_EQ(agent.requests, 0);
    EXPECT_TRUE(sawEvent("refusing tunnels with 503"));
    EXPECT_TRUE(sawEvent("accepting tunnels"));
}

// ---- TCP front ------------------------------------------------------------------------------

TEST_F(Front, TcpConnectionBecomesAConnectWithHalfClose) {
    const tcp::endpoint ep = tcpFront("db:5432");
    auto client = [](tcp::endpoint to) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(to);
        co_await net::async_write(s, net::buffer(std::string_view("hello")), use_tuple);
        s.shutdown(tcp::socket::shutdown_send); // the service still answers after this
        co_return co_await readAll(s);
    };
    // Exactly the echoed bytes: the agent's "200 Connection established" head is for the edge and
    // must not show up in the client's data.
    EXPECT_EQ(runCo(ioc, client(ep)), "hello");
    EXPECT_EQ(agent.method, "CONNECT");
    EXPECT_EQ(agent.target, "db:5432");
    EXPECT_EQ(field(agent.headers, "Host"), "db:5432");
}

TEST_F(Front, TcpFrontCarriesLargeTransfers) {
    const tcp::endpoint ep = tcpFront("db:5432");
    auto client = [](tcp::endpoint to) -> net::awaitable<std::size_t> {
        tcp::socket s = co_await connectTo(to);
        // 3 MiB is more than the 2 MiB of credit that a stream opened by the edge starts with, so
        // the transfer completes only if credit is renewed as data is read.
        const std::string data(3 << 20, 'q');
        // Read while writing: the echo comes back as the upload goes out.
        std::string got;
        auto reader = [](tcp::socket& sock, std::string& out) -> net::awaitable<void> {
            out = co_await readAll(sock);
        };
        auto writer = [](tcp::socket& sock, const std::string& d) -> net::awaitable<void> {
            co_await net::async_write(sock, net::buffer(d), use_tuple);
            sock.shutdown(tcp::socket::shutdown_send);
        };
        // Both directions must run together. If the client wrote everything before reading, the
        // echo would back up, the agent would stop reading, and the upload would stall. `&&` waits
        // for both, which also keeps `s` and `got` alive for the coroutines that refer to them.
        co_await (reader(s, got) && writer(s, data));
        // A mismatch gives 0, so content is checked here and the caller compares just a number
        // instead of 3 MiB strings.
        co_return got == data ? got.size() : 0;
    };
    EXPECT_EQ(runCo(ioc, client(ep), 10000ms), std::size_t{3} << 20);
}

TEST_F(Front, RefusedTargetClosesWithoutAByte) {
    const tcp::endpoint ep = tcpFront("nope:1");
    auto client = [](tcp::endpoint to) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(to);
        co_return co_await readAll(s);
    };
    // A TCP client knows nothing of HTTP, so the 421 and its text must not reach it; the
    // connection simply ends. The status is reported as an event instead.
    EXPECT_EQ(runCo(ioc, client(ep)), "");
    EXPECT_TRUE(runUntil(ioc, [&] { return sawEvent("tcp nope:1: agent answered 421"); }));
}

TEST_F(Front, TcpFrontWithoutAgentCloses) {
    edgeSide->close();
    ASSERT_TRUE(runUntil(ioc, [&] { return link.current() == nullptr; }));
    const tcp::endpoint ep = tcpFront("db:5432");
    auto client = [](tcp::endpoint to) -> net::awaitable<std::string> {
        tcp::socket s = co_await connectTo(to);
        co_return co_await readAll(s);
    };
    EXPECT_EQ(runCo(ioc, client(ep)), "");
    EXPECT_TRUE(sawEvent("tcp db:5432: no agent connected"));
}

// A stream the edge opens carries 2 MiB of credit with its SYN: the agent's answer is not held
// up by a round trip for credit every 128 KiB. Beyond that the agent waits for the edge to read.
net::awaitable<std::pair<bool, bool>> writeAheadOfTheEdge(MuxSession& edge, MuxSession& agent) {
    // Nothing in this function reads from `opened`, so no credit is earned by reading. What the
    // agent manages to write is what the opening of the stream granted.
    auto [oec, opened] = edge.openNow();
    auto [aec, accepted] = co_await agent.accept();
    if (oec || aec)
        co_return std::pair{false, false};
    std::vector<char> answer(2u << 20, 'a');
    accepted->setWriteDeadline(std::chrono::steady_clock::now() + 5s);
    auto [wec, wn] = co_await net::async_write(*accepted, net::buffer(answer), use_tuple);
    const bool wholeWindow = !wec && wn == answer.size();
    // This write is expected to fail by time-out, so its deadline is short; the 5 s before it were
    // a limit for a write that should succeed.
    accepted->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
    auto [xec, xn] = co_await net::async_write(*accepted, net::buffer(answer.data(), 1), use_tuple);
    (void)xn;
    // The exact error matters: a reset or a closed session would also fail the write, but would
    // not show that the agent was held back by missing credit.
    const bool heldBeyond = xec == deadlineReached();
    opened->close();
    accepted->close();
    co_return std::pair{wholeWindow, heldBeyond};
}

// Bare sessions without HTTP or a front, so that no reader on the edge's side returns credit. The
// window under test comes from `edgeMuxConfig`; the agent's side keeps its defaults apart from the
// log.
TEST(EdgeSessions, StreamsItOpensTakeTwoMiBBeforeAnyCredit) {
    net::io_context ioc;
    auto [a, b] = makeMemoryPipe(ioc.get_executor());
    MuxConfig agentCfg;
    agentCfg.logSink = MuxConfig::discardSink();
    auto e = MuxSession::create(std::move(a), te::edgeMuxConfig(), MuxRole::client);
    auto s = MuxSession::create(std::move(b), agentCfg, MuxRole::server);
    ASSERT_TRUE(e && s);
    const auto [wholeWindow, heldBeyond] = runCo(ioc, writeAheadOfTheEdge(**e, **s));
    EXPECT_TRUE(wholeWindow);
    EXPECT_TRUE(heldBeyond);
    (*e)->close();
    (*s)->close();
}

TEST(ForwardHead, FramingFollowsTheViewer) {
    http::Request r;
    r.method = "POST";
    r.target = "/p?q";
    r.host = "a.example.com";
    r.headers.insert("Host", "a.example.com");
    r.headers.insert("Expect", "100-continue");
    r.remote = tcp::endpoint(net::ip::make_address("::1"), 5);
    r.contentLength = 7;
    // The whole head is compared, which pins the order of the fields too. `Expect` is gone, and
    // the forwarded address is the bare "::1", without brackets or the port 5.
    EXPECT_EQ(te::forwardHead(r), "POST /p?q HTTP/1.1\r\nHost: a.example.com\r\n"
                                  "Content-Length: 7\r\n"
                                  "X-Forwarded-For: ::1\r\nX-Forwarded-Proto: http\r\n"
                                  "X-Forwarded-Host: a.example.com\r\n\r\n");
    // Length and chunking exclude each other in a message, so the length is cleared before the
    // request is marked as chunked.
    r.contentLength.reset();
    r.chunked = true;
    EXPECT_NE(te::forwardHead(r).find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
}

} // namespace
