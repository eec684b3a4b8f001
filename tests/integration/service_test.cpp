// The agent under a service manager: readiness once joined, the tunnel's state as a status line
// and watchdog pings from its event loop, all through NOTIFY_SOCKET.
#include "road_support.hpp"
#include "service/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// The first datagram other than a watchdog ping, within `limit`; "" when none came.
std::string nextNews(kwtest::FakeManager& m, std::chrono::milliseconds limit, int* pings = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
        const std::string got = m.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now() + 1ms));
        if (got == "WATCHDOG=1") {
            if (pings)
                ++*pings;
            continue;
        }
        if (!got.empty())
            return got;
    }
    return {};
}

TEST(ServiceManager, ReadyAfterJoinThenTunnelStatesAndWatchdog) {
    kwroad::Road road;
    ASSERT_NO_THROW(road.startEdge());
    kwtest::FakeManager manager;
    ASSERT_NO_THROW(road.startAgent({{"KW_ALLOW", "a.example.com=127.0.0.1:9"},
                                 {"NOTIFY_SOCKET", manager.path()},
                                 {"WATCHDOG_USEC", "200000"}}));
    int pings = 0;
    EXPECT_EQ(nextNews(manager, 5s, &pings), "STATUS=joined; connecting to edge.test");
    EXPECT_EQ(nextNews(manager, 5s, &pings), "READY=1");
    EXPECT_EQ(nextNews(manager, 5s, &pings), "STATUS=connected to edge.test");

    // The edge goes away: the status says why and when the next try comes; pings go on.
    road.edge.reset();
    const std::string down = nextNews(manager, 10s, &pings);
    EXPECT_EQ(down.rfind("STATUS=tunnel down: ", 0), 0u) << down;
    EXPECT_NE(down.find("; retrying in 1s"), std::string::npos) << down;
    std::vector<std::string> seen;
    manager.waitFor("never sent", 1500ms, &seen);
    EXPECT_GE(std::count(seen.begin(), seen.end(), "WATCHDOG=1"), 3)
        << "a ping every 100 ms while the agent waits to redial";
}

TEST(ServiceManager, NoReadinessWhenStartUpFails) {
    kwroad::Road road;
    ASSERT_NO_THROW(road.startEdge());
    kwtest::FakeManager manager;
    // Not joined yet and no token: the agent ends with status 1 before it is ready.
    kwtest::Process agent(kwroad::agentBinary(), {},
                          {{"KW_EDGE", "edge.test"},
                           {"KW_EDGE_IP", "127.0.0.1:" + std::to_string(road.agentPort)},
                           {"KW_STATE", road.dir + "/agent"},
                           {"KW_ALLOW", "a.example.com=127.0.0.1:9"},
                           {"KW_CA_FILE", road.dir + "/edge/ca.pem"},
                           {"NOTIFY_SOCKET", manager.path()}});
    EXPECT_EQ(agent.wait(10s), 1) << agent.output();
    std::vector<std::string> seen;
    EXPECT_FALSE(manager.waitFor("READY=1", 500ms, &seen));
}

} // namespace
