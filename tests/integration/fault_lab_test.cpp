// Faults on the whole road, through the real kw-agent and kw-trial-edge: labs that reset, close
// or answer with a broken head, TCP services that refuse or close first, viewers whose requests
// could be read two ways, and labs whose certificate the agent must not trust. Every case checks
// the answer, the agent's log lines, that the agent's open descriptors come back to their level,
// and that the next request is served. The cases that wait out a long time limit are in
// fault_lab_slow_test.cpp.
#include "fault_support.hpp"

namespace {

using namespace kwfault;

// ---- labs ---------------------------------------------------------------------------------------

struct LabRow {
    const char* name;
    std::string path;
    unsigned status;
    std::string body; // what the viewer receives of the body
    std::string log;  // the agent's one log line for the case; empty when it logs nothing
};

// A viewer's GET for up.example.com through the edge; everything it receives until the edge
// closes the connection.
std::string askLab(int publicPort, const std::string& path) {
    Sock s(publicPort);
    EXPECT_TRUE(s.sendAll("GET " + path +
                          " HTTP/1.1\r\nHost: up.example.com\r\n"
                          "Accept-Encoding: identity\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(s.readToEof(got, 20s)) << got;
    return got;
}

// A lab that fails before its answer head gets 502 and one log line; one that fails after it
// leaves the viewer with fewer bytes than the head announced (the edge cuts the viewer off),
// and the agent logs nothing of its own.
TEST_F(RoadFaults, LabFaultsAnswer502OrCutTheAnswer) {
    startRoad();
    const std::vector<LabRow> rows = {
        {"closes_after_the_request", "/close-after-request", 502, labDown,
         "upstream up.example.com: lab closed the connection before answering"},
        {"answer_head_without_colon", "/broken/0", 502, labDown,
         "upstream up.example.com: read answer head: bad field"},
        {"two_content_lengths", "/broken/1", 502, labDown,
         "upstream up.example.com: read answer head: multiple Content-Length"},
        {"length_and_chunked", "/broken/2", 502, labDown,
         "upstream up.example.com: read answer head: bad Transfer-Encoding"},
        {"bad_status_code", "/broken/3", 502, labDown,
         "upstream up.example.com: read answer head: bad status"},
        {"not_http", "/broken/4", 502, labDown,
         "upstream up.example.com: read answer head: bad version"},
        {"resets_mid_answer", "/reset", 200, "hello", ""},
        {"closes_after_the_answer_head", "/close-after-head", 200, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t logged = road.log().size();
        const std::string got = askLab(road.publicPort, row.path);
        EXPECT_EQ(statusOf(got), row.status) << got;
        const auto headEnd = got.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << got;
        EXPECT_EQ(got.substr(headEnd + 4), row.body);
        if (row.log.empty()) {
            EXPECT_NE(got.find("\r\nContent-Length: 100\r\n"), std::string::npos) << got;
        } else {
            EXPECT_TRUE(road.waitLog(row.log, 10s)) << road.agent->output();
        }
        expectServedOn(logged + (row.log.empty() ? 0 : 1));
    }
}

// ---- TCP services -------------------------------------------------------------------------------

TEST_F(RoadFaults, TcpServiceThatRefusesOrClosesFirst) {
    startRoad();
    std::size_t logged = road.log().size();
    {
        Sock s(road.tcpFront("refused:1"));
        std::string got;
        EXPECT_TRUE(s.readToEof(got, 15s));
        EXPECT_EQ(got, "");
    }
    EXPECT_TRUE(road.waitLog("TCP refused:1: dial tcp 127.0.0.1:" +
                                 std::to_string(closedPort.port()) + ": connection refused",
                             10s))
        << road.agent->output();
    EXPECT_TRUE(road.edge->waitFor("tcp refused:1: agent answered 502", 10s))
        << road.edge->output();
    expectServedOn(logged += 1);

    {
        Sock s(road.tcpFront("closing:2"));
        std::string got;
        EXPECT_TRUE(s.readToEof(got, 15s));
        EXPECT_EQ(got, "");
    }
    EXPECT_EQ(closing.accepted, 1);
    EXPECT_TRUE(road.waitLog("TCP closing:2 closed", 10s)) << road.agent->output();
    EXPECT_EQ(road.logCount("TCP closing:2 opened"), 1u);
    expectServedOn(logged += 2);

    // A service that answers is spliced as before.
    Sock s(road.tcpFront("svc:3"));
    ASSERT_TRUE(s.sendAll("E"));
    s.shutdownWrite();
    std::string got;
    ASSERT_TRUE(s.readToEof(got, 15s));
    EXPECT_TRUE(got == "got 1\n" + HalfCloseService::pattern()) << got.size();
    s.close();
    EXPECT_TRUE(road.waitLog("TCP svc:3 closed", 10s)) << road.agent->output();
    expectServedOn(logged += 2);
}

// ---- viewers ------------------------------------------------------------------------------------

// The edge's own HTTP server reads the viewer's request: a head that could be read two ways is
// refused there, and nothing of it reaches the agent or the lab. A broken body shows only after
// the head went on: the edge then ends the viewer's connection without an answer, and the lab
// never receives the whole request.
TEST_F(RoadFaults, AmbiguousRequestsAreRefusedAtTheEdge) {
    startRoad();
    for (const auto& row : viewerRows()) {
        SCOPED_TRACE(row.name);
        const std::size_t logged = road.log().size();
        const int accepted = scripted->accepted;
        const int complete = completeBodies;
        Sock s(road.publicPort);
        ASSERT_TRUE(s.ok());
        s.sendAll(row.request); // the edge may stop reading once it has refused
        std::string got;
        s.readToEof(got, 15s);
        EXPECT_EQ(statusOf(got), row.afterHead ? 0u : row.status) << got.substr(0, 200);
        EXPECT_EQ(completeBodies.load(), complete) << "the lab got the whole request";
        if (row.afterHead) {
            // The edge ends the stream under the body: the agent gives up its exchange with
            // the lab and logs the cancelled request.
            EXPECT_TRUE(road.waitLog(row.agentLog, 10s)) << road.agent->output();
            expectServedOn(logged + 1);
        } else {
            EXPECT_EQ(scripted->accepted, accepted) << "the request reached the lab";
            expectServedOn(logged);
        }
    }
}

// The same requests written straight onto a stream of the agent's session (the edge in-process):
// the agent's HTTP server refuses the heads itself. A broken body ends the lab exchange that has
// begun: 502 and one log line, and the lab never receives the whole request.
TEST_F(StreamFaults, AmbiguousRequestsAreRefusedByTheAgent) {
    start();
    std::size_t logged = startLines;
    for (const auto& row : viewerRows()) {
        SCOPED_TRACE(row.name);
        const int accepted = scripted->accepted;
        const int complete = completeBodies;
        const std::string got = exchange(row.request);
        EXPECT_EQ(statusOf(got), row.afterHead ? 502u : row.status) << got.substr(0, 200);
        EXPECT_EQ(completeBodies.load(), complete) << "the lab got the whole request";
        if (row.afterHead) {
            EXPECT_TRUE(agent->waitFor(row.agentLog, 10s)) << agent->output();
            ++logged;
        } else {
            EXPECT_EQ(scripted->accepted, accepted) << "the request reached the lab";
        }
        EXPECT_EQ(statusOf(exchange(okRequest)), 200u);
        EXPECT_EQ(log().size(), logged) << agent->output();
        EXPECT_LE(fdsSettle(agent->pid(), fdLevel + fdSlack), fdLevel + fdSlack);
    }
}

// ---- TLS toward a lab ---------------------------------------------------------------------------

// The lab's certificate comes from a CA that only KW_CA_FILE holds: those roots are the edge's,
// never a lab's. The request never reaches the lab.
TEST_F(RoadFaults, LabWithACertificateTheSystemRootsDoNotTrustGets502) {
    const kwtest::TestCa other("kw other CA");
    const std::string dir = kwtest::makeTempDir();
    ASSERT_TRUE(other.own.write(dir + "/ca.pem", dir + "/ca.key"));
    ASSERT_TRUE(other.issue("untrusted", "DNS:untrusted.example.com")
                    .write(dir + "/lab.crt", dir + "/lab.key"));
    std::atomic<int> heads{0};
    kwtest::ScriptedLab untrusted(dir + "/lab.crt", dir + "/lab.key", [&](kwtest::LabConn& c, int) {
        if (!c.readHead().empty())
            ++heads;
    });
    startRoad(",untrusted.example.com=" + untrusted.address(), dir + "/ca.pem");
    const std::size_t logged = road.log().size();
    const CurlAnswer a = get("untrusted.example.com", "/ok");
    EXPECT_EQ(a.status, 502) << a.head;
    EXPECT_EQ(a.body, labDown);
    EXPECT_TRUE(road.waitLog("upstream untrusted.example.com: tls: certificate verify failed: "
                             "unable to get local issuer certificate",
                             10s))
        << road.agent->output();
    EXPECT_EQ(heads, 0);
    expectServedOn(logged + 1);
    kwtest::removeTree(dir);
}

} // namespace
