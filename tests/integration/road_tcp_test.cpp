// The whole road for TCP services: a client (redis-cli or a raw socket) at the trial edge's TCP
// front, the real kw-trial-edge and kw-agent, and redis-server or a small half-close service
// behind the agent. Raw CONNECT requests on a session stream (the edge run in-process) check the
// exact answers and the bytes that follow the request head before its answer was read.
#include "road_support.hpp"
#include "support/coro.hpp"
#include "trial-edge/edge.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace {

using namespace kwroad;
namespace net = boost::asio;
using kw::use_tuple;

const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

// RESP for one command.
std::string resp(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args)
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}
std::string bulk(const std::string& v) {
    return "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
}

// A TCP service that ignores the end of its input: it reads until then and keeps its connection
// open and silent. Once asked, it probes the connection with one-byte writes: after the agent
// has closed its socket (not only its sending side), a write fails.
class SilentService {
public:
    SilentService()
        : server_([this](Sock& conn, const std::atomic<bool>& stopping) {
              std::string in;
              for (int i = 0; i < 300 && !stopping; ++i) {
                  const auto r = conn.readSome(in, 100ms);
                  {
                      std::lock_guard lock(mu_);
                      received_ = in;
                      sawEnd_ = r == Sock::Read::eof;
                  }
                  if (r == Sock::Read::eof || r == Sock::Read::error)
                      break;
              }
              std::unique_lock lock(mu_);
              cv_.wait_for(lock, 30s, [&] { return probing_ || stopping.load(); });
              for (int i = 0; i < 250 && probing_ && !stopping; ++i) {
                  if (::send(conn.fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                      errno != EAGAIN && errno != EINTR) {
                      closed_ = true;
                      break;
                  }
                  lock.unlock();
                  std::this_thread::sleep_for(20ms);
                  lock.lock();
              }
              probed_ = true;
              cv_.notify_all();
          }) {}
    ~SilentService() {
        std::lock_guard lock(mu_);
        probing_ = false;
        probed_ = true;
        cv_.notify_all();
    }

    int port() const { return server_.port; }
    std::string received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    bool sawEnd() {
        std::lock_guard lock(mu_);
        return sawEnd_;
    }
    // Probes the connection for up to 5 s; true when it turned out closed.
    bool closed() {
        std::unique_lock lock(mu_);
        probing_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 10s, [&] { return probed_; });
        return closed_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string received_;
    bool sawEnd_ = false;
    bool probing_ = false;
    bool probed_ = false;
    bool closed_ = false;
    ThreadServer server_; // last: its threads use the members above
};

// ---- through the TCP front of the kw-trial-edge program -----------------------------------------

class RoadTcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis.ready());
        road.startEdge({"redis:6379", "svc:7000", "closed:1", "nope:9", "silent:7001"});
        redisFront = road.tcpFront("redis:6379");
        svcFront = road.tcpFront("svc:7000");
        closedFront = road.tcpFront("closed:1");
        nopeFront = road.tcpFront("nope:9");
        silentFront = road.tcpFront("silent:7001");
        ASSERT_TRUE(redisFront && svcFront && closedFront && nopeFront && silentFront)
            << road.edge->output();
        road.startAgent(
            {{"KW_ALLOW_TCP", "redis:6379=127.0.0.1:" + std::to_string(redis.port()) +
                                  ",svc:7000=127.0.0.1:" + std::to_string(svc.port()) +
                                  ",closed:1=127.0.0.1:" + std::to_string(closed.port()) +
                                  ",silent:7001=127.0.0.1:" + std::to_string(silent.port())}});
    }

    // Waits until every "TCP KEY opened" of the log has its "TCP KEY closed".
    ::testing::AssertionResult pairsClosed(const std::string& key, std::size_t opened) {
        for (int i = 0; i < 100; ++i) {
            if (road.logCount("TCP " + key + " closed") >= opened)
                break;
            std::this_thread::sleep_for(50ms);
        }
        const auto o = road.logCount("TCP " + key + " opened");
        const auto c = road.logCount("TCP " + key + " closed");
        if (o == opened && c == opened)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << key << ": " << o << " opened, " << c << " closed, " << opened << " expected\n"
               << road.agent->output();
    }

    Redis redis;
    HalfCloseService svc;
    SilentService silent;
    const kwtest::HeldPort closed{false}; // nothing listens there
    int redisFront = 0, svcFront = 0, closedFront = 0, nopeFront = 0, silentFront = 0;
    Road road;
};

TEST_F(RoadTcp, RedisCommandsRoundTrip) {
    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(redisFront)});
        kwtest::Process p("/usr/bin/redis-cli", args, Env{});
        EXPECT_EQ(p.wait(10s), 0) << p.output();
        return p.output();
    };
    EXPECT_EQ(cli({"SET", "road:greeting", "hello through the road"}), "OK\n");
    EXPECT_EQ(cli({"GET", "road:greeting"}), "hello through the road\n");

    // A larger value, pipelined over one raw connection.
    std::string value(256 * 1024, '\0');
    kwtest::PatternBytes gen;
    gen.fill(value.data(), value.size());
    Sock s(redisFront);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(
        s.sendAll(resp({"PING"}) + resp({"SET", "road:big", value}) + resp({"GET", "road:big"})));
    const std::string want = "+PONG\r\n+OK\r\n" + bulk(value);
    std::string got;
    ASSERT_TRUE(s.readAtLeast(got, want.size(), 10s)) << got.size();
    EXPECT_TRUE(got == want);
    s.close();
    EXPECT_TRUE(pairsClosed("redis:6379", 3));
}

TEST_F(RoadTcp, ClientEndsFirstAndTheServiceStillAnswers) {
    // redis gets the end of input behind its commands and still answers them.
    {
        Sock s(redisFront);
        ASSERT_TRUE(s.sendAll("SET road:k v\r\nGET road:k\r\n"));
        s.shutdownWrite();
        std::string got;
        ASSERT_TRUE(s.readToEof(got, 10s)) << got;
        EXPECT_EQ(got, "+OK\r\n$1\r\nv\r\n");
    }
    // A service that answers only once its input has ended, with more than the windows hold.
    Sock s(svcFront);
    std::string sent(300 * 1000, 'x');
    sent[0] = 'E';
    ASSERT_TRUE(s.sendAll(sent));
    s.shutdownWrite();
    std::string got;
    ASSERT_TRUE(s.readToEof(got, 15s)) << got.size();
    const std::string want = "got 300000\n" + HalfCloseService::pattern();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    s.close();
    EXPECT_TRUE(pairsClosed("redis:6379", 1));
    EXPECT_TRUE(pairsClosed("svc:7000", 1));
}

TEST_F(RoadTcp, ServiceEndsFirstAndTheTunnelClosesWithTheClient) {
    // redis answers QUIT and closes its side.
    Sock s(redisFront);
    ASSERT_TRUE(s.sendAll("PING\r\nQUIT\r\n"));
    std::string got;
    ASSERT_TRUE(s.readToEof(got, 10s)) << got;
    EXPECT_EQ(got, "+PONG\r\n+OK\r\n");
    ASSERT_TRUE(road.waitLog("TCP redis:6379 opened", 10s));
    // The client has not closed its side: the tunnel is not over yet.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(road.logCount("TCP redis:6379 closed"), 0u) << road.agent->output();
    s.close();
    EXPECT_TRUE(pairsClosed("redis:6379", 1));

    // Everything the service sent before it closed arrives, then the end.
    Sock t(svcFront);
    ASSERT_TRUE(t.sendAll("S"));
    std::string all;
    ASSERT_TRUE(t.readToEof(all, 15s)) << all.size();
    EXPECT_EQ(all.size(), HalfCloseService::answerSize);
    EXPECT_TRUE(all == HalfCloseService::pattern());
    t.close();
    EXPECT_TRUE(pairsClosed("svc:7000", 1));
}

TEST_F(RoadTcp, DroppedTunnelClosesASpliceWhoseServiceIgnoresTheEnd) {
    Sock s(silentFront);
    ASSERT_TRUE(s.sendAll("hello"));
    for (int i = 0; i < 200 && silent.received() != "hello"; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(silent.received(), "hello");
    ASSERT_TRUE(road.waitLog("TCP silent:7001 opened", 10s)) << road.agent->output();

    // The edge ends the agent's session: the stream goes with it, and so does the splice,
    // although the service never closes its side.
    const CurlAnswer dropped = curl({"-X", "POST", road.url("/__trial/drop")});
    ASSERT_EQ(dropped.status, 200) << dropped.body;
    EXPECT_TRUE(road.waitLog("TCP silent:7001 closed", 10s)) << road.agent->output();
    // The service's reader wakes every 100 ms: give it time to see the end.
    for (int i = 0; i < 200 && !silent.sawEnd(); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(silent.sawEnd());
    EXPECT_TRUE(silent.closed()) << "the agent kept its connection to the service";
    EXPECT_TRUE(road.agent->running());
}

TEST_F(RoadTcp, RefusedPortAndUnlistedTarget) {
    {
        Sock s(closedFront);
        std::string got;
        EXPECT_TRUE(s.readToEof(got, 15s));
        EXPECT_EQ(got, "");
    }
    ASSERT_TRUE(road.agent->waitFor("TCP closed:1: ", 10s)) << road.agent->output();
    const std::string line = road.logStarting("TCP closed:1: ");
    EXPECT_EQ(
        line.rfind("TCP closed:1: dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": ", 0),
        0u)
        << line;
    EXPECT_NE(line.find("connection refused"), std::string::npos) << line;
    EXPECT_TRUE(road.edge->waitFor("tcp closed:1: agent answered 502", 10s)) << road.edge->output();

    {
        Sock s(nopeFront);
        std::string got;
        EXPECT_TRUE(s.readToEof(got, 15s));
    }
    EXPECT_TRUE(road.waitLog("refused TCP target \"nope:9\"", 10s)) << road.agent->output();
    EXPECT_TRUE(road.edge->waitFor("tcp nope:9: agent answered 421", 10s)) << road.edge->output();
    EXPECT_EQ(road.logCount("TCP closed:1 opened"), 0u);
}

// ---- raw CONNECT requests on session streams (the edge in-process)
// -------------------------------

namespace te = kw::trialedge;

// Reads from `c` until `out` holds `n` bytes, the data ends, or the time is up.
net::awaitable<kw::error_code>
readAtLeast(kw::Conn& c, std::string& out, std::size_t n, Clock::duration limit) {
    c.setReadDeadline(Clock::now() + limit);
    std::vector<char> buf(1 << 16);
    while (out.size() < n) {
        auto [ec, got] = co_await c.async_read_some(net::buffer(buf), use_tuple);
        out.append(buf.data(), got);
        if (ec)
            co_return ec;
    }
    co_return kw::error_code{};
}

net::awaitable<kw::error_code> readToEnd(kw::Conn& c, std::string& out, Clock::duration limit) {
    const auto ec = co_await readAtLeast(c, out, std::string::npos, limit);
    co_return ec == net::error::eof ? kw::error_code{} : ec;
}

class RawConnect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis.ready());
        dir = kwtest::makeTempDir();
        te::Settings s;
        s.state = dir + "/edge";
        s.tokens = {"raw-token"};
        s.events = [this](std::string_view line) { events.emplace_back(line); };
        auto started = te::TrialEdge::start(ioc.get_executor(), s);
        ASSERT_TRUE(started) << started.error().text();
        edge = std::move(*started);
        agent = std::make_unique<kwtest::Process>(
            agentBinary(), std::vector<std::string>{},
            Env{{"KW_ALLOW_TCP", "redis:6379=127.0.0.1:" + std::to_string(redis.port()) +
                                     ",closed:1=127.0.0.1:" + std::to_string(closed.port())},
                {"KW_EDGE", "edge.test"},
                {"KW_EDGE_IP", te::endpointText(edge->agentEndpoint())},
                {"KW_STATE", dir + "/agent"},
                {"KW_JOIN", "raw-token"},
                {"KW_CA_FILE", edge->files().ca}});
        ASSERT_TRUE(kwtest::runUntil(
            ioc, [&] { return edge->link().current() != nullptr; }, 10s))
            << agent->output();
    }
    void TearDown() override {
        agent.reset();
        if (edge)
            edge->stop();
        ioc.restart();
        ioc.run_for(50ms);
        edge.reset();
        kwtest::removeTree(dir);
    }

    std::vector<std::string> log() { return kwtest::logMessages(agent->output()); }
    std::size_t logCount(const std::string& m) {
        const auto l = log();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), m));
    }

    Redis redis;
    net::io_context ioc{1};
    std::string dir;
    const kwtest::HeldPort closed{false}; // nothing listens there
    std::vector<std::string> events;
    std::unique_ptr<te::TrialEdge> edge;
    std::unique_ptr<kwtest::Process> agent;
};

// Bytes sent right behind the CONNECT head, before its answer was read, reach the service once
// and before anything sent later. The target's case does not matter.
net::awaitable<void> readAhead(te::TrialEdge& edge, std::string& got) {
    auto [ec, stream] = co_await edge.link().current()->open();
    CO_ASSERT(!ec);
    const std::string early = resp({"ECHO", "first"});
    const std::string head = "CONNECT Redis:6379 HTTP/1.1\r\nHost: Redis:6379\r\n\r\n";
    const std::string both = head + early;
    auto [wec, wn] = co_await net::async_write(*stream, net::buffer(both), use_tuple);
    CO_ASSERT(!wec);
    const std::size_t firstPart = established.size() + bulk("first").size();
    CO_ASSERT(!co_await readAtLeast(*stream, got, firstPart, 10s));
    const std::string later = resp({"ECHO", "second"});
    auto [wec2, wn2] = co_await net::async_write(*stream, net::buffer(later), use_tuple);
    CO_ASSERT(!wec2);
    CO_ASSERT(!co_await readAtLeast(*stream, got, firstPart + bulk("second").size(), 10s));
    // Our end: redis reads the end of input, closes, and the stream ends.
    stream->closeWrite();
    CO_ASSERT(!co_await readToEnd(*stream, got, 10s));
    stream->close();
    (void)wn;
    (void)wn2;
}

TEST_F(RawConnect, ReadAheadBytesReachTheServiceOnceAndFirst) {
    std::string got;
    ASSERT_TRUE(kwtest::runFor(
        ioc, [&] { return readAhead(*edge, got); }, 20s));
    EXPECT_EQ(got, established + bulk("first") + bulk("second"));
    ASSERT_TRUE(agent->waitFor("TCP redis:6379 closed", 10s)) << agent->output();
    EXPECT_EQ(logCount("TCP redis:6379 opened"), 1u);
    EXPECT_EQ(logCount("TCP redis:6379 closed"), 1u);
}

// One CONNECT whose answer is an error; the answer is read to the end of its body.
net::awaitable<void> refusedConnect(te::TrialEdge& edge, std::string target, std::string& got) {
    auto [ec, stream] = co_await edge.link().current()->open();
    CO_ASSERT(!ec);
    const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    auto [wec, wn] = co_await net::async_write(*stream, net::buffer(head), use_tuple);
    (void)wn;
    CO_ASSERT(!wec);
    stream->setReadDeadline(Clock::now() + 15s);
    std::vector<char> buf(4096);
    for (int i = 0; i < 1000; ++i) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto cl = got.find("Content-Length: ");
            if (cl != std::string::npos && cl < end &&
                got.size() >= end + 4 + std::stoul(got.substr(cl + 16)))
                break;
        }
        auto [rec, n] = co_await stream->async_read_some(net::buffer(buf), use_tuple);
        got.append(buf.data(), n);
        if (rec)
            break;
    }
    stream->close();
}

TEST_F(RawConnect, RefusalsAnswerWithTheirStatusAndLogLine) {
    struct Row {
        std::string target;
        std::string statusLine;
        std::string body;
        std::string log; // a log line that starts with this
    };
    const std::vector<Row> rows = {
        {"closed:1", "HTTP/1.1 502 Bad Gateway", "Keldarwick agent: the service did not answer.\n",
         "TCP closed:1: dial tcp 127.0.0.1:" + std::to_string(closed.port()) + ": "},
        {"nope:9", "HTTP/1.1 421 Misdirected Request",
         "Keldarwick agent: this TCP service is not allowed.\n", "refused TCP target \"nope:9\""},
        {"redis", "HTTP/1.1 421 Misdirected Request",
         "Keldarwick agent: this TCP service is not allowed.\n", "refused TCP target \"redis\""},
        {"redis:06379", "HTTP/1.1 421 Misdirected Request",
         "Keldarwick agent: this TCP service is not allowed.\n",
         "refused TCP target \"redis:06379\""},
        {"kw-agent.control:443", "HTTP/1.1 421 Misdirected Request",
         "Keldarwick agent: this TCP service is not allowed.\n",
         "refused TCP target \"kw-agent.control:443\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        std::string got;
        ASSERT_TRUE(kwtest::runFor(
            ioc, [&] { return refusedConnect(*edge, row.target, got); }, 20s));
        EXPECT_EQ(got.rfind(row.statusLine + "\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
            << got;
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(got.substr(end + 4), row.body);
        ASSERT_TRUE(agent->waitFor(row.log, 10s)) << agent->output();
    }
    const auto l = log();
    const auto refused = std::find_if(
        l.begin(), l.end(), [](const std::string& m) { return m.rfind("TCP closed:1: ", 0) == 0; });
    ASSERT_NE(refused, l.end());
    EXPECT_NE(refused->find("connection refused"), std::string::npos) << *refused;
    EXPECT_EQ(logCount("TCP closed:1 opened"), 0u);
}

} // namespace
