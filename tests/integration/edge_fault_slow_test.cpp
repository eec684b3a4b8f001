// Faults of the edge that wait out the agent's long time limits, against the real kw-agent: the
// trial edge dropping the tunnel in the middle of a download fifty times in a row (the redials
// follow the back-off up to 30 s, about 25 minutes in all), and a scripted edge that stops
// reading (the keep-alive gives up after about 30 s). Nothing may be lost or kept: the turned-on
// names, the descriptors and the memory.
#include "scripted_edge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

using namespace kwroad;
using kw::muxtest::dataFrame;
using kw::muxtest::windowUpdate;

std::size_t countStarting(const std::vector<std::string>& log, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; }));
}

// ---- the trial edge drops the tunnel mid-transfer --------------------------------------------

TEST(EdgeDrops, FiftyDropsMidTransferEachRedialOnceAndKeepTheNames) {
    constexpr int drops = 50;
    kwtest::Lab lab;
    lab.makeBigFile();
    Road road;
    road.startEdge();
    road.startAgent(
        {{"KW_ALLOW", "*.example.com=" + lab.address(lab.h2)}, {"SSL_CERT_FILE", lab.caFile()}});
    ASSERT_EQ(road.console({"dev.example.com"}).status, 200);

    // The name turned on before the drops is served; the edge takes a moment after the agent's
    // "connected" line before it routes viewers to the new tunnel.
    auto served = [&] {
        CurlAnswer c;
        for (int i = 0; i < 50; ++i) {
            c = curl({"-H", "Host: dev.example.com", road.url("/hello")});
            if (c.status != 502)
                break;
            std::this_thread::sleep_for(100ms);
        }
        return c.status == 200;
    };
    int fds = 0;
    long rss = 0;
    for (int drop = 1; drop <= drops; ++drop) {
        SCOPED_TRACE("drop " + std::to_string(drop));
        ASSERT_TRUE(served()) << road.agent->output();
        const std::string file = road.dir + "/download";
        std::error_code ec;
        std::filesystem::remove(file, ec);
        CurlRun download({"--limit-rate", "4M", "-o", file, "-w",
                          "status=%{http_code} bytes=%{size_download}", "-H",
                          "Host: dev.example.com", road.url("/files/big.bin")});
        // Dropped once the lab's answer is flowing.
        auto size = [&] {
            const auto n = std::filesystem::file_size(file, ec);
            return ec ? 0 : n;
        };
        for (int i = 0; i < 200 && size() < (1u << 20); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(curl({"-X", "POST", road.url("/__trial/drop")}).status, 200);
        // The lab's answer had begun, and the drop cut it.
        const CurlAnswer cut = download.finish();
        const auto at = cut.head.find("status=200 bytes=");
        ASSERT_NE(at, std::string::npos) << cut.head << "\n" << road.agent->output();
        const auto bytes = std::stoull(cut.head.substr(at + 17));
        EXPECT_NE(cut.exit, 0) << cut.head;
        EXPECT_GT(bytes, 0u) << cut.head;
        EXPECT_LT(bytes, kwtest::Lab::bigSize) << cut.head;

        const int delay = drop < 6 ? 1 << (drop - 1) : 30;
        const auto until = Clock::now() + std::chrono::seconds(delay + 10);
        while (countStarting(road.log(), "connected to edge.test") < std::size_t(drop) + 1 &&
               Clock::now() < until)
            road.agent->waitFor("\n\n", 100ms); // only drains the output
        const auto log = road.log();
        ASSERT_EQ(countStarting(log, "connected to edge.test"), std::size_t(drop) + 1)
            << road.agent->output();
        const auto downs = countStarting(log, "tunnel down: ");
        ASSERT_EQ(downs, std::size_t(drop)) << road.agent->output();
        const std::string last = *std::find_if(log.rbegin(), log.rend(), [](const auto& m) {
            return m.rfind("tunnel down: ", 0) == 0;
        });
        EXPECT_TRUE(std::regex_match(
            last, std::regex("tunnel down: .+; retrying in " + std::to_string(delay) + "s")))
            << last;
        if (drop == 1) { // the level, with every pool and cache warmed by one drop
            ASSERT_TRUE(served());
            fds = kwtest::fdCount(road.agent->pid());
            rss = kwtest::rssKiB(road.agent->pid());
        }
    }
    EXPECT_TRUE(served()) << road.agent->output();
    const std::string edgeOut = road.edge->output();
    std::size_t tunnels = 0;
    for (std::size_t at = edgeOut.find("\ntunnel agent="); at != std::string::npos;
         at = edgeOut.find("\ntunnel agent=", at + 1))
        ++tunnels;
    EXPECT_EQ(tunnels, std::size_t(drops) + 1) << edgeOut;
    // The lab's pool may keep a connection or two between requests.
    EXPECT_LE(settledFds(road.agent->pid(), fds), fds + 2);
    if (kwtest::memoryBoundsHold) {
        EXPECT_LE(kwtest::rssKiB(road.agent->pid()), rss + 8192);
    }
}

// ---- the edge stops reading ---------------------------------------------------------------

// A TCP service that sends to each client without end, until the connection fails or a minute
// has passed.
class Blaster {
public:
    int port() const { return server_.port; }

private:
    ThreadServer server_{[](Sock& conn, const std::atomic<bool>& stopping) {
        const std::string chunk(1 << 16, 'b');
        const auto until = Clock::now() + 60s;
        while (!stopping && Clock::now() < until) {
            const ssize_t n =
                ::send(conn.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (n < 0)
                waitReady(conn.fd(), POLLOUT, Clock::now() + 100ms);
        }
    }};
};

TEST(EdgeStopsReading, KeepAliveEndsTheSessionWithinThirtySeconds) {
    const std::string dir = kwtest::makeTempDir();
    Blaster blaster;
    {
        ScriptedEdge edge(dir, {.receiveBuffer = 4096});
        Env env = edge.agentEnv("agent");
        env["KW_ALLOW_TCP"] = "blast:7000=127.0.0.1:" + std::to_string(blaster.port());
        kwtest::Process agent(agentBinary(), {}, env);
        auto tunnel = edge.tunnel();
        ASSERT_TRUE(tunnel) << agent.output();
        ASSERT_TRUE(agent.waitFor("connected to edge.test", 10s)) << agent.output();
        const auto start = Clock::now();
        const int fds = kwtest::fdCount(agent.pid());
        const long rss = kwtest::rssKiB(agent.pid());

        // The agent's answer fills the connection, and the edge reads nothing more.
        ASSERT_TRUE(tunnel->send(
            windowUpdate(flag::syn, 1, 0) +
            dataFrame(0, 1, "CONNECT blast:7000 HTTP/1.1\r\nHost: blast:7000\r\n\r\n")));
        ASSERT_TRUE(agent.waitFor("tunnel down", 45s)) << agent.output();
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 15s);
        EXPECT_LE(took, 40s);
        auto log = kwtest::logMessages(agent.output());
        EXPECT_EQ(countStarting(log, "tunnel down: "), 1u) << agent.output();
        EXPECT_NE(
            std::find(log.begin(), log.end(), "tunnel down: keepalive timeout; retrying in 1s"),
            log.end())
            << agent.output();
        tunnel.reset();

        auto next = edge.tunnel(5s);
        ASSERT_TRUE(next) << agent.output();
        std::string answer;
        std::vector<Frame> others;
        EXPECT_TRUE(next->exchange(1, "GET / HTTP/1.1\r\nHost: nope.example.org\r\n\r\n",
                                   "Keldarwick agent: this hostname is not shared.\n", answer,
                                   others));
        ASSERT_TRUE(agent.waitFor("TCP blast:7000 closed", 10s)) << agent.output();
        log = kwtest::logMessages(agent.output());
        EXPECT_EQ(countStarting(log, "TCP blast:7000 opened"), 1u) << agent.output();
        EXPECT_LE(settledFds(agent.pid(), fds), fds);
        if (kwtest::memoryBoundsHold) {
            EXPECT_LE(kwtest::rssKiB(agent.pid()), rss + 4096);
        }
    }
    kwtest::removeTree(dir);
}

} // namespace
