// Frame-level tests of a server-role session: a scripted peer sends exact frames and checks
// the exact frames the session sends back.
#include "peer.hpp"

#include <thread>

namespace {

using namespace kw;
using namespace kw::muxtest;
namespace flag = kw::mux::flag;

using Session = SessionFixture;

// A valid session must not speak first. A configuration that fails its check gives back an error
// value instead of a session, and the connection moved into create() is shut down with it.
TEST_F(Session, CreationSendsNothingAndBadSettingsAreRejected) {
    start();
    EXPECT_TRUE(silent());
    EXPECT_FALSE(session->isEnded());

    // A second pipe keeps the rejected connection apart from the fixture's running session. End a
    // is moved into create(); end b stays here to see what becomes of it.
    auto [a, b] = makeMemoryPipe(ioc.get_executor());
    MuxConfig bad = quietConfig();
    bad.backlog = 0;
    auto r = MuxSession::create(std::move(a), bad, MuxRole::server);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "backlog must be positive");
    // The rejected connection was closed: its peer reads end of data.
    auto p = startRead(*b, 4);
    EXPECT_TRUE(until([&] { return p->done(); }));
    EXPECT_EQ(p->value->ec, net::error::eof);
}

TEST_F(Session, AcceptSendsAckWindowUpdate) {
    start();
    // A window update with SYN and length 0 opens stream 1 without granting anything beyond the
    // initial window.
    peer->send(windowUpdate(flag::syn, 1, 0));
    // Waiting until the stream is queued shows that the SYN was processed. Without this, the
    // silence checked next could just mean that the frame had not arrived yet.
    EXPECT_TRUE(until([&] { return session->stats().acceptQueued == 1; }));
    EXPECT_TRUE(silent()); // nothing before accept
    auto s = accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), 1u);
    EXPECT_EQ(s->state(), MuxStreamState::open);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::ack, 1, 0)) << describe(f[0]);
    EXPECT_EQ(s->localEndpoint().port(), 40000);
    EXPECT_EQ(s->remoteEndpoint().port(), 40001);
}

struct AckCase {
    std::string name;
    // Must be at least 262144, because the expected credit is the unsigned difference maxWindow -
    // 262144. For 1 << 20 that is 1048576 - 262144 = 786432, and for 262144 it is 0.
    std::uint32_t maxWindow;
    std::vector<std::uint32_t> ids; // opened in this order, then accepted
};

class SessionAck : public SessionFixture, public ::testing::WithParamInterface<AckCase> {};

// Each ACK carries the credit beyond the protocol's initial window; any identifier opens.
TEST_P(SessionAck, CarriesTheExtraCreditForEveryIdentifier) {
    auto cfg = quietConfig();
    cfg.maxWindow = GetParam().maxWindow;
    start(cfg);
    // All SYNs go out in one batch before the first accept, so the accept queue alone decides the
    // order in which the streams come out.
    std::string syns;
    for (auto id : GetParam().ids)
        syns += windowUpdate(flag::syn, id, 0);
    peer->send(syns);
    // The handles are kept until the frames are checked. Dropping one lets go of its stream, which
    // sends a FIN that would mix with the expected ACKs.
    std::vector<std::unique_ptr<MuxStream>> held;
    for (auto id : GetParam().ids) {
        held.push_back(accept());
        ASSERT_TRUE(held.back());
        EXPECT_EQ(held.back()->id(), id);
    }
    auto f = frames(GetParam().ids.size());
    ASSERT_EQ(f.size(), GetParam().ids.size());
    // Frame i belongs to identifier i: the ACKs leave in the order of the accept calls, which is
    // the order of opening.
    for (std::size_t i = 0; i < f.size(); ++i)
        EXPECT_TRUE(isFrame(f[i], FrameType::windowUpdate, flag::ack, GetParam().ids[i],
                            GetParam().maxWindow - 262144))
            << describe(f[i]);
}

// The identifiers show that a server-role session takes even numbers, 0 and the largest 32-bit
// value as readily as odd ones. The two cases with the initial window as maximum expect an ACK
// with credit 0.
INSTANTIATE_TEST_SUITE_P(
    Mux, SessionAck,
    ::testing::Values(AckCase{"larger_max_window", 1 << 20, {3}},
                      AckCase{"even_and_zero_identifiers", 262144, {0, 2}},
                      AckCase{"top_identifier", 262144, {0xffffffff}}),
    [](const auto& p) { return p.param.name; });

TEST_F(Session, DataWithSynOpensAStreamWithoutCredit) {
    start();
    // The SYN rides on a data frame, so the 100 bytes belong to the stream from its first frame
    // and count against its window before anyone has accepted it.
    peer->send(dataFrame(flag::syn, 1, pattern(100)));
    auto s = accept();
    ASSERT_TRUE(s);
    // Taking the ACK out here leaves the silence check at the end to cover just what the read
    // causes.
    ASSERT_EQ(frames().size(), 1u); // the ACK
    auto r = read(*s, 4096);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.data, pattern(100));
    EXPECT_TRUE(silent()); // 100 is below 131072: no window update
}

TEST_F(Session, PingIsAnsweredOnStreamZero) {
    start();
    // The request names stream 5 on purpose: the answer still has to go out on stream 0, with the
    // value 7 echoed in the length field.
    peer->send(header(FrameType::ping, flag::syn, 5, 7));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::ping, flag::ack, 0, 7)) << describe(f[0]);
    // An answer to a ping never sent is ignored.
    peer->send(header(FrameType::ping, flag::ack, 0, 99));
    EXPECT_TRUE(silent());
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Session, UnknownIdentifiersAreSkipped) {
    start();
    // One frame of each kind for identifiers that were not opened: data, credit, FIN, RST and
    // empty data. A FIN is harmless here, while a second FIN on a live stream ends the session.
    // The 5000 and 3 payload bytes still have to be read past.
    peer->send(dataFrame(0, 77, pattern(5000)) + windowUpdate(0, 78, 1000) +
               windowUpdate(flag::fin, 79, 0) + dataFrame(flag::rst, 80, "xyz") +
               dataFrame(0, 81, ""));
    EXPECT_TRUE(silent());
    // The payload was consumed exactly: the next frame is understood.
    peer->send(header(FrameType::ping, flag::syn, 0, 1));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::ping, flag::ack, 0, 1));
    EXPECT_FALSE(session->isEnded());
}

struct FatalCase {
    std::string name;
    std::string bytes;
    // Compared with the whole message of the end error, and looked for in the log after the words
    // "session ended: ".
    std::string endError;
    bool goAway; // a go-away with code 1 is sent before the close
    // Cases that leave this at its default search for an empty string, which find() reports at
    // position 0, so the check passes for them.
    std::string logged = {}; // in the session's log lines
};

class SessionFatal : public SessionFixture, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(SessionFatal, EndsWithItsErrorAndSendsOnlyWhatItShould) {
    auto cfg = quietConfig();
    auto log = std::make_shared<std::string>(); // the session may outlive this body
    // The sink gets a view, so the characters are copied into the shared string. The line break
    // keeps entries apart, which matters when the log is printed on failure.
    cfg.logSink = [log](std::string_view line) { log->append(line).push_back('\n'); };
    start(cfg);
    peer->send(GetParam().bytes);
    ASSERT_TRUE(ended());
    EXPECT_EQ(session->endError().message(), GetParam().endError);
    // Reading to the end of data first means that no further frame can come, so what take()
    // returns is the complete output of the session.
    ASSERT_TRUE(until([&] { return peer->eof(); }));
    auto f = peer->take();
    // Streams opened by the case get their ACK only if accepted: nothing here accepts.
    if (GetParam().goAway) {
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(isFrame(f[0], FrameType::goAway, 0, 0, 1)) << describe(f[0]);
    } else {
        EXPECT_TRUE(f.empty());
    }
    // The close must not cut a frame short: the go-away arrives whole or not at all.
    EXPECT_FALSE(peer->partialFrame());
    EXPECT_NE(log->find("session ended: " + GetParam().endError), std::string::npos) << *log;
    EXPECT_NE(log->find(GetParam().logged), std::string::npos) << *log;
    // Accept fails at once, every time, with the same error.
    for (int i = 0; i < 2; ++i) {
        auto s = accept();
        EXPECT_FALSE(s);
        EXPECT_EQ(acceptError, session->endError());
    }
}

// The limits are hit by one byte: 262145 in one frame, or 200000 + 62144 = 262144 and then "x". A
// bad version, a bad type and a received go-away close without an answer; violations on a stream
// send go-away code 1. With FIN and RST in one frame the FIN is judged first, otherwise the RST
// would just reset the stream.
INSTANTIATE_TEST_SUITE_P(
    Violations, SessionFatal,
    ::testing::Values(
        FatalCase{"version_one", header(FrameType::ping, flag::syn, 0, 1, 1),
                  "invalid protocol version", false},
        FatalCase{"type_four", header(static_cast<FrameType>(4), 0, 1, 0), "invalid msg type", false},
        FatalCase{"duplicate_syn", windowUpdate(flag::syn, 1, 0) + windowUpdate(flag::syn, 1, 0),
                  "duplicate stream initiated", true},
        FatalCase{"window_exceeded_one_frame", dataFrame(flag::syn, 1, pattern(262145)),
                  "recv window exceeded", true},
        FatalCase{"window_exceeded_over_frames",
                  dataFrame(flag::syn, 1, pattern(200000)) + dataFrame(0, 1, pattern(62144)) +
                      dataFrame(0, 1, "x"),
                  "recv window exceeded", true},
        FatalCase{"second_fin", windowUpdate(flag::syn, 1, 0) + windowUpdate(flag::fin, 1, 0) +
                                    windowUpdate(flag::fin, 1, 0),
                  "unexpected flag", true, "stream 1: FIN in state HalfClosedRemote"},
        FatalCase{"fin_on_half_closed_remote_with_rst",
                  windowUpdate(flag::syn | flag::fin, 1, 0) + windowUpdate(flag::fin | flag::rst, 1, 0),
                  "unexpected flag", true, "FIN in state HalfClosedRemote"},
        FatalCase{"go_away_protocol_error", header(FrameType::goAway, 0, 0, 1),
                  "go away received: peer reported a protocol error", false},
        FatalCase{"go_away_internal_error", header(FrameType::goAway, 0, 0, 2),
                  "go away received: peer reported an internal error", false},
        FatalCase{"go_away_code_five", header(FrameType::goAway, 0, 0, 5),
                  "unexpected go away received", false}),
    [](const auto& p) { return p.param.name; });

TEST_F(Session, EofMidHeaderEndsWithTheReadError) {
    start();
    // The explicit length is needed because the literal begins with a zero byte; building the
    // string from the pointer alone would give an empty one and send nothing.
    peer->send(std::string("\0\1\0", 3));
    peer->closeWrite();
    ASSERT_TRUE(ended());
    // The cause is kept as the plain read error, not turned into one of the session's own codes.
    EXPECT_EQ(session->endError(), net::error::eof);
}

// The exact edge of the receive window: 262144 unread bytes fit, and byte 262145 is a violation.
// Nothing is read in between, so no credit has gone back that could make room for it.
TEST_F(Session, WindowOfExactly262144IsAccepted) {
    start();
    peer->send(dataFrame(flag::syn, 1, pattern(262144)));
    auto s = accept();
    ASSERT_TRUE(s);
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 262144; }));
    EXPECT_FALSE(session->isEnded());
    peer->send(dataFrame(0, 1, "x"));
    ASSERT_TRUE(ended());
    EXPECT_EQ(session->endError(), MuxErrc::recv_window_exceeded);
}

TEST_F(Session, GoAwayNormalChangesNothing) {
    start();
    // Code 0 and the SYN travel together, so the stream is opened after the go-away was handled.
    // The session must still take new streams and their data.
    peer->send(header(FrameType::goAway, 0, 0, 0) + windowUpdate(flag::syn, 1, 0));
    auto s = accept();
    ASSERT_TRUE(s);
    EXPECT_FALSE(session->isEnded());
    peer->send(dataFrame(0, 1, "hello"));
    EXPECT_EQ(read(*s, 16).data, "hello");
}

TEST_F(Session, SynForAFreedIdentifierOpensANewStream) {
    start();
    peer->send(windowUpdate(flag::syn, 1, 0));
    auto s = accept();
    ASSERT_TRUE(s);
    peer->send(windowUpdate(flag::rst, 1, 0));
    // The entry has to be gone before the identifier is used again, since a SYN for a stream still
    // in the table is a fatal duplicate.
    EXPECT_TRUE(until([&] { return session->stats().streams == 0; }));
    peer->send(windowUpdate(flag::syn, 1, 0));
    auto t = accept();
    ASSERT_TRUE(t);
    EXPECT_FALSE(session->isEnded());
    // Both handles carry identifier 1, yet each keeps the state of its own stream: the old one
    // stays reset while the new one is open.
    EXPECT_EQ(s->state(), MuxStreamState::reset);
    EXPECT_EQ(t->state(), MuxStreamState::open);
}

TEST_F(Session, BacklogFullRefusesWithRstAndDiscardsData) {
    start();
    std::string opens;
    // 256 streams that nobody accepts fill the backlog exactly. The next SYN is over the limit and
    // is refused without ending the session.
    for (std::uint32_t id = 1; id <= 256; ++id)
        opens += windowUpdate(flag::syn, id, 0);
    peer->send(opens);
    EXPECT_TRUE(until([&] { return session->stats().acceptQueued == 256; }));
    EXPECT_TRUE(silent());
    // The ping follows directly on the 3000 refused bytes. Its answer shows that they were skipped
    // exactly, and that the refusal goes out before it.
    peer->send(dataFrame(flag::syn, 1000, pattern(3000)) + header(FrameType::ping, flag::syn, 0, 3));
    auto f = frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::rst, 1000, 0)) << describe(f[0]);
    EXPECT_TRUE(isFrame(f[1], FrameType::ping, flag::ack, 0, 3)) << describe(f[1]);
    // The refused stream did not enter the table, so the count stays at 256.
    EXPECT_EQ(session->stats().streams, 256u);
    // Data for the refused stream is ignored too.
    peer->send(dataFrame(0, 1000, "late"));
    EXPECT_TRUE(silent());
    std::vector<std::unique_ptr<MuxStream>> accepted;
    for (int i = 0; i < 256; ++i) {
        auto s = accept();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->id(), static_cast<std::uint32_t>(i + 1));
        // As long as the handles live no FIN is sent, so the 256 frames counted below are the
        // ACKs.
        accepted.push_back(std::move(s));
    }
    EXPECT_EQ(frames(256).size(), 256u);
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Session, CloseEndsWithSessionShutdownAndSendsNoGoAway) {
    start();
    peer->send(windowUpdate(flag::syn, 1, 0));
    EXPECT_TRUE(until([&] { return session->stats().acceptQueued == 1; }));
    session->close();
    // The second call must change nothing, neither the end error nor what the peer receives.
    session->close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(session->endError().message(), "session shutdown");
    ASSERT_TRUE(until([&] { return peer->eof(); }));
    EXPECT_TRUE(peer->take().empty());
    // Streams still in the accept queue are not handed out.
    EXPECT_FALSE(accept());
    EXPECT_EQ(acceptError, MuxErrc::session_shutdown);
}

TEST_F(Session, CloseFromOtherThreadsIsSafe) {
    start();
    // Both calls may run at the same moment and race to end the session. The threads are joined
    // before the result is checked, since their lambdas use the fixture.
    std::thread t1([&] { session->close(); });
    std::thread t2([&] { session->close(); });
    t1.join();
    t2.join();
    ASSERT_TRUE(ended());
    EXPECT_EQ(session->endError(), MuxErrc::session_shutdown);
}

TEST_F(Session, FirstCauseFixesTheEndError) {
    start();
    peer->send(header(FrameType::goAway, 0, 0, 2));
    ASSERT_TRUE(ended());
    // The session has already ended with the peer's code 2, so this close comes too late to
    // replace the cause with session_shutdown.
    session->close();
    EXPECT_EQ(session->endError(), MuxErrc::remote_internal_error);
}

TEST_F(Session, WaitCompletesWithTheEndError) {
    start();
    std::optional<error_code> got;
    net::co_spawn(ioc, session->wait(), [&](std::exception_ptr, error_code ec) { got = ec; });
    // The silence check also gives the spawned wait time to run, so the empty result after it
    // means that the wait is really pending.
    EXPECT_TRUE(silent());
    EXPECT_FALSE(got);
    peer->close();
    ASSERT_TRUE(until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, net::error::eof);
}

TEST_F(Session, AcceptWaitsAndIsWokenByTheEnd) {
    start();
    // Shared with the completion handler, so a late completion still has somewhere to write if the
    // test body has returned early.
    auto result = std::make_shared<Pending<std::pair<error_code, ConnPtr>>>();
    net::co_spawn(ioc, session->accept(),
                  [result](std::exception_ptr, std::pair<error_code, ConnPtr> r) {
                      result->value = std::move(r);
                  });
    runFor(ioc, 30ms);
    EXPECT_FALSE(result->done());
    // Code 7 is not one of the known codes, so the pending accept must wake with
    // unexpected_go_away and a null connection.
    peer->send(header(FrameType::goAway, 0, 0, 7));
    ASSERT_TRUE(until([&] { return result->done(); }));
    EXPECT_EQ(result->value->first, MuxErrc::unexpected_go_away);
    EXPECT_FALSE(result->value->second);
}

// ---- control traffic from a peer that does not read -------------------------------------------

struct FloodCase {
    std::string name;
    // Builds frame number i of the flood. The index lets a case give each frame its own value or
    // identifier; lambdas without captures convert to this pointer type.
    std::string (*frame)(std::uint32_t i);
};

class ControlFlood : public SessionFixture, public ::testing::WithParamInterface<FloodCase> {};

// Far above the four queued frames allowed below, so one queued entry per received frame would
// show at once. The ping values run from 0 to 19999.
constexpr std::uint32_t floodFrames = 20000;

TEST_P(ControlFlood, CannotGrowWhatWaitsForTheWriter) {
    auto cfg = quietConfig();
    cfg.writeTimeout = 60s; // nothing expires meanwhile: only a bound can keep the queue short
    start(cfg, MuxRole::server, 1024);
    peer->send(windowUpdate(flag::syn, 1, 0));
    auto s = accept();
    ASSERT_TRUE(s);
    // The ACK is read before the peer pauses, so it neither counts as queued nor turns up among
    // the answers.
    ASSERT_EQ(frames().size(), 1u);
    peer->pause();
    std::string flood;
    for (std::uint32_t i = 0; i < floodFrames; ++i)
        flood += GetParam().frame(i);
    peer->send(flood);
    // The flood can only get through if the session goes on reading while its own writes are
    // stuck, so this also shows that reading does not wait for the writer.
    ASSERT_TRUE(until([&] { return peer->sent(); }, 20000ms));
    runFor(ioc, 20ms);
    // The bound holds for 20000 received frames, so answers that cannot be written yet must
    // replace one another or be dropped.
    EXPECT_LE(session->stats().queuedFrames, 4u);
    // Credit for unknown identifiers must not create table entries either.
    EXPECT_EQ(session->stats().streams, 1u);
    EXPECT_FALSE(session->isEnded());
    // Once the peer reads again: for pings, the latest one is among the answers.
    peer->resume();
    std::vector<Frame> got;
    const bool pings = GetParam().name == "ping_requests";
    if (pings) {
        // Answers may be missing, so their number is not checked. The wait ends when the last one
        // carries 19999, the newest request; older values may come before it.
        EXPECT_TRUE(until([&] {
            for (auto& f : peer->take())
                got.push_back(std::move(f));
            return !got.empty() && got.back().h.length == floodFrames - 1;
        }));
        for (auto& f : got)
            EXPECT_TRUE(isFrame(f, FrameType::ping, flag::ack, 0, f.h.length)) << describe(f);
    } else {
        EXPECT_TRUE(silent());
    }
    // The session and its stream still work.
    peer->send(dataFrame(0, 1, "ok"));
    EXPECT_EQ(read(*s, 8).data, "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    ControlFlood,
    ::testing::Values(
        FloodCase{"ping_requests",
                  [](std::uint32_t i) { return header(FrameType::ping, flag::syn, 0, i); }},
        FloodCase{"ping_answers_never_asked",
                  [](std::uint32_t i) { return header(FrameType::ping, flag::ack, 0, i + 100); }},
        FloodCase{"window_updates", [](std::uint32_t) { return windowUpdate(0, 1, 1); }},
        FloodCase{"window_updates_unknown_ids",
                  [](std::uint32_t i) { return windowUpdate(0, 1000 + i, 7); }},
        FloodCase{"empty_data_frames", [](std::uint32_t) { return dataFrame(0, 1, ""); }},
        FloodCase{"go_away_normal",
                  [](std::uint32_t) { return header(FrameType::goAway, 0, 0, 0); }}),
    [](const auto& p) { return p.param.name; });

// ---- keep-alive -----------------------------------------------------------------------------

MuxConfig keepAliveConfig() {
    // Keep-alive is switched on over the quiet settings. One interval of 100 ms before the ping
    // and 100 ms for its answer make up the 200 ms that the timing check uses.
    auto c = quietConfig();
    c.keepAlive = true;
    c.pingInterval = 100ms;
    c.writeTimeout = 100ms;
    return c;
}

// Only lower bounds on time: the clock starts before the session does, so a slow machine can
// only make the measured times longer, and the waits allow seconds for what takes 200 ms.
TEST_F(Session, KeepAliveUnansweredEndsTheSession) {
    const auto t0 = std::chrono::steady_clock::now();
    start(keepAliveConfig());
    auto f = frames(1, 10s);
    const auto firstPing = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::ping, flag::syn, 0, 0)) << describe(f[0]);
    EXPECT_GE(firstPing, 100ms); // pingInterval
    ASSERT_TRUE(ended(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms); // and writeTimeout for the answer
    EXPECT_EQ(session->endError().message(), "keepalive timeout");
    // An accept made after the timeout reports the same cause as the session itself.
    EXPECT_FALSE(accept());
    EXPECT_EQ(acceptError.message(), "keepalive timeout");
}

TEST_F(Session, KeepAliveAnsweredRunsOnWithRisingValues) {
    auto cfg = keepAliveConfig();
    cfg.writeTimeout = 1s; // answers come from this thread; a busy machine may delay them
    start(cfg);
    std::vector<std::uint32_t> values;
    EXPECT_TRUE(until(
        [&] {
            for (auto& f : peer->take()) {
                EXPECT_TRUE(isFrame(f, FrameType::ping, flag::syn, 0, f.h.length));
                values.push_back(f.h.length);
                // The third answer carries no flag at all: still an answer.
                const std::uint16_t fl = values.size() == 3 ? 0 : flag::ack;
                // The answer names stream 9 and is still matched, so the value in the length field
                // is what counts, not the stream identifier.
                peer->send(header(FrameType::ping, fl, 9, f.h.length));
            }
            return values.size() >= 4;
        },
        5000ms));
    // Four pings mean that three answers were taken: had one been ignored, the session would have
    // ended with a keep-alive timeout instead of sending the next value.
    EXPECT_EQ(values, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Session, KeepAliveWithAStalledConnectionEnds) {
    // The peer reads nothing; the ping cannot be written once the pipe is full.
    start(keepAliveConfig(), MuxRole::server, 64);
    // With the writer stuck, the ping does not reach the peer. The session must report this as a
    // keep-alive timeout, the same as for a ping that was sent and not answered.
    stallWriter();
    ASSERT_TRUE(ended());
    EXPECT_EQ(session->endError(), MuxErrc::keepalive_timeout);
}

TEST_F(Session, AckNotWrittenInTimeFailsAccept) {
    auto cfg = quietConfig();
    cfg.writeTimeout = 100ms;
    start(cfg, MuxRole::server, 64);
    stallWriter();
    peer->send(windowUpdate(flag::syn, 1, 0));
    EXPECT_TRUE(until([&] { return session->stats().acceptQueued == 1; }));
    // Opening the stream needed no write, so it was queued normally. The accept has to send the
    // ACK and fails when that is not taken within 100 ms; the session survives because the caller
    // gets the error.
    EXPECT_FALSE(accept());
    EXPECT_EQ(acceptError.message(), "connection write timeout");
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Session, RefusalRstNotTakenEndsTheSession) {
    auto cfg = quietConfig();
    cfg.writeTimeout = 100ms;
    // Stream 1 takes the single place in the queue, so stream 2 is refused with an RST. No accept
    // call waits on that frame, and its write timeout ends the whole session.
    cfg.backlog = 1;
    start(cfg, MuxRole::server, 64);
    stallWriter();
    peer->send(windowUpdate(flag::syn, 1, 0) + windowUpdate(flag::syn, 2, 0));
    ASSERT_TRUE(ended());
    EXPECT_EQ(session->endError().message(), "connection write timeout");
}

} // namespace
