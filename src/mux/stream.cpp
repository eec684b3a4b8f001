#include "mux/detail.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <algorithm>
#include <utility>

namespace kw::mux::detail {

// ---- states ---------------------------------------------------------------------------------
//
//   SynSent (client) --ACK in--> Open <--ACK out-- SynReceived (server)
//   Open --close--> HalfClosedLocal --FIN in, close wait--> Closed
//   Open --FIN in--> HalfClosedRemote --close--> Closed
//   any --RST in--> Reset;  any live --session ends--> Closed

std::optional<MuxStreamState> nextState(MuxStreamState s, StreamEvent e) noexcept {
    using enum MuxStreamState;
    // `no` is the empty optional and marks an event the state doesn't accept. Rows and columns are
    // indexed by the enum values, so their order must follow MuxStreamState and StreamEvent
    // exactly. For example, open with finRecv gives halfClosedRemote, and a second finRecv there
    // gives `no`. An RST is accepted even in closed and reset.
    constexpr std::optional<MuxStreamState> no, hcl = halfClosedLocal, hcr = halfClosedRemote;
    // clang-format off
    constexpr std::optional<MuxStreamState> table[7][8] = {
    // from \ event:          ackSent ackRecv finRecv rstRecv close   waitEnd sessEnd openTO
    /* synSent          */ {no,     open,   hcr,    reset,  hcl,    no,     closed, reset},
    /* synReceived      */ {open,   no,     hcr,    reset,  hcl,    no,     closed, no},
    /* open             */ {no,     no,     hcr,    reset,  hcl,    no,     closed, no},
    /* halfClosedLocal  */ {no,     no,     closed, reset,  no,     closed, closed, no},
    /* halfClosedRemote */ {no,     no,     no,     reset,  closed, no,     closed, no},
    /* closed           */ {no,     no,     no,     reset,  no,     no,     no,     no},
    /* reset            */ {no,     no,     no,     reset,  no,     no,     no,     no},
    };
    // clang-format on
    return table[static_cast<int>(s)][static_cast<int>(e)];
}

// ---- stream state ---------------------------------------------------------------------------

// A completion goes through the session's executor queue, so that it never runs inside the call
// that completes it, and runs there: a stream's operations are started on the session's
// executor, one thread, and their handlers belong to it (session.hpp). It is queued as a plain
// function: posting the type-erased handler itself would first make its executor count
// outstanding work, which for a type-erased executor allocates on every completion.
template <class Handler, class... Args>
void postCompletion(const net::any_io_executor& ex, Handler h, Args... args) {
    net::post(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

void complete(const net::any_io_executor& ex, DoneHandler& h, error_code ec) {
    if (h)
        postCompletion(ex, std::move(h), ec);
}

namespace {
// Detaches a completing operation's handler from its cancellation slot.
template <class Handler> void unhook(Handler& h) {
    // The slot still holds the callback from hookCancel. It is cleared before the handler is
    // delivered, so the caller can use the same slot for its next operation.
    auto slot = net::get_associated_cancellation_slot(h);
    if (slot.is_connected())
        slot.clear();
}
} // namespace

// The session is only locked when needed, while `info` is shared. The executor and the window size
// therefore stay usable after the session object is gone.
StreamState::StreamState(const std::shared_ptr<SessionImpl>& s, std::uint32_t id, MuxStreamState st)
    : info(s->info), session(s), sid(id), status(st) {}

// Returns false and changes nothing when the state doesn't accept the event; callers use that
// result to detect a protocol error or to skip sending a frame.
bool StreamState::apply(StreamEvent e) {
    const auto next = nextState(status, e);
    if (!next)
        return false;
    // Removal from the session and the completions below can release other references to this
    // stream, so one is held until the function returns.
    auto keep = shared_from_this();
    status = *next;
    wakeOpen();
    switch (status) {
    case MuxStreamState::open:
        return true; // only open() waits for that
    case MuxStreamState::halfClosedLocal:
        armLinger();
        break;
    case MuxStreamState::reset:
        inbox.clear(); // never delivered
        [[fallthrough]];
    case MuxStreamState::closed:
        // Unlike reset, closed keeps the inbox, so a reader can still drain the bytes received
        // before the end and only then sees eof.
        stopLinger();
        if (auto s = session.lock())
            s->removeStream(*this);
        break;
    default:
        break;
    }
    // These run after the status is set because they decide by it: a waiting read may now get eof
    // or a reset, and a blocked write fails with the matching error.
    driveRead();
    driveWrite();
    wakeGone();
    return true;
}

// Null both when the session object is gone and when it has ended but still exists. Callers use it
// where credit or timers only make sense on a live session.
std::shared_ptr<SessionImpl> StreamState::running() const {
    auto s = session.lock();
    return s && !s->ended ? s : nullptr;
}

// If the session is gone, the frame's handler is still completed, with session_shutdown, so an
// operation waiting on it doesn't hang.
void StreamState::send(OutFrame f) {
    if (auto s = session.lock())
        s->handOver(std::move(f));
    else
        complete(info->ex, f.done, make_error_code(MuxErrc::session_shutdown));
}

// Keeps the rule maxWindow = unread bytes + window the peer may still use + credit due. With
// maxWindow 262144, 100000 bytes unread and inWindow 100000, 62144 is due. The arithmetic is
// unsigned, so the first two must not exceed maxWindow together.
std::uint32_t StreamState::creditDue() const noexcept {
    return info->maxWindow - static_cast<std::uint32_t>(inbox.size()) - inWindow;
}

// Must run before the handler is moved into the operation, since the slot is taken from it. The
// callback holds a weak reference, so a connected slot doesn't keep the stream alive, and it
// treats each cancellation type alike.
template <class Handler>
void StreamState::hookCancel(Handler& h, std::uint32_t seq, void (StreamState::*cancel)(std::uint32_t)) {
    auto slot = net::get_associated_cancellation_slot(h);
    if (!slot.is_connected())
        return;
    std::weak_ptr<StreamState> weak = shared_from_this();
    slot.assign([weak, seq, cancel](net::cancellation_type) {
        if (auto s = weak.lock())
            (s.get()->*cancel)(seq);
    });
}

// Has a side effect: the first call on a synReceived stream opens it and returns the ACK flag,
// later calls return 0. The caller must therefore send a frame with the result. Going to open
// returns early from apply(), so calling this inside driveRead or driveWrite doesn't re-enter
// them.
std::uint16_t StreamState::ackFlag() { return apply(StreamEvent::ackSent) ? flag::ack : 0; }

void StreamState::startRead(net::mutable_buffer buf, Conn::Handler h) {
    // A second read is refused with in_progress and leaves the first one untouched. A readiness
    // wait occupies the same slot, so it also excludes a read.
    if (read_) {
        net::post(info->ex,
                  net::append(std::move(h), error_code(net::error::in_progress), std::size_t{0}));
        return;
    }
    // An empty buffer completes at once with 0 bytes, even when nothing has arrived. A reset
    // stream goes on to beginRead instead, so that the caller learns of the reset.
    if (buf.size() == 0 && status != MuxStreamState::reset) {
        net::post(info->ex, net::append(std::move(h), error_code{}, std::size_t{0}));
        return;
    }
    beginRead(buf, false, std::move(h));
}

void StreamState::startWaitReadable(Conn::Handler h) {
    if (read_) {
        net::post(info->ex,
                  net::append(std::move(h), error_code(net::error::in_progress), std::size_t{0}));
        return;
    }
    beginRead({}, true, std::move(h));
}

// Takes bytes without a handler, but only when that needs no frame and no waiting. It returns 0 if
// a read is pending, a read deadline is set, or an ACK is still owed. So 0 doesn't mean eof; the
// caller has to start a normal read to find out.
std::size_t StreamState::readNow(net::mutable_buffer buf) {
    if (read_ || readBy_ || inbox.empty() || status == MuxStreamState::reset ||
        status == MuxStreamState::synReceived || !running())
        return 0;
    std::size_t room = buf.size();
    if (status != MuxStreamState::closed) {
        // Taking bytes raises the credit due, and at half the window an update must be sent, which
        // is left to driveRead. With maxWindow 262144 and 100000 due, at most 31071 bytes are
        // taken, leaving 131071 due, one below the limit. A closed stream owes no credit and has
        // no such cap.
        const std::uint32_t due = creditDue();
        if (due >= info->maxWindow / 2)
            return 0;
        room = std::min<std::size_t>(room, info->maxWindow / 2 - due - 1);
    }
    return room == 0 ? 0 : inbox.take(net::buffer(buf.data(), room));
}

void StreamState::beginRead(net::mutable_buffer buf, bool waitOnly, Conn::Handler h) {
    read_ = std::make_unique<ReadOp>();
    read_->buf = buf;
    read_->waitOnly = waitOnly;
    // Reads, writes and end waits draw from one counter, so their numbers don't coincide. The
    // operation must be complete before driveRead, which may finish it at once.
    read_->seq = ++seq_;
    hookCancel(h, read_->seq, &StreamState::cancelRead);
    Conn::Handler(std::move(h)).swap(read_->handler);
    driveRead();
}

void StreamState::driveRead() {
    // While crediting, the bytes are already in the caller's buffer and the read waits only for
    // its window update, so nothing here may complete it a second time.
    if (!read_ || read_->crediting)
        return;
    if (read_->waitOnly) {
        // With intakeActive set, more bytes may still reach the inbox even though the FIN has been
        // applied. The end is held back until intakeDone() drives the read again.
        const bool ended = (status == MuxStreamState::halfClosedRemote ||
                            status == MuxStreamState::closed) &&
                           !intakeActive;
        if (status == MuxStreamState::reset || !inbox.empty() || ended) {
            completeRead({}, 0); // the read that follows takes what is there
            return;
        }
    }
    if (status == MuxStreamState::reset) {
        completeRead(make_error_code(MuxErrc::connection_reset), 0);
        return;
    }
    // Buffered bytes are checked before eof and before the deadline, so neither hides data that
    // has already arrived.
    if (!inbox.empty()) {
        const std::size_t n = inbox.take(read_->buf);
        const std::uint32_t credit = creditDue();
        const auto s = running();
        // Small credits are held back to save frames. With maxWindow 262144, a credit of 131071
        // delivers the bytes directly, while 131072 sends an update first. A synReceived stream
        // sends one whatever the amount, because that frame carries its ACK.
        if (!s || status == MuxStreamState::closed ||
            (credit < info->maxWindow / 2 && status != MuxStreamState::synReceived)) {
            completeRead({}, n);
            return;
        }
        // Return the credit and deliver once the window update has been written.
        inWindow += credit;
        // Count and flag are set before the frame is handed over, so onCredit() finds them however
        // soon it runs.
        read_->count = n;
        read_->crediting = true;
        auto f = OutFrame::control(FrameType::windowUpdate, ackFlag(), sid, credit);
        auto self = shared_from_this();
        const std::uint32_t seq = read_->seq;
        DoneHandler([self, seq](error_code ec) { self->onCredit(seq, ec); }).swap(f.done);
        f.whenWritten = true;
        s->handOver(std::move(f));
        return;
    }
    if ((status == MuxStreamState::halfClosedRemote || status == MuxStreamState::closed) &&
        !intakeActive) {
        completeRead(net::error::eof, 0);
        return;
    }
    // The timer is armed only when the read really has to wait. An expired deadline fails the read
    // here, without a timer.
    if (readBy_) {
        if (*readBy_ <= Clock::now()) {
            completeRead(deadlineReached(), 0);
            return;
        }
        armTimer(readTimer_, *readBy_, true);
    }
}

// The read may have been cancelled while its update was queued, and another may have started
// since; the sequence number tells them apart.
void StreamState::onCredit(std::uint32_t seq, error_code ec) {
    if (!read_ || read_->seq != seq || !read_->crediting)
        return;
    // The bytes are already with the caller, so the end of the session doesn't spoil this read.
    // The next one reports the end.
    if (ec == MuxErrc::session_shutdown)
        ec = {};
    direct_ = true;
    completeRead(ec, read_->count);
}

void StreamState::completeRead(error_code ec, std::size_t n) {
    // The slot is emptied before the handler is delivered, so the handler can start the next read.
    auto op = std::move(read_);
    if (readTimer_)
        readTimer_->cancel();
    unhook(op->handler);
    deliver(std::move(op->handler), ec, n);
}

// An operation that completes while a written frame's owner is told (`direct_`) goes on to the
// caller's handler through its executor at once: that is a completion of the session's, never
// the caller's own call. Any other is posted.
void StreamState::deliver(Conn::Handler h, error_code ec, std::size_t n) {
    if (std::exchange(direct_, false))
        net::dispatch(net::append(std::move(h), ec, n));
    else
        postCompletion(info->ex, std::move(h), ec, n);
}

void StreamState::cancelRead(std::uint32_t seq) {
    if (!read_ || read_->seq != seq)
        return;
    // Bytes already moved into the caller's buffer are delivered, not lost.
    if (read_->crediting)
        completeRead({}, read_->count);
    else
        completeRead(net::error::operation_aborted, 0);
}

void StreamState::startWrite(std::span<const net::const_buffer> bufs, Conn::Handler h) {
    // Only one write may be pending. The buffer descriptors are copied but not the bytes, so the
    // caller's memory must stay valid until the handler is called.
    if (write_) {
        net::post(info->ex,
                  net::append(std::move(h), error_code(net::error::in_progress), std::size_t{0}));
        return;
    }
    auto op = std::make_unique<WriteOp>();
    for (const auto& b : bufs) {
        // Empty buffers take no slot. Buffers beyond the fixed capacity are left out of `total`,
        // so the reported count covers only those accepted.
        if (b.size() == 0 || op->nbufs == op->bufs.size())
            continue;
        op->bufs[op->nbufs++] = b;
        op->total += b.size();
    }
    if (op->total == 0) {
        net::post(info->ex, net::append(std::move(h), error_code{}, std::size_t{0}));
        return;
    }
    write_ = std::move(op);
    write_->seq = ++seq_;
    hookCancel(h, write_->seq, &StreamState::cancelWrite);
    Conn::Handler(std::move(h)).swap(write_->handler);
    driveWrite();
}

void StreamState::driveWrite() {
    // One frame per stream is in flight at a time; onWritten() comes back here for the next.
    if (!write_ || write_->inFlight > 0)
        return;
    // Must precede the state checks: the FIN has already moved the stream to halfClosedLocal or
    // closed, and this successful write would otherwise fail with stream_closed.
    if (write_->offset == write_->total && write_->finSent) {
        completeWrite({}); // written whole; the FIN that came with it closed this side
        return;
    }
    if (status == MuxStreamState::halfClosedLocal || status == MuxStreamState::closed) {
        completeWrite(make_error_code(MuxErrc::stream_closed));
        return;
    }
    if (status == MuxStreamState::reset) {
        completeWrite(make_error_code(MuxErrc::connection_reset));
        return;
    }
    if (write_->offset == write_->total) {
        completeWrite({});
        return;
    }
    // With no window the write waits for addSendWindow() or its deadline. The deadline is looked
    // at only here, so a write that has window still sends its frame after the deadline has
    // passed.
    if (outWindow == 0) {
        if (writeBy_) {
            if (*writeBy_ <= Clock::now()) {
                completeWrite(deadlineReached());
                return;
            }
            armTimer(writeTimer_, *writeBy_, false);
        }
        return;
    }
    // A frame carries no more than the peer's window. A write of 300000 bytes against a window of
    // 262144 sends 262144 first and the other 37856 once more window has arrived.
    const std::size_t n = std::min<std::size_t>(outWindow, write_->total - write_->offset);
    OutFrame f;
    // The frame owns a copy of the bytes, so a cancelled write can return the caller's buffers
    // while the frame is still queued.
    f.payload = makeBlock(n);
    f.size = static_cast<std::uint32_t>(n);
    // Bytes [offset, offset + n) of the caller's buffers.
    boost::beast::buffers_suffix rest(std::span(write_->bufs.data(), write_->nbufs));
    rest.consume(write_->offset);
    net::buffer_copy(net::buffer(f.payload.get(), n), rest);
    // Taken before the FIN check below, because it may move the stream from synReceived to open
    // and the check reads the status.
    std::uint16_t flags = ackFlag();
    // The FIN rides only on the frame with the write's last byte, and the request is used up by
    // it. In a write split over two frames, only the second carries it.
    if (finWithWrite && write_->offset + n == write_->total &&
        nextState(status, StreamEvent::close)) {
        flags |= flag::fin;
        finWithWrite = false;
        write_->finSent = true;
    }
    f.header = encodeHeader(
        FrameHeader{protoVersion, FrameType::data, flags, sid, static_cast<std::uint32_t>(n)});
    // The window is charged when the frame is handed over, not when it is written. `windowOwner`
    // names the stream to be repaid through returnWindow() if the frame is dropped.
    outWindow -= f.size;
    write_->offset += n;
    write_->inFlight = f.size;
    auto self = shared_from_this();
    const std::uint32_t seq = write_->seq;
    DoneHandler([self, seq](error_code ec) { self->onWritten(seq, ec); }).swap(f.done);
    f.whenWritten = true;
    f.windowOwner = self;
    send(std::move(f));
    // Closing comes after the send. The driveWrite() inside apply() then finds the frame in flight
    // and leaves the write pending until onWritten().
    if (flags & flag::fin)
        apply(StreamEvent::close);
}

void StreamState::onWritten(std::uint32_t seq, error_code ec) {
    if (!write_ || write_->seq != seq || write_->inFlight == 0)
        return;
    // The failed frame isn't added to `written`. If 262144 of 300000 bytes were confirmed and the
    // second frame fails, the caller is told 262144 along with the error.
    if (ec) {
        completeWrite(ec);
        return;
    }
    write_->written += write_->inFlight;
    write_->inFlight = 0;
    direct_ = true;
    driveWrite();
    // driveWrite() may have queued another frame rather than completed the write, so the flag is
    // cleared lest a later, unrelated completion be dispatched directly.
    direct_ = false;
}

// The sum is formed in 64 bits and capped: 4294967000 plus 1000 gives 4294967295 instead of
// wrapping to a tiny window.
void StreamState::returnWindow(std::uint32_t n) {
    // A data frame dropped before the writer took it never reached the peer.
    outWindow = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{outWindow} + n, UINT32_MAX));
}

void StreamState::completeWrite(error_code ec) {
    auto op = std::move(write_);
    if (writeTimer_)
        writeTimer_->cancel();
    unhook(op->handler);
    deliver(std::move(op->handler), ec, op->written);
}

void StreamState::cancelWrite(std::uint32_t seq) {
    if (!write_ || write_->seq != seq)
        return;
    // A frame already handed over goes out regardless; like a timed-out frame it is not
    // counted.
    completeWrite(net::error::operation_aborted);
}

void StreamState::armTimer(std::unique_ptr<net::steady_timer>& t, Clock::time_point at, bool read) {
    if (!t)
        t = std::make_unique<net::steady_timer>(info->ex);
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error.
    // Arming again on each drive is therefore harmless.
    t->expires_at(at);
    std::weak_ptr<StreamState> weak = shared_from_this();
    const std::uint32_t seq = read ? read_->seq : write_->seq;
    t->async_wait([weak, seq, read](error_code ec) {
        auto s = weak.lock();
        if (ec || !s)
            return;
        // Expiry only drives the operation again. The drive compares the current deadline with the
        // clock, so a deadline moved later in the meantime just arms the timer again.
        if (read && s->read_ && s->read_->seq == seq)
            s->driveRead();
        else if (!read && s->write_ && s->write_->seq == seq)
            s->driveWrite();
    });
}

// Applies to a read already waiting as well: a time in the past fails it at once, an empty
// deadline lets it wait without limit.
void StreamState::setReadDeadline(Conn::Deadline when) {
    readBy_ = when;
    if (readTimer_ && !when)
        readTimer_->cancel();
    driveRead();
}

void StreamState::setWriteDeadline(Conn::Deadline when) {
    writeBy_ = when;
    if (writeTimer_ && !when)
        writeTimer_->cancel();
    driveWrite();
}

void StreamState::close() {
    // Does nothing once this side has closed or the stream was reset, so repeated calls send no
    // second FIN.
    if (!nextState(status, StreamEvent::close))
        return;
    // The FIN goes out first, with the ACK a SynReceived stream still owes. Failure to write
    // it is ignored; nobody waits on it.
    std::uint16_t flags = flag::fin;
    // Must come before the close event, since halfClosedLocal no longer accepts ackSent and the
    // owed ACK would be lost.
    flags |= ackFlag();
    send(OutFrame::control(FrameType::windowUpdate, flags, sid, 0));
    apply(StreamEvent::close);
}

void StreamState::armLinger() {
    const auto s = running();
    // A closeWait of zero or less disables the timer; the half-closed stream then stays until the
    // peer's FIN, an RST or the end of the session.
    if (!s || s->cfg.closeWait <= MuxConfig::Duration::zero())
        return;
    linger_ = std::make_unique<net::steady_timer>(info->ex, s->cfg.closeWait);
    std::weak_ptr<StreamState> weak = shared_from_this();
    linger_->async_wait([weak](error_code ec) {
        auto st = weak.lock();
        if (!ec && st)
            st->onLinger();
    });
}

// The peer's FIN didn't come within closeWait. The RST is sent only if the stream was still
// halfClosedLocal, so a timer that fires late sends nothing.
void StreamState::onLinger() {
    if (apply(StreamEvent::closeWaitEnd))
        send(OutFrame::control(FrameType::windowUpdate, flag::rst, sid, 0));
}

void StreamState::detach() {
    // Closing first sends the FIN and may already take the stream out of the session, which is why
    // `inTable` is checked only afterwards.
    close();
    if (detached)
        return;
    // Emptying the inbox turns its bytes into credit due, which returnDroppedCredit() below may
    // hand back to the peer.
    inbox.clear(); // unread bytes: nobody will take them
    const auto s = running();
    if (!inTable || !s)
        return;
    detached = true;
    detachOrder = ++s->detachSeq;
    ++s->detachedCount;
    returnDroppedCredit();
}

void StreamState::dropped(std::uint32_t n) {
    inWindow -= n;
    returnDroppedCredit();
}

// Credit for dropped bytes goes back by the same rule as after a read (once half the window is
// due), so the peer is never left without window; at most one such frame waits for the writer.
void StreamState::returnDroppedCredit() {
    if (!detached || !inTable || dropCreditQueued_)
        return;
    const auto s = running();
    const std::uint32_t credit = creditDue();
    if (!s || credit < info->maxWindow / 2)
        return;
    inWindow += credit;
    dropCreditQueued_ = true;
    auto f = OutFrame::control(FrameType::windowUpdate, 0, sid, credit);
    auto self = shared_from_this();
    DoneHandler([self, credit](error_code ec) {
        self->dropCreditQueued_ = false;
        // The credit was added in advance and is taken back on failure. Incoming bytes may have
        // used part of it by then, so the subtraction is limited to what is left and can't wrap.
        if (ec) {
            // Not taken in time (or the session ended): the peer never got this credit.
            self->inWindow -= std::min(self->inWindow, credit);
            return;
        }
        // More bytes may have been dropped while the frame was queued, and their credit was held
        // back by dropCreditQueued_.
        self->returnDroppedCredit();
    }).swap(f.done);
    s->handOver(std::move(f));
}

void StreamState::stopLinger() {
    if (linger_) {
        linger_->cancel();
        linger_.reset();
    }
}

// Cancelling the timer serves as the signal: whoever waits on it wakes before the timeout.
void StreamState::wakeOpen() {
    if (openTimer)
        openTimer->cancel();
}

// The order matters: a frame with ACK and FIN takes synSent to open and then to halfClosedRemote.
// An ACK that doesn't fit the state is ignored, but such a FIN is an error, and an RST in the same
// frame is then not applied.
error_code StreamState::applyFlags(std::uint16_t flags) {
    if ((flags & flag::ack) && apply(StreamEvent::ackReceived))
        acked = true;
    if ((flags & flag::fin) && !apply(StreamEvent::finReceived))
        return make_error_code(MuxErrc::unexpected_flag);
    if (flags & flag::rst)
        apply(StreamEvent::rstReceived);
    return {};
}

// The waiting write is driven here and not in returnWindow(), which only corrects the count.
void StreamState::addSendWindow(std::uint32_t n) {
    returnWindow(n);
    driveWrite();
}

void StreamState::takeIn(const std::uint8_t* p, std::size_t n) {
    // The peer has spent this window even if the bytes are discarded below. The subtraction is
    // unsigned, so n must not exceed inWindow.
    inWindow -= static_cast<std::uint32_t>(n);
    if (status == MuxStreamState::reset)
        return;
    if (detached) {
        returnDroppedCredit();
        return;
    }
    inbox.append(p, n);
    driveRead();
}

net::mutable_buffer StreamState::fillSpace(std::size_t want) {
    // A payload can arrive in several parts: the first call reserves room for `want` bytes, later
    // ones continue in the same fill until fillDone().
    if (!inbox.filling())
        inbox.beginFill(want);
    return inbox.fillSpace();
}

void StreamState::filled(std::size_t n) {
    // The window shrinks and the inbox grows by the same n, leaving the credit due unchanged. If
    // the bytes are then discarded, clearing the inbox turns them into credit.
    inWindow -= static_cast<std::uint32_t>(n);
    inbox.commitFill(n);
    if (status == MuxStreamState::reset || detached) {
        inbox.clear();
        returnDroppedCredit();
        return;
    }
    driveRead();
}

void StreamState::fillDone() { inbox.endFill(); }

void StreamState::intakeDone() {
    intakeActive = false;
    driveRead();
}

void StreamState::forceClosed() {
    // Both flags change before the event, so the drives inside apply() neither return credit nor
    // hold back eof for a payload that won't be finished.
    inTable = false;
    intakeActive = false;
    apply(StreamEvent::sessionEnd);
}

// ---- waiting for the end of the stream ------------------------------------------------------

namespace {
struct InitWaitGone {
    template <class Handler>
    void operator()(Handler&& h, const std::shared_ptr<StreamState>& st) const {
        st->startWaitGone(DoneHandler(std::forward<Handler>(h)));
    }
};
} // namespace

net::awaitable<error_code> StreamState::waitGone(std::shared_ptr<StreamState> self) {
    // `self` stays in this frame: the state outlives the wait even when its holder lets go.
    auto [ec] = co_await net::async_initiate<const tuple_token&, void(error_code)>(InitWaitGone{},
                                                                                   use_tuple, self);
    co_return ec;
}

void StreamState::startWaitGone(DoneHandler h) {
    // Only one waiter is kept; a second gets in_progress and the first goes on waiting.
    if (goneWaiter_) {
        complete(info->ex, h, net::error::in_progress);
        return;
    }
    goneSeq_ = ++seq_;
    hookCancel(h, goneSeq_, &StreamState::cancelGone);
    h.swap(goneWaiter_);
    // A stream that has already ended completes the new waiter right away.
    wakeGone();
}

void StreamState::wakeGone() {
    if (!goneWaiter_)
        return;
    error_code why;
    // Half-closed states don't count as the end. For a closed stream, a session that no longer
    // runs is reported as session_shutdown, otherwise as stream_closed.
    if (status == MuxStreamState::reset)
        why = make_error_code(MuxErrc::connection_reset);
    else if (status == MuxStreamState::closed)
        why = make_error_code(running() ? MuxErrc::stream_closed : MuxErrc::session_shutdown);
    else
        return;
    unhook(goneWaiter_);
    complete(info->ex, goneWaiter_, why);
}

void StreamState::cancelGone(std::uint32_t seq) {
    if (!goneWaiter_ || goneSeq_ != seq)
        return;
    unhook(goneWaiter_);
    complete(info->ex, goneWaiter_, net::error::operation_aborted);
}

} // namespace kw::mux::detail

namespace kw {

const char* name(MuxStreamState s) noexcept {
    // Indexed by the enum value, so the order must match MuxStreamState, like the rows of the
    // transition table.
    static constexpr const char* names[] = {"SynSent",         "SynReceived",      "Open",
                                            "HalfClosedLocal", "HalfClosedRemote", "Closed",
                                            "Reset"};
    return names[static_cast<int>(s)];
}

MuxStream::MuxStream(std::shared_ptr<mux::detail::StreamState> state) : st_(std::move(state)) {}

MuxStream::~MuxStream() {
    // The copy keeps the state alive until detach() has run on the executor, which may be after
    // this object is gone.
    auto st = st_;
    mux::detail::runOn(st->info->ex, [st] { st->detach(); });
}

Conn::executor_type MuxStream::get_executor() noexcept { return st_->info->ex; }

void MuxStream::startRead(net::mutable_buffer buf, Handler handler) {
    st_->startRead(buf, std::move(handler));
}

void MuxStream::startWaitReadable(Handler handler) { st_->startWaitReadable(std::move(handler)); }

std::size_t MuxStream::readNow(net::mutable_buffer buf) { return st_->readNow(buf); }

void MuxStream::startWrite(std::span<const net::const_buffer> bufs, Handler handler) {
    st_->startWrite(bufs, std::move(handler));
}

void MuxStream::setReadDeadline(Deadline when) { st_->setReadDeadline(when); }
void MuxStream::setWriteDeadline(Deadline when) { st_->setWriteDeadline(when); }
// Closing ends only the sending side: in halfClosedLocal, reads still deliver what the peer sends,
// until its FIN or the end of closeWait.
void MuxStream::closeWrite() { close(); }

// Sends nothing by itself. The FIN leaves with the last frame of a write, so without a further
// write close() is still needed. Unlike close(), this isn't passed to the executor and must be
// called on it.
void MuxStream::endWithNextWrite() { st_->finWithWrite = true; }

void MuxStream::close() {
    auto st = st_;
    mux::detail::runOn(st->info->ex, [st] { st->close(); });
}

net::ip::tcp::endpoint MuxStream::localEndpoint() const { return st_->info->local; }
net::ip::tcp::endpoint MuxStream::remoteEndpoint() const { return st_->info->remote; }
net::awaitable<error_code> MuxStream::waitGone() { return mux::detail::StreamState::waitGone(st_); }
void MuxStream::startWaitGone(GoneHandler handler) { st_->startWaitGone(std::move(handler)); }
std::uint32_t MuxStream::id() const noexcept { return st_->sid; }
MuxStreamState MuxStream::state() const noexcept { return st_->status; }
net::awaitable<error_code> MuxStream::opened() { return mux::detail::SessionImpl::waitOpen(st_); }

} // namespace kw
