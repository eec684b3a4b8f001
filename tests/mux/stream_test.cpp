// Streams of a server-role session against a scripted peer: flow control, half-close, reset,
// the close wait, deadlines and the end of the session.
#include "peer.hpp"

namespace {

using namespace kw;
using namespace kw::muxtest;
namespace flag = kw::mux::flag;

class Stream : public SessionFixture {
protected:
    // Opens stream `id` from the peer and accepts it; the ACK is consumed.
    std::unique_ptr<MuxStream> open(std::uint32_t id = 1, MuxConfig cfg = quietConfig()) {
        // The session is started by the first call, so cfg has no effect on later ones. Tests that
        // open several streams pass their settings with the first.
        if (!session)
            start(std::move(cfg));
        peer->send(windowUpdate(flag::syn, id, 0));
        auto s = accept();
        // Taking the ACK here lets the tests count frames from zero. The check expects credit 0,
        // so settings with a maximum window above 262144 do not fit this helper.
        auto f = frames();
        EXPECT_EQ(f.size(), 1u);
        if (!f.empty()) {
            EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::ack, id, 0));
        }
        return s;
    }

    // Starts waiting for the stream to be gone.
    std::shared_ptr<Pending<error_code>> waitGone(MuxStream& s) {
        // Shared with the handler, which may still run after the test body has left. The stream
        // itself is not kept alive by this.
        auto p = std::make_shared<Pending<error_code>>();
        net::co_spawn(ioc, s.waitGone(), [p](std::exception_ptr, error_code ec) { p->value = ec; });
        return p;
    }
};

// A wait for readability takes nothing: it completes once data, the peer's FIN or its RST is
// there (at once when it already is), and the read after it gets exactly that.
TEST_F(Stream, WaitReadableCompletesForWhatAReadWouldTake) {
    struct Case {
        const char* name;
        bool before; // the event is there before the wait starts
        // Takes the identifier because each case runs on a stream of its own in the same session.
        std::string (*event)(std::uint32_t id);
        // What the read after the wait must return. The wait itself completes without an error
        // even for FIN and RST.
        error_code readError;
        std::string readData;
    };
    const Case cases[] = {
        {"data", false, [](std::uint32_t id) { return dataFrame(0, id, "hello"); }, {}, "hello"},
        {"data already there", true,
         [](std::uint32_t id) { return dataFrame(0, id, "early"); }, {}, "early"},
        {"fin", false, [](std::uint32_t id) { return dataFrame(flag::fin, id, ""); },
         net::error::eof, ""},
        {"rst", false, [](std::uint32_t id) { return windowUpdate(flag::rst, id, 0); },
         make_error_code(MuxErrc::connection_reset), ""},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open(id);
        ASSERT_TRUE(s);
        if (c.before) {
            peer->send(c.event(id));
            // The bytes have to be buffered before the wait starts, otherwise this would be the
            // same case as the first one. This works because the case with before set sends data.
            EXPECT_TRUE(until([&] { return session->stats().bufferedBytes > 0; }));
        }
        auto ready = std::make_shared<Pending<ReadResult>>();
        s->startWaitReadable([ready](error_code ec, std::size_t n) {
            // The byte count is turned into that many question marks, so a wait that claimed to
            // have taken bytes would show up as non-empty data below.
            ready->value = ReadResult{ec, std::string(n, '?')};
        });
        if (!c.before) {
            // The wait is given 50 ms in which it must not complete, since nothing has been sent
            // for this stream yet.
            EXPECT_FALSE(until([&] { return ready->done(); }, 50ms)) << "completed with nothing";
            peer->send(c.event(id));
        }
        ASSERT_TRUE(until([&] { return ready->done(); }));
        EXPECT_FALSE(ready->value->ec);
        EXPECT_EQ(ready->value->data, "");
        auto r = read(*s, 64);
        EXPECT_EQ(r.ec, c.readError);
        EXPECT_EQ(r.data, c.readData);
        // The stream's own frames (credit, its FIN once let go) are not under test here.
        s.reset();
        // The condition is never true, so this just runs the loop for 20 ms. The frames sent by
        // then are thrown away, because the next open() expects exactly one frame, its own ACK.
        until([] { return false; }, 20ms);
        frames();
        // A new identifier for each case, since a stream just let go may still be in the table
        // waiting for the peer's FIN, and a SYN for it would be fatal.
        id += 2;
    }
}

// The wait is the read in progress: it is cancelled, and runs into the read deadline, as one.
TEST_F(Stream, WaitReadableIsCancelledAndTimedLikeARead) {
    auto s = open();
    ASSERT_TRUE(s);
    net::cancellation_signal cancel;
    auto ready = std::make_shared<Pending<error_code>>();
    s->startWaitReadable(net::bind_cancellation_slot(
        cancel.slot(), [ready](error_code ec, std::size_t) { ready->value = ec; }));
    // A stream takes one read at a time. This second one fails at once with in_progress, and the
    // wait that came first stays in place.
    auto second = startRead(*s, 8);
    EXPECT_TRUE(until([&] { return second->done(); }));
    EXPECT_EQ(second->value->ec, net::error::in_progress);
    cancel.emit(net::cancellation_type::terminal);
    // The cancelled wait must also free the read slot, otherwise the timed wait below would get
    // in_progress instead of the deadline error.
    ASSERT_TRUE(until([&] { return ready->done(); }));
    EXPECT_EQ(*ready->value, net::error::operation_aborted);

    s->setReadDeadline(Conn::Clock::now() + 30ms);
    auto timed = std::make_shared<Pending<error_code>>();
    s->startWaitReadable([timed](error_code ec, std::size_t) { timed->value = ec; });
    ASSERT_TRUE(until([&] { return timed->done(); }));
    EXPECT_EQ(*timed->value, deadlineReached());
}

TEST_F(Stream, CreditReturnedAtHalfTheWindowNotBefore) {
    auto s = open();
    ASSERT_TRUE(s);
    // The full window is buffered before the first read, so each read below can be filled at once
    // and the amounts are exact.
    peer->send(dataFrame(0, 1, pattern(262144)));
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 262144; }));
    // One byte below half the window: 262144 / 2 - 1 = 131071. No credit may go back yet.
    auto r = read(*s, 131071);
    EXPECT_EQ(r.data.size(), 131071u);
    EXPECT_TRUE(silent());
    // This byte brings the total to 131072. The credit for both reads goes back in one frame, not
    // just the one for the last byte.
    r = read(*s, 1);
    EXPECT_EQ(r.data.size(), 1u);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, 0, 1, 131072)) << describe(f[0]);
}

// A read without waiting takes what is there, but never what would make credit due: it stops
// short of half the window, and the read that takes the rest returns the credit as always.
TEST_F(Stream, ReadNowTakesWhatIsThereUpToTheCreditLine) {
    auto s = open();
    ASSERT_TRUE(s);
    // Room for the whole window, so the credit line and not the buffer limits what is taken.
    std::string buf(262144, '\0');
    EXPECT_EQ(s->readNow(net::buffer(buf)), 0u) << "nothing there yet";
    peer->send(dataFrame(0, 1, pattern(262144)));
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 262144; }));
    const std::size_t n = s->readNow(net::buffer(buf));
    EXPECT_EQ(n, 131071u);
    EXPECT_TRUE(buf.substr(0, n) == pattern(262144).substr(0, n));
    // Another 131073 bytes are still buffered, but even one of them would make credit due, so the
    // call takes nothing.
    EXPECT_EQ(s->readNow(net::buffer(buf)), 0u) << "took bytes that make credit due";
    EXPECT_TRUE(silent());
    // An ordinary read takes the byte that crosses the line, and the frame after it carries the
    // credit for all 131072 bytes, those taken by readNow included.
    auto r = read(*s, 1);
    EXPECT_EQ(r.data, pattern(262144).substr(n, 1));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, 0, 1, 131072)) << describe(f[0]);
}

// After the peer's FIN no credit is due any more: a read without waiting takes all that is
// left, and the end is the next read's answer.
TEST_F(Stream, ReadNowAfterTheFinTakesTheRestAndLeavesTheEnd) {
    auto s = open();
    ASSERT_TRUE(s);
    s->close(); // our side is done too, so the stream is closed once the FIN is in
    // Removes our FIN from the peer's side. The peer's FIN then closes a stream that still has
    // 200000 unread bytes, which must stay readable.
    frames();
    peer->send(dataFrame(flag::fin, 1, pattern(200000)));
    std::string buf(262144, '\0'), got;
    EXPECT_TRUE(until([&] {
        // The argument is evaluated first, so readNow has filled buf by the time append copies
        // from it. A call that finds nothing returns 0 and appends nothing.
        got.append(buf, 0, s->readNow(net::buffer(buf)));
        // 200000 is above the 131071 at which readNow stops on an open stream, so getting all of
        // it shows that the credit line no longer applies.
        return got.size() >= 200000;
    }));
    EXPECT_EQ(got.size(), 200000u);
    EXPECT_TRUE(got == pattern(200000));
    auto r = read(*s, 16);
    EXPECT_EQ(r.ec, net::error::eof);
}

TEST_F(Stream, ReadingExactlyHalfWithNothingLeftReturnsCredit) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send(dataFrame(0, 1, pattern(131072)));
    std::string got;
    // A read may return less than asked for, so the loop adds up pieces until half the window has
    // been taken.
    while (got.size() < 131072) {
        auto r = read(*s, 131072);
        ASSERT_FALSE(r.ec);
        got += r.data;
    }
    EXPECT_EQ(got, pattern(131072));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, 0, 1, 131072)) << describe(f[0]);
    // The returned credit lets the peer send another full window.
    peer->send(dataFrame(0, 1, pattern(262144)));
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 262144; }));
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Stream, BulkTransferAcrossManyWindows) {
    auto s = open();
    ASSERT_TRUE(s);
    // Twelve full windows and 17 bytes, 3145745 in all, so the transfer can only finish if credit
    // keeps coming back. The odd tail leaves an end that fits no frame or window size.
    const std::string want = pattern(3 * 1024 * 1024 + 17, 5);
    std::size_t sent = 0;
    // The peer's own account of what it may still send. It goes down with each data frame and up
    // with each window update; sending past it would end the session.
    std::uint64_t window = 262144;
    std::string all;
    std::shared_ptr<Pending<ReadResult>> r;
    const bool done = until(
        [&] {
            for (auto& f : peer->take()) {
                // The frame's own length is given as the expected one, so this checks type, flags
                // and identifier. The amount is judged on the next line.
                EXPECT_TRUE(isFrame(f, FrameType::windowUpdate, 0, 1, f.h.length)) << describe(f);
                EXPECT_GE(f.h.length, 131072u);
                window += f.h.length;
            }
            while (sent < want.size() && window > 0) {
                // Limited by the window, by what is left and by 100000, so the frame ends do not
                // line up with the reads of 70000 bytes.
                const std::size_t n = std::min<std::size_t>({window, want.size() - sent, 100000});
                peer->send(dataFrame(0, 1, want.substr(sent, n)));
                sent += n;
                window -= n;
            }
            // One read is started at a time and the next only after its result was taken, because
            // a second one in parallel would fail with in_progress.
            if (!r)
                r = startRead(*s, 70000);
            if (r->done()) {
                EXPECT_FALSE(r->value->ec);
                all += r->value->data;
                r.reset();
            }
            return all.size() == want.size();
        },
        10000ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(all == want);
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Stream, WriteIsSplitByTheSendWindow) {
    auto s = open();
    ASSERT_TRUE(s);
    const std::string data = pattern(300000, 3);
    auto w = startWrite(*s, data);
    auto f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    // The first frame uses up the whole initial send window. The other 300000 - 262144 = 37856
    // bytes have to wait for credit.
    EXPECT_TRUE(isFrame(f[0], FrameType::data, 0, 1, 262144)) << describe(f[0]);
    EXPECT_TRUE(silent());
    // The write is one operation for the caller: it stays pending although most of its bytes are
    // out, and completes after the second frame with the full count.
    EXPECT_FALSE(w->done());
    peer->send(windowUpdate(0, 1, 37856));
    f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::data, 0, 1, 37856)) << describe(f[0]);
    ASSERT_TRUE(until([&] { return w->done(); }));
    EXPECT_FALSE(w->value->ec);
    EXPECT_EQ(w->value->n, 300000u);
}

TEST_F(Stream, WriteDeadlineDuringTheWindowWait) {
    auto s = open();
    ASSERT_TRUE(s);
    s->setWriteDeadline(Conn::Clock::now() + 100ms);
    auto w = startWrite(*s, pattern(300000));
    ASSERT_TRUE(until([&] { return w->done(); }));
    EXPECT_EQ(w->value->ec, deadlineReached());
    EXPECT_EQ(w->value->ec.message(), "i/o deadline reached");
    // The error has its own text, but it must also compare equal to the generic timeout condition,
    // so callers can test for that.
    EXPECT_TRUE(w->value->ec == boost::system::errc::timed_out);
    // The failed write reports what it did send, here one full window, so the caller knows where
    // to go on.
    EXPECT_EQ(w->value->n, 262144u);
    // The stream is left as it was: with window again, writing goes on.
    s->setWriteDeadline(std::nullopt);
    // Takes the frame of the first write off the peer's side, so the one read below is that of the
    // second write.
    frames(1);
    // Ten bytes of credit for a write of ten bytes: the window was at 0, and nothing of the
    // timed-out write may use it up.
    peer->send(windowUpdate(0, 1, 10));
    auto w2 = startWrite(*s, "0123456789");
    ASSERT_TRUE(until([&] { return w2->done(); }));
    EXPECT_FALSE(w2->value->ec);
    auto f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, "0123456789");
}

TEST_F(Stream, SettingADeadlineWakesAWaitingWrite) {
    auto s = open();
    ASSERT_TRUE(s);
    // One byte more than the window, so the write sends a full frame and then waits for credit for
    // the last byte.
    auto w = startWrite(*s, pattern(262145));
    frames(1);
    runFor(ioc, 20ms);
    EXPECT_FALSE(w->done());
    s->setWriteDeadline(Conn::Clock::now() - 1ms);
    ASSERT_TRUE(until([&] { return w->done(); })); // no timer was armed: only the setting wakes it
    EXPECT_EQ(w->value->ec, deadlineReached());
    EXPECT_EQ(w->value->n, 262144u);
}

TEST_F(Stream, ReadDeadlineOnlyBoundsWaiting) {
    auto s = open();
    ASSERT_TRUE(s);
    // A deadline in the past fails a read that would have to wait, without waiting for the loop to
    // reach a timer.
    s->setReadDeadline(Conn::Clock::now() - 1s);
    auto r = read(*s, 10);
    EXPECT_EQ(r.ec, deadlineReached());
    EXPECT_TRUE(r.ec == boost::system::errc::timed_out);
    peer->send(dataFrame(0, 1, "abc"));
    // The bytes have to be there before the read starts. The expired deadline is still set, so a
    // read that had to wait would fail again.
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 3; }));
    r = read(*s, 10);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.data, "abc");
    // A future deadline passes while the read waits.
    const auto t0 = Conn::Clock::now();
    s->setReadDeadline(t0 + 50ms);
    r = read(*s, 10);
    EXPECT_EQ(r.ec, deadlineReached());
    // Just a lower bound, since a busy machine can make the wait longer but not shorter.
    EXPECT_GE(Conn::Clock::now() - t0, 50ms);
    // Clearing it lets a read wait for data.
    s->setReadDeadline(std::nullopt);
    auto p = startRead(*s, 10);
    runFor(ioc, 30ms);
    EXPECT_FALSE(p->done());
    peer->send(dataFrame(0, 1, "later"));
    ASSERT_TRUE(until([&] { return p->done(); }));
    EXPECT_EQ(p->value->data, "later");
}

TEST_F(Stream, DataWithFinIsDeliveredBeforeTheEnd) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send(dataFrame(flag::fin, 1, "last words"));
    // Payload and FIN came in one frame, but the reader sees them in two steps: first the bytes
    // without an error, then the end.
    EXPECT_EQ(read(*s, 100).data, "last words");
    EXPECT_EQ(read(*s, 100).ec, net::error::eof);
    EXPECT_EQ(s->state(), MuxStreamState::halfClosedRemote);
    // Writing goes on after the peer's FIN.
    auto w = write(*s, "reply");
    EXPECT_FALSE(w.ec);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, "reply");
}

TEST_F(Stream, CloseAfterPeerFinFreesAtOnceWithoutTimer) {
    auto cfg = quietConfig();
    // Short on purpose: the silence check of 120 ms below lasts longer, so a timer armed by
    // mistake would show as an RST.
    cfg.closeWait = 50ms;
    auto s = open(1, cfg);
    ASSERT_TRUE(s);
    peer->send(windowUpdate(flag::fin, 1, 0));
    // Reading the end first makes sure that the peer's FIN was handled before close(). Otherwise
    // the stream would pass through halfClosedLocal.
    EXPECT_EQ(read(*s, 10).ec, net::error::eof);
    s->close();
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::fin, 1, 0)) << describe(f[0]);
    EXPECT_EQ(s->state(), MuxStreamState::closed);
    EXPECT_EQ(session->stats().streams, 0u);
    EXPECT_TRUE(silent(120ms)); // no RST later
    EXPECT_EQ(write(*s, "x").ec.message(), "stream closed");
}

TEST_F(Stream, CloseBeforePeerFinKeepsReading) {
    auto cfg = quietConfig();
    // Long enough not to run out during the test, so the stream ends through the peer's FIN and
    // not through the close wait.
    cfg.closeWait = 5s;
    auto s = open(1, cfg);
    ASSERT_TRUE(s);
    s->close();
    s->close(); // idempotent: one FIN
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::fin, 1, 0));
    EXPECT_EQ(s->state(), MuxStreamState::halfClosedLocal);
    // Closing ends our writes at once, while the reads below still deliver what the peer goes on
    // sending.
    EXPECT_EQ(write(*s, "x").ec.message(), "stream closed");
    peer->send(dataFrame(0, 1, "more"));
    EXPECT_EQ(read(*s, 10).data, "more");
    auto p = startRead(*s, 10);
    runFor(ioc, 20ms);
    EXPECT_FALSE(p->done());
    peer->send(windowUpdate(flag::fin, 1, 0));
    ASSERT_TRUE(until([&] { return p->done(); }));
    // The FIN does two things here: it wakes the waiting read with the end, and it completes the
    // close, so the stream leaves the table.
    EXPECT_EQ(p->value->ec, net::error::eof);
    EXPECT_EQ(s->state(), MuxStreamState::closed);
    EXPECT_EQ(session->stats().streams, 0u);
    EXPECT_TRUE(silent());
}

// A write announced as the last one carries the FIN on the frame with its last bytes, also
// when the send window splits it; closing afterwards sends nothing more.
TEST_F(Stream, LastWriteCarriesTheFin) {
    for (const std::size_t size : {std::size_t{6}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        // The first stream is only half closed when the second round starts, because the peer
        // sends no FIN. Its identifier is still taken, so the second round uses 3.
        const std::uint32_t id = size == 6 ? 1 : 3;
        auto s = open(id);
        ASSERT_TRUE(s);
        // Sends nothing by itself; it marks the next write, whose last frame then carries the FIN.
        s->endWithNextWrite();
        const std::string data = pattern(size, 5);
        auto w = startWrite(*s, data);
        std::size_t got = 0;
        if (size > 262144) {
            auto f = frames(1);
            ASSERT_EQ(f.size(), 1u);
            EXPECT_TRUE(isFrame(f[0], FrameType::data, 0, id, 262144)) << describe(f[0]);
            got = 262144;
            // The first part went out without the FIN, so the stream must still be open while the
            // rest waits for credit.
            EXPECT_EQ(s->state(), MuxStreamState::open);
            // Exactly the missing credit, 300000 - 262144 = 37856, so the rest fits into one frame
            // and that frame has to carry the FIN.
            peer->send(windowUpdate(0, id, static_cast<std::uint32_t>(size - got)));
        }
        auto f = frames(1);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(isFrame(f[0], FrameType::data, flag::fin, id,
                            static_cast<std::uint32_t>(size - got)))
            << describe(f[0]);
        ASSERT_TRUE(until([&] { return w->done(); }));
        EXPECT_FALSE(w->value->ec);
        EXPECT_EQ(w->value->n, size);
        EXPECT_EQ(s->state(), MuxStreamState::halfClosedLocal);
        // The FIN has gone out with the data, so close() must not send another one.
        s->close();
        EXPECT_TRUE(silent());
        EXPECT_EQ(write(*s, "x").ec.message(), "stream closed");
    }
}

TEST_F(Stream, CloseWaitEndsWithRst) {
    auto cfg = quietConfig();
    cfg.closeWait = 100ms;
    auto s = open(1, cfg);
    ASSERT_TRUE(s);
    // This read stays pending over the close. When the close wait runs out it must finish with the
    // end of data, not with a reset.
    auto p = startRead(*s, 10);
    s->close();
    const auto t0 = std::chrono::steady_clock::now();
    auto f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::fin, 1, 0));
    f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::rst, 1, 0)) << describe(f[0]);
    // The clock was read after close(), so the timer may have started a little earlier. The limit
    // of 90 ms instead of 100 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    ASSERT_TRUE(until([&] { return p->done(); }));
    EXPECT_EQ(p->value->ec, net::error::eof);
    EXPECT_EQ(s->state(), MuxStreamState::closed);
    EXPECT_EQ(session->stats().streams, 0u);
    // The identifier is free again.
    peer->send(windowUpdate(flag::syn, 1, 0));
    // Accepting the stream shows that the old entry is gone, since a SYN for an entry still in the
    // table would end the session.
    EXPECT_TRUE(accept());
}

TEST_F(Stream, ZeroCloseWaitArmsNoTimer) {
    auto cfg = quietConfig();
    // Zero means no limit, not an immediate end: the stream stays half closed until something else
    // ends it.
    cfg.closeWait = {};
    auto s = open(1, cfg);
    ASSERT_TRUE(s);
    s->close();
    EXPECT_EQ(frames(1).size(), 1u);
    EXPECT_TRUE(silent(50ms));
    // The stream is still in the table, waiting for a FIN that this peer does not send.
    EXPECT_EQ(session->stats().streams, 1u);
}

TEST_F(Stream, PeerRstFailsReadsAndWritesEvenWithUnreadBytes) {
    auto s = open();
    ASSERT_TRUE(s);
    // Both frames are sent together, so the reset finds unread bytes. They are given up, unlike
    // bytes left at the end of the session, which can still be read.
    peer->send(dataFrame(0, 1, "unread") + windowUpdate(flag::rst, 1, 0));
    EXPECT_TRUE(until([&] { return s->state() == MuxStreamState::reset; }));
    EXPECT_EQ(read(*s, 10).ec.message(), "connection reset");
    EXPECT_EQ(write(*s, "x").ec.message(), "connection reset");
    // The peer has already ended the stream, so closing it must not send a FIN.
    s->close();
    EXPECT_TRUE(silent());
    EXPECT_EQ(session->stats().streams, 0u);
    // Later frames for the identifier are ignored, FIN included.
    peer->send(windowUpdate(flag::fin, 1, 0) + dataFrame(0, 1, "zz"));
    EXPECT_TRUE(silent());
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Stream, RstWakesAWaitingReadAndWrite) {
    auto s = open();
    ASSERT_TRUE(s);
    auto r = startRead(*s, 10);
    auto w = startWrite(*s, pattern(262144 + 10));
    frames(1);
    runFor(ioc, 10ms);
    EXPECT_FALSE(r->done() || w->done());
    // The RST carries a length of 5, while the write still needs 10 bytes of credit. The write
    // must fail as reset and report just the 262144 bytes sent before.
    peer->send(windowUpdate(flag::rst, 1, 5));
    ASSERT_TRUE(until([&] { return r->done() && w->done(); }));
    EXPECT_EQ(r->value->ec, MuxErrc::connection_reset);
    EXPECT_EQ(w->value->ec, MuxErrc::connection_reset);
    EXPECT_EQ(w->value->n, 262144u);
}

TEST_F(Stream, HalfClosedBeforeAcceptGetsNoAck) {
    start();
    // The stream is opened, filled and half closed before anyone accepts it. It is no longer in
    // the open state at accept, and so no ACK is sent.
    peer->send(dataFrame(flag::syn, 1, "early") + windowUpdate(flag::fin, 1, 0));
    EXPECT_TRUE(until([&] { return session->stats().acceptQueued == 1; }));
    auto s = accept();
    ASSERT_TRUE(s);
    EXPECT_TRUE(silent());
    EXPECT_EQ(s->state(), MuxStreamState::halfClosedRemote);
    EXPECT_EQ(read(*s, 100).data, "early");
    EXPECT_EQ(read(*s, 100).ec, net::error::eof);
    write(*s, "hi");
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::data, 0, 1, 2)) << describe(f[0]); // no ACK flag
    // The peer's FIN came long before, so this close completes the stream and sends just the usual
    // FIN.
    s->close();
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::fin, 1, 0));
}

TEST_F(Stream, ResetBeforeAcceptIsHandedOutSilently) {
    start();
    // The reset takes the stream out of the table but not out of the accept queue. Accept still
    // hands it out, and the error shows with the first read.
    peer->send(windowUpdate(flag::syn, 1, 0) + windowUpdate(flag::rst, 1, 0));
    EXPECT_TRUE(until([&] { return session->stats().streams == 0; }));
    auto s = accept();
    ASSERT_TRUE(s);
    EXPECT_TRUE(silent());
    EXPECT_EQ(read(*s, 10).ec, MuxErrc::connection_reset);
}

TEST_F(Stream, WindowUpdateWithFinAddsWindowAfterTheFlag) {
    auto s = open();
    ASSERT_TRUE(s);
    auto w = startWrite(*s, pattern(262144 + 100));
    frames(1);
    // FIN ends what the peer sends, not what it takes. The 100 in the same frame must still be
    // added to our send window, or the write would hang on its last 100 bytes.
    peer->send(windowUpdate(flag::fin, 1, 100));
    ASSERT_TRUE(until([&] { return w->done(); }));
    EXPECT_FALSE(w->value->ec);
    EXPECT_EQ(w->value->n, 262244u);
    EXPECT_EQ(s->state(), MuxStreamState::halfClosedRemote);
}

// ---- streams nobody holds ------------------------------------------------------------------

TEST_F(Stream, DroppedStreamKeepsNothingAndGivesTheCreditBack) {
    auto cfg = quietConfig();
    // Keeps the close wait from running out, so the frames below come from the dropped stream's
    // handling and not from a timer.
    cfg.closeWait = 5s;
    auto s = open(1, cfg);
    ASSERT_TRUE(s);
    // More than half a window, so the credit for these unread bytes is due at once when the holder
    // lets go.
    peer->send(dataFrame(0, 1, pattern(200000)));
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 200000; }));
    // The holder answered and lets go without reading the rest, as the HTTP server does.
    s.reset();
    auto f = frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::fin, 1, 0)) << describe(f[0]);
    // The 200000 bytes count as read once the stream is dropped. With the 62144 the peer had left
    // it holds a full window again, which the loop below relies on.
    EXPECT_TRUE(isFrame(f[1], FrameType::windowUpdate, 0, 1, 200000)) << describe(f[1]);
    EXPECT_EQ(session->stats().bufferedBytes, 0u);
    // The stream remains in the table, counted as detached, because the peer has not sent its FIN
    // yet.
    EXPECT_EQ(session->stats().detachedStreams, 1u);
    // The peer goes on sending whole windows: nothing is kept and each comes back as credit.
    for (int i = 0; i < 4; ++i) {
        peer->send(dataFrame(0, 1, pattern(262144)));
        f = frames(1);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, 0, 1, 262144)) << describe(f[0]);
        EXPECT_EQ(session->stats().bufferedBytes, 0u);
    }
    // Credit goes back by the usual rule: not below half a window.
    peer->send(dataFrame(0, 1, pattern(1000)));
    EXPECT_TRUE(silent());
    // The peer's FIN frees the identifier; no RST follows.
    peer->send(windowUpdate(flag::fin, 1, 0));
    EXPECT_TRUE(until([&] { return session->stats().streams == 0; }));
    EXPECT_EQ(session->stats().detachedStreams, 0u);
    EXPECT_TRUE(silent());
    EXPECT_FALSE(session->isEnded());
}

TEST_F(Stream, FullTableEndsTheOldestDroppedStreamOrRefuses) {
    auto cfg = quietConfig();
    // Set on the first open(), which starts the session; streams 2 and 3 then fill the table.
    cfg.maxStreams = 3;
    auto a = open(1, cfg);
    auto b = open(2);
    auto c = open(3);
    ASSERT_TRUE(a && b && c);
    // The order matters: stream 2 is dropped before stream 3, so it must be the first one to give
    // way.
    b.reset();
    c.reset();
    EXPECT_EQ(frames(2).size(), 2u); // their FINs
    // At the limit, a new stream ends the close wait of the stream dropped first.
    peer->send(windowUpdate(flag::syn, 4, 0));
    auto f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::rst, 2, 0)) << describe(f[0]);
    // Stream 2 left and stream 4 took its place, so the table is full but not over its limit.
    EXPECT_EQ(session->stats().streams, 3u);
    auto d = accept();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id(), 4u);
    f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::ack, 4, 0)) << describe(f[0]);
    // The held streams 1 and 4 must not be touched. Stream 3 is the last one dropped, so it makes
    // room for stream 5.
    peer->send(windowUpdate(flag::syn, 5, 0));
    f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::rst, 3, 0)) << describe(f[0]);
    auto e = accept();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id(), 5u);
    frames(1); // its ACK
    // With every stream held, a SYN is refused as with a full backlog, and its data skipped.
    peer->send(dataFrame(flag::syn, 6, "zz") + dataFrame(0, 6, "late"));
    f = frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(isFrame(f[0], FrameType::windowUpdate, flag::rst, 6, 0)) << describe(f[0]);
    EXPECT_EQ(session->stats().streams, 3u);
    EXPECT_EQ(session->stats().acceptQueued, 0u);
    // The held streams go on.
    peer->send(dataFrame(0, 1, "ok"));
    EXPECT_EQ(read(*a, 8).data, "ok");
    EXPECT_FALSE(session->isEnded());
}

// ---- the end of the session -----------------------------------------------------------------

TEST_F(Stream, SessionEndDeliversRemainingBytesThenEof) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send(dataFrame(0, 1, "remaining"));
    // The nine bytes must be buffered before the close, since nothing more is received after it.
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 9; }));
    session->close();
    ASSERT_TRUE(ended());
    EXPECT_EQ(s->state(), MuxStreamState::closed);
    // Reading in two pieces, four bytes and then five, shows that the buffer outlives the
    // session's end and not just a single read.
    EXPECT_EQ(read(*s, 4).data, "rema");
    EXPECT_EQ(read(*s, 100).data, "ining");
    EXPECT_EQ(read(*s, 100).ec, net::error::eof);
    EXPECT_EQ(write(*s, "x").ec.message(), "stream closed");
    s->close(); // nothing left to do
}

TEST_F(Stream, HandleKeptAfterTheSessionIsGoneReportsTheEnd) {
    auto s = open();
    ASSERT_TRUE(s);
    peer->send(dataFrame(0, 1, "left"));
    EXPECT_TRUE(until([&] { return session->stats().bufferedBytes == 4; }));
    // Destroys the session while the stream handle lives on. From here on the handle has to answer
    // from what it holds itself.
    session.reset(); // the stream does not keep it
    ASSERT_TRUE(until([&] { return peer->eof(); }));
    EXPECT_EQ(s->state(), MuxStreamState::closed);
    EXPECT_EQ(read(*s, 10).data, "left");
    EXPECT_EQ(read(*s, 10).ec, net::error::eof);
    EXPECT_EQ(write(*s, "x").ec.message(), "stream closed");
    // A wait that starts after the session is gone must still get an answer, and it names the end
    // of the session as the reason.
    auto gone = waitGone(*s);
    ASSERT_TRUE(until([&] { return gone->done(); }));
    EXPECT_EQ(gone->value->message(), "session shutdown");
    EXPECT_EQ(s->remoteEndpoint().port(), 40001);
    // Neither closing nor dropping the handle may reach for the session now; the empty result
    // below shows that no frame is sent either.
    s->close();
    s.reset();
    runFor(ioc, 10ms);
    EXPECT_TRUE(peer->take().empty());
}

TEST_F(Stream, SessionEndWakesWaitingReadAndWrite) {
    auto s = open();
    ASSERT_TRUE(s);
    auto r = startRead(*s, 10);
    // One byte beyond the window, so the write is left waiting for credit when the connection
    // goes.
    auto w = startWrite(*s, pattern(262144 + 1));
    frames(1);
    runFor(ioc, 10ms);
    peer->close();
    ASSERT_TRUE(until([&] { return r->done() && w->done(); }));
    // Each side gets its own kind of error: the reader sees the end of data, the writer a closed
    // stream. The 262144 bytes sent before are still counted.
    EXPECT_EQ(r->value->ec, net::error::eof);
    EXPECT_EQ(w->value->ec.message(), "stream closed");
    EXPECT_EQ(w->value->n, 262144u);
    EXPECT_EQ(session->endError(), net::error::eof);
}

// A write whose frame the stalled writer cannot take: the session's end or the write timeout
// fails it with nothing counted.
struct StalledCase {
    std::string name;
    // Chooses what ends the write. If it is false, the write timeout is shortened to 80 ms and the
    // session stays up.
    bool closeSession;
    const char* why;
};

class StreamStalled : public Stream, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StreamStalled, WriteFailsWithNothingCounted) {
    auto cfg = quietConfig();
    if (!GetParam().closeSession)
        cfg.writeTimeout = 80ms;
    // A pipe of 64 bytes cannot hold the frame with 1000 bytes of payload, so the writer gets
    // stuck in it once the peer has paused.
    start(cfg, MuxRole::server, 64);
    peer->send(windowUpdate(flag::syn, 1, 0));
    auto s = accept();
    ASSERT_TRUE(s);
    // The ACK has not been read by the peer at this point. It comes out first after resume(),
    // which is why the data frame is checked as f[1].
    peer->pause();
    auto w = startWrite(*s, pattern(1000));
    if (GetParam().closeSession) {
        runFor(ioc, 20ms);
        EXPECT_FALSE(w->done());
        session->close();
    }
    ASSERT_TRUE(until([&] { return w->done(); }));
    EXPECT_EQ(w->value->ec.message(), GetParam().why);
    // Zero does not mean that nothing will arrive: after the timeout the frame still goes out
    // whole. A caller that repeats the write could send the data twice.
    EXPECT_EQ(w->value->n, 0u);
    if (GetParam().closeSession)
        return;
    // The frame had been taken: it is still written whole once the peer reads again.
    peer->resume();
    auto f = frames(2);
    // Stops the test here if a frame is missing, since the checks below index f[1].
    ASSERT_GE(f.size(), 2u);
    EXPECT_TRUE(isFrame(f[1], FrameType::data, 0, 1, 1000)) << describe(f[1]);
    EXPECT_EQ(f[1].payload, pattern(1000));
    EXPECT_FALSE(session->isEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Mux, StreamStalled,
    ::testing::Values(StalledCase{"session_closes", true, "session shutdown"},
                      StalledCase{"write_timeout", false, "connection write timeout"}),
    [](const auto& p) { return p.param.name; });

TEST_F(Stream, CancelledReadCompletesAndTheStreamStaysUsable) {
    auto s = open();
    ASSERT_TRUE(s);
    net::cancellation_signal sig;
    std::optional<error_code> got;
    // The buffer and the result belong to this body, so the read has to complete before the
    // function returns.
    char buf[8];
    s->async_read_some(net::buffer(buf),
                       net::bind_cancellation_slot(sig.slot(), [&](error_code ec, std::size_t) {
                           got = ec;
                       }));
    runFor(ioc, 10ms);
    sig.emit(net::cancellation_type::terminal);
    ASSERT_TRUE(until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, net::error::operation_aborted);
    // Sent after the cancellation: the bytes must go to the next read, and none may be lost to the
    // cancelled one.
    peer->send(dataFrame(0, 1, "ok"));
    EXPECT_EQ(read(*s, 8).data, "ok");
}

// ---- waiting for the stream to be gone ---------------------------------------------------------

enum class Gone {
    peerReset,
    peerFinThenClose,
    closeThenPeerFin,
    closeWaitEnds,
    sessionCloses,
    linkLost
};

struct GoneCase {
    const char* name;
    // Selects the steps of the switch in the test. The six ways lead to three reasons, because the
    // reset, the stream's own close and the end of the session each have one text.
    Gone how;
    const char* why; // the wait's result
};

class StreamGone : public Stream, public ::testing::WithParamInterface<GoneCase> {};

// When the close wait runs out the reason is still "stream closed", although an RST is sent: the
// reset came from this side. A lost link is reported as a session shutdown, as if the session had
// been closed.
INSTANTIATE_TEST_SUITE_P(
    Mux,
    StreamGone,
    ::testing::Values(GoneCase{"peerReset", Gone::peerReset, "connection reset"},
                      GoneCase{"peerFinThenClose", Gone::peerFinThenClose, "stream closed"},
                      GoneCase{"closeThenPeerFin", Gone::closeThenPeerFin, "stream closed"},
                      GoneCase{"closeWaitEnds", Gone::closeWaitEnds, "stream closed"},
                      GoneCase{"sessionCloses", Gone::sessionCloses, "session shutdown"},
                      GoneCase{"linkLost", Gone::linkLost, "session shutdown"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_P(StreamGone, waitEndsOnlyWhenTheStreamIsGone) {
    const Gone how = GetParam().how;
    auto cfg = quietConfig();
    if (how == Gone::closeWaitEnds)
        cfg.closeWait = 500ms; // well beyond the 10 ms checks below, even on a busy machine
    auto s = open(1, cfg);
    ASSERT_TRUE(s);
    auto gone = waitGone(*s);
    // Gives the wait time to start, so the check after it shows that an open stream keeps it
    // pending.
    runFor(ioc, 10ms);
    EXPECT_FALSE(gone->done());
    switch (how) {
    case Gone::peerReset:
        peer->send(windowUpdate(flag::rst, 1, 0));
        break;
    case Gone::peerFinThenClose:
        peer->send(windowUpdate(flag::fin, 1, 0));
        // The FIN must have been handled before the close, otherwise this case could turn into
        // closeThenPeerFin.
        EXPECT_TRUE(until([&] { return s->state() == MuxStreamState::halfClosedRemote; }));
        runFor(ioc, 10ms);
        EXPECT_FALSE(gone->done()) << "the peer's half-close alone does not end it";
        s->close();
        break;
    case Gone::closeThenPeerFin:
        s->close();
        runFor(ioc, 10ms);
        EXPECT_FALSE(gone->done()) << "this side's half-close alone does not end it";
        peer->send(windowUpdate(flag::fin, 1, 0));
        break;
    case Gone::closeWaitEnds:
        s->close();
        runFor(ioc, 10ms);
        // The stream is half closed and its 500 ms have hardly begun, so the wait has to be
        // pending still. The until() below then waits for the timer.
        EXPECT_FALSE(gone->done());
        break;
    case Gone::sessionCloses:
        session->close();
        break;
    case Gone::linkLost:
        // The peer drops the connection itself, with no frame for the stream and no go-away.
        peer->close();
        break;
    }
    ASSERT_TRUE(until([&] { return gone->done(); }));
    EXPECT_EQ(gone->value->message(), GetParam().why);
    // A wait that starts afterwards ends at once, for the same reason.
    auto again = waitGone(*s);
    ASSERT_TRUE(until([&] { return again->done(); }));
    EXPECT_EQ(again->value->message(), GetParam().why);
}

TEST_F(Stream, CancelledGoneWaitEndsAndAnotherMayFollow) {
    auto s = open();
    ASSERT_TRUE(s);
    net::cancellation_signal sig;
    std::optional<error_code> got;
    net::co_spawn(ioc, s->waitGone(),
                  net::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr, error_code ec) {
                      got = ec;
                  }));
    runFor(ioc, 10ms);
    // The wait must be pending before it is cancelled, so that the cancellation has something to
    // end.
    EXPECT_FALSE(got.has_value());
    sig.emit(net::cancellation_type::terminal);
    ASSERT_TRUE(until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, net::error::operation_aborted);
    // Cancelling ends the wait and leaves the stream alone.
    EXPECT_EQ(s->state(), MuxStreamState::open);

    // The cancelled wait has to have freed its place, or this one would fail with in_progress too.
    // It starts first, so the second one is turned away.
    auto gone = waitGone(*s);
    auto second = waitGone(*s);
    ASSERT_TRUE(until([&] { return second->done(); }));
    EXPECT_EQ(*second->value, net::error::in_progress) << "one wait at a time";
    // The refused second wait must not have disturbed the first, which still completes with the
    // real reason.
    peer->send(windowUpdate(flag::rst, 1, 0));
    ASSERT_TRUE(until([&] { return gone->done(); }));
    EXPECT_EQ(gone->value->message(), "connection reset");
}

} // namespace
