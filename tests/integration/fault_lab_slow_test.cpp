// Faults on the whole road that wait out the agent's long time limits: a lab that never sends
// its answer head (60 s), a TCP service whose dial never completes (10 s) and a viewer whose
// request head never ends (30 s). Each checks the answer, the log, the agent's descriptors and
// the next request.
#include "fault_support.hpp"

namespace {

using namespace kwfault;

TEST_F(RoadFaults, LabThatNeverAnswersGets502AfterSixtySeconds) {
    startRoad();
    const std::size_t logged = road.log().size();
    Sock s(road.publicPort);
    ASSERT_TRUE(s.sendAll("GET /stall HTTP/1.1\r\nHost: up.example.com\r\n\r\n"));
    const auto start = Clock::now();
    std::string got;
    ASSERT_TRUE(s.readUntil(got, labDown, 90s)) << got;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 55s);
    EXPECT_EQ(statusOf(got), 502u) << got;
    EXPECT_TRUE(road.waitLog("upstream up.example.com: timeout awaiting response headers", 10s))
        << road.agent->output();
    expectServedOn(logged + 1);
}

TEST_F(RoadFaults, TcpServiceWhoseDialStallsGets502AfterTenSeconds) {
    startRoad();
    const std::size_t logged = road.log().size();
    Sock s(road.tcpFront("stalled:4"));
    const auto start = Clock::now();
    std::string got;
    EXPECT_TRUE(s.readToEof(got, 30s));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(got, "");
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 25s);
    EXPECT_TRUE(road.waitLog(
        "TCP stalled:4: dial tcp 127.0.0.1:" + std::to_string(stalled.port) + ": i/o timeout", 10s))
        << road.agent->output();
    EXPECT_TRUE(road.edge->waitFor("tcp stalled:4: agent answered 502", 10s))
        << road.edge->output();
    expectServedOn(logged + 1);
}

// A head that keeps coming, a line every few seconds, is still bounded by the one limit of 30 s:
// the agent ends the stream without a word, and nothing reaches the lab.
TEST_F(StreamFaults, HeadThatNeverEndsIsCutAfterThirtySeconds) {
    start();
    const int accepted = scripted->accepted;
    std::string got;
    bool ended = false;
    Clock::duration waited{};
    auto task = [&]() -> net::awaitable<void> {
        auto [ec, stream] = co_await edge->link().current()->open();
        CO_ASSERT(!ec);
        const auto begin = Clock::now();
        std::string piece = "GET /ok HTTP/1.1\r\nHost: up.example.com\r\n";
        std::vector<char> buf(4096);
        for (int i = 0; i < 20 && !ended; ++i) {
            auto [wec, wn] = co_await net::async_write(*stream, net::buffer(piece), use_tuple);
            (void)wn;
            piece = "X-Slow-" + std::to_string(i) + ": more\r\n";
            stream->setReadDeadline(Clock::now() + 4s);
            auto [rec, n] = co_await stream->async_read_some(net::buffer(buf), use_tuple);
            got.append(buf.data(), n);
            ended = wec || (rec && rec != boost::system::errc::timed_out);
        }
        waited = Clock::now() - begin;
        stream->close();
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 90s));
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "");
    EXPECT_GE(waited, 29s);
    EXPECT_LT(waited, 45s);
    EXPECT_EQ(scripted->accepted, accepted);
    EXPECT_EQ(log().size(), startLines) << agent->output();
    EXPECT_EQ(statusOf(exchange(okRequest)), 200u);
    EXPECT_LE(fdsSettle(agent->pid(), fdLevel + fdSlack), fdLevel + fdSlack);
}

} // namespace
