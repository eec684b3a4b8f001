// Hostile and broken session frames from the edge, against the real kw-agent through a scripted
// edge: each ends the session, with the go-away and the "tunnel down" line the multiplexer's
// rules give, or is refused or ignored while the session goes on. Either way the next request
// is served (on the redialed tunnel or the same one) and the agent's descriptors and memory are
// back at their level. One agent per case, so that every redial waits only the first 1 s.
#include "scripted_edge.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kwroad;
using kw::mux::FrameType;
using kw::muxtest::dataFrame;
using kw::muxtest::header;
using kw::muxtest::pattern;
using kw::muxtest::windowUpdate;

const std::string probe = "GET / HTTP/1.1\r\nHost: nope.example.org\r\n\r\n";
const std::string probeAnswer = "Keldarwick agent: this hostname is not shared.\n";
constexpr long rssSlackKiB = 4096;

struct MuxFault {
    std::string name;
    std::string streams = {};  // SYNs for `syns` identifiers from `synFrom` on, sent first; each
    std::uint32_t synFrom = 0; // gets one answer before the fault is sent
    std::uint32_t syns = 0;
    std::string fault = {}; // then sent
    std::string down = {};  // the end error of the "tunnel down" line; empty: the session goes on
    bool goAway = false;    // the agent sends a go-away with code 1 before it closes
    bool cut = false;       // the edge's sending side ends after the fault, without a TLS close
    std::string probeOpening = {}; // frames for the next request's stream before the request
};

void PrintTo(const MuxFault& c, std::ostream* os) { *os << c.name; }

std::string repeat(std::uint32_t n, const std::function<std::string(std::uint32_t)>& frame) {
    std::string out;
    for (std::uint32_t i = 0; i < n; ++i)
        out += frame(i);
    return out;
}

class EdgeFault : public ::testing::TestWithParam<MuxFault> {
protected:
    void TearDown() override {
        edge.reset();
        kwtest::removeTree(dir);
    }

    std::string dir = kwtest::makeTempDir();
    std::unique_ptr<ScriptedEdge> edge = std::make_unique<ScriptedEdge>(dir);
};

TEST_P(EdgeFault, EndsOrRefusesAndTheNextRequestIsServed) {
    const MuxFault& c = GetParam();
    Env env = edge->agentEnv("agent");
    env["KW_ALLOW"] = "app.example.com=127.0.0.1:9";
    kwtest::Process agent(agentBinary(), {}, env);
    auto tunnel = edge->tunnel();
    ASSERT_TRUE(tunnel) << agent.output();
    ASSERT_TRUE(agent.waitFor("connected to edge.test", 10s)) << agent.output();
    std::string answer;
    std::vector<Frame> others;
    ASSERT_TRUE(tunnel->exchange(1, probe, probeAnswer, answer, others));
    const int fds = kwtest::fdCount(agent.pid());
    const long rss = kwtest::rssKiB(agent.pid());

    // Every SYN gets one answer: the streams the backlog takes an ACK, the others an RST (a
    // window update with no length).
    ASSERT_TRUE(tunnel->send(c.streams));
    std::map<std::uint32_t, std::uint16_t> answered;
    for (int i = 0; i < 100000 && answered.size() < c.syns; ++i) {
        for (const auto& f : tunnel->take()) {
            if (f.h.streamId == 1)
                continue; // the first request's stream
            const bool ours = f.h.streamId >= c.synFrom && f.h.streamId - c.synFrom < c.syns;
            ASSERT_TRUE(ours && f.h.type == FrameType::windowUpdate && f.h.length == 0 &&
                        (f.h.flags == flag::ack || f.h.flags == flag::rst))
                << kw::muxtest::describe(f);
            EXPECT_TRUE(answered.emplace(f.h.streamId, f.h.flags).second)
                << "answered twice: " << kw::muxtest::describe(f);
        }
        if (answered.size() < c.syns) {
            ASSERT_EQ(tunnel->readSome(10s), Sock::Read::data) << answered.size();
        }
    }
    ASSERT_EQ(answered.size(), c.syns);
    const auto acks = std::count_if(answered.begin(), answered.end(),
                                    [](const auto& a) { return a.second == flag::ack; });
    EXPECT_GE(acks, std::min<std::uint32_t>(c.syns, 256)) << "the backlog holds 256";

    tunnel->send(c.fault); // fails once the agent has closed the connection
    if (c.cut)
        tunnel->cutWrite();

    if (c.down.empty()) {
        answer.clear();
        ASSERT_TRUE(tunnel->exchange(1, probe, probeAnswer, answer, others, c.probeOpening))
            << agent.output();
        for (const auto& f : others)
            EXPECT_NE(f.h.type, FrameType::goAway) << kw::muxtest::describe(f);
        EXPECT_EQ(agent.output().find("tunnel down"), std::string::npos) << agent.output();
    } else {
        ASSERT_TRUE(tunnel->readToEnd(10s)) << "the agent kept the connection";
        std::vector<Frame> frames;
        for (auto& f : tunnel->take())
            if (f.h.streamId != 1 || f.h.type == FrameType::goAway)
                frames.push_back(std::move(f));
        std::string sent;
        for (const auto& f : frames)
            sent += kw::muxtest::describe(f) + "; ";
        ASSERT_EQ(frames.size(), c.goAway ? 1u : 0u) << "frames after the fault: " << sent;
        if (c.goAway) {
            EXPECT_TRUE(kw::muxtest::isFrame(frames[0], FrameType::goAway, 0, 0, 1))
                << kw::muxtest::describe(frames[0]);
        }

        auto next = edge->tunnel(5s);
        ASSERT_TRUE(next) << agent.output();
        answer.clear();
        ASSERT_TRUE(next->exchange(1, probe, probeAnswer, answer, others)) << agent.output();
        const auto log = kwtest::logMessages(agent.output());
        const auto downs = std::count_if(log.begin(), log.end(), [](const std::string& m) {
            return m.rfind("tunnel down: ", 0) == 0;
        });
        EXPECT_EQ(downs, 1) << agent.output();
        EXPECT_NE(std::find(log.begin(), log.end(), "tunnel down: " + c.down + "; retrying in 1s"),
                  log.end())
            << agent.output();
    }

    EXPECT_LE(settledFds(agent.pid(), fds), fds);
    if (kwtest::memoryBoundsHold) {
        EXPECT_LE(kwtest::rssKiB(agent.pid()), rss + rssSlackKiB);
    }
    EXPECT_TRUE(agent.running());
}

const std::string syn5 = windowUpdate(flag::syn, 5, 0);

INSTANTIATE_TEST_SUITE_P(
    Frames,
    EdgeFault,
    ::testing::Values(
        MuxFault{.name = "version_one",
                 .fault = header(FrameType::ping, flag::syn, 0, 1, 1),
                 .down = "invalid protocol version"},
        MuxFault{.name = "type_four",
                 .fault = header(static_cast<FrameType>(4), 0, 5, 0),
                 .down = "invalid msg type"},
        MuxFault{.name = "duplicate_syn",
                 .streams = syn5,
                 .synFrom = 5,
                 .syns = 1,
                 .fault = syn5,
                 .down = "duplicate stream initiated",
                 .goAway = true},
        MuxFault{.name = "data_beyond_the_window",
                 .streams = syn5,
                 .synFrom = 5,
                 .syns = 1,
                 .fault = dataFrame(0, 5, pattern(262145)),
                 .down = "recv window exceeded",
                 .goAway = true},
        MuxFault{.name = "second_fin",
                 .streams = syn5,
                 .synFrom = 5,
                 .syns = 1,
                 .fault = windowUpdate(flag::fin, 5, 0) + windowUpdate(flag::fin, 5, 0),
                 .down = "unexpected flag",
                 .goAway = true},
        MuxFault{.name = "payload_cut_short",
                 .streams = syn5,
                 .synFrom = 5,
                 .syns = 1,
                 .fault = header(FrameType::data, 0, 5, 1000) + pattern(10),
                 .down = "stream truncated",
                 .goAway = true,
                 .cut = true},
        MuxFault{.name = "go_away_protocol_error",
                 .fault = header(FrameType::goAway, 0, 0, 1),
                 .down = "go away received: peer reported a protocol error"},
        MuxFault{.name = "go_away_internal_error",
                 .fault = header(FrameType::goAway, 0, 0, 2),
                 .down = "go away received: peer reported an internal error"},
        MuxFault{.name = "go_away_code_five",
                 .fault = header(FrameType::goAway, 0, 0, 5),
                 .down = "unexpected go away received"},
        MuxFault{.name = "go_away_normal", .fault = header(FrameType::goAway, 0, 0, 0)},
        MuxFault{.name = "frames_for_unknown_streams",
                 .fault = dataFrame(0, 99, pattern(1000)) + windowUpdate(0, 98, 7) +
                          windowUpdate(flag::fin, 97, 0) + windowUpdate(flag::rst, 96, 0)},
        MuxFault{.name = "window_update_overflow",
                 .probeOpening = windowUpdate(0, 1, 0xffffffff) + windowUpdate(0, 1, 0xffffffff)},
        MuxFault{
            .name = "syn_flood_beyond_the_backlog",
            .streams = repeat(2000,
                              [](std::uint32_t i) { return windowUpdate(flag::syn, 100 + i, 0); }),
            .synFrom = 100,
            .syns = 2000,
            .fault = repeat(2000,
                            [](std::uint32_t i) { return windowUpdate(flag::rst, 100 + i, 0); })}),
    [](const auto& p) { return p.param.name; });

} // namespace
