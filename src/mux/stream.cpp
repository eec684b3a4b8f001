#include "mux/detail.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace kw::mux::detail {

// ---- inbox ----------------------------------------------------------------------------------

namespace {

constexpr std::size_t smallBlock = 16 * 1024;
constexpr std::array<std::size_t, 2> blockClasses{64 * 1024 + 64, 256 * 1024 + 64};
constexpr std::size_t cachedPerClass = 8;

struct BlockCache {
    std::array<std::vector<void*>, blockClasses.size()> spare;
    ~BlockCache() {
        for (auto& v : spare)
            for (void* p : v)
                ::operator delete(p);
    }
};
thread_local BlockCache blockCache;

// The class of a block size, or -1 for sizes allocated exactly.
int blockClass(std::size_t size) noexcept {
    if (size < smallBlock)
        return -1;
    for (std::size_t i = 0; i < blockClasses.size(); ++i)
        if (size <= blockClasses[i])
            return static_cast<int>(i);
    return -1;
}

} // namespace

void* allocBlock(std::size_t size) {
    const int c = blockClass(size);
    if (c < 0)
        return ::operator new(size);
    auto& v = blockCache.spare[static_cast<std::size_t>(c)];
    if (!v.empty()) {
        void* p = v.back();
        v.pop_back();
        return p;
    }
    return ::operator new(blockClasses[static_cast<std::size_t>(c)]);
}

void freeBlock(void* p, std::size_t size) noexcept {
    if (!p)
        return;
    const int c = blockClass(size);
    if (c >= 0) {
        auto& v = blockCache.spare[static_cast<std::size_t>(c)];
        if (v.size() < cachedPerClass) {
            try {
                v.push_back(p);
                return;
            } catch (...) {
            }
        }
    }
    ::operator delete(p);
}

Block makeBlock(std::size_t size) {
    return Block(static_cast<std::uint8_t*>(allocBlock(size)), BlockFree{size});
}

void Inbox::ChunkFree::operator()(Chunk* c) const noexcept { freeBlock(c, sizeof(Chunk) + c->cap); }

Inbox::ChunkPtr Inbox::makeChunk(std::size_t cap) {
    void* mem = allocBlock(sizeof(Chunk) + cap);
    return ChunkPtr(new (mem) Chunk{nullptr, static_cast<std::uint32_t>(cap), 0, 0});
}

void Inbox::link(Chunk* c) noexcept {
    c->next = nullptr;
    if (tail_)
        tail_->next = c;
    else
        head_ = c;
    tail_ = c;
}

void Inbox::append(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (!tail_ || tail_->end == tail_->cap || tail_ == filling_) {
            link(makeChunk(std::max(n, minChunk)).release());
            continue;
        }
        const std::size_t k = std::min<std::size_t>(n, tail_->cap - tail_->end);
        std::memcpy(tail_->data() + tail_->end, p, k);
        tail_->end += static_cast<std::uint32_t>(k);
        bytes_ += k;
        p += k;
        n -= k;
    }
}

std::size_t Inbox::take(net::mutable_buffer out) noexcept {
    auto* dst = static_cast<std::uint8_t*>(out.data());
    std::size_t room = out.size();
    std::size_t got = 0;
    while (room > 0 && head_) {
        const std::size_t k = std::min<std::size_t>(room, head_->end - head_->begin);
        std::memcpy(dst + got, head_->data() + head_->begin, k);
        head_->begin += static_cast<std::uint32_t>(k);
        got += k;
        room -= k;
        if (head_->begin != head_->end || head_ == filling_)
            break;
        freeDrainedHead();
    }
    bytes_ -= got;
    return got;
}

void Inbox::freeDrainedHead() noexcept {
    Chunk* next = head_->next;
    ChunkFree{}(head_);
    head_ = next;
    if (!head_)
        tail_ = nullptr;
}

void Inbox::clear() noexcept {
    while (head_ && head_ != filling_)
        freeDrainedHead();
    if (filling_)
        filling_->begin = filling_->end;
    bytes_ = 0;
}

void Inbox::beginFill(std::size_t cap) {
    filling_ = makeChunk(cap).release();
    link(filling_);
}

net::mutable_buffer Inbox::fillSpace() const noexcept {
    return {filling_->data() + filling_->end, filling_->cap - filling_->end};
}

void Inbox::commitFill(std::size_t n) noexcept {
    filling_->end += static_cast<std::uint32_t>(n);
    bytes_ += n;
}

void Inbox::endFill() noexcept {
    Chunk* c = filling_;
    filling_ = nullptr;
    if (c && c == head_ && c->begin == c->end)
        freeDrainedHead();
}

// ---- stream state ---------------------------------------------------------------------------

StreamState::StreamState(std::shared_ptr<SessionImpl> s, std::uint32_t id, MuxStreamState st)
    : session(std::move(s)), sid(id), status(st) {}

StreamState::~StreamState() = default;

std::uint16_t StreamState::ackFlag() {
    if (status != MuxStreamState::synReceived)
        return 0;
    status = MuxStreamState::open;
    return flag::ack;
}

void StreamState::startRead(net::mutable_buffer buf, Conn::Handler h) {
    if (read_) {
        net::post(session->ex, net::append(std::move(h), error_code(net::error::in_progress),
                                           std::size_t{0}));
        return;
    }
    if (buf.size() == 0 && status != MuxStreamState::reset) {
        net::post(session->ex, net::append(std::move(h), error_code{}, std::size_t{0}));
        return;
    }
    read_ = std::make_unique<ReadOp>();
    read_->buf = buf;
    read_->seq = ++seq_;
    auto slot = net::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        std::weak_ptr<StreamState> weak = shared_from_this();
        const std::uint32_t seq = read_->seq;
        slot.assign([weak, seq](net::cancellation_type) {
            if (auto s = weak.lock())
                s->cancelRead(seq);
        });
    }
    Conn::Handler(std::move(h)).swap(read_->handler);
    driveRead();
}

void StreamState::driveRead() {
    if (!read_ || read_->crediting)
        return;
    if (status == MuxStreamState::reset) {
        completeRead(make_error_code(MuxErrc::connectionReset), 0);
        return;
    }
    if (!inbox.empty()) {
        const std::size_t n = inbox.take(read_->buf);
        const std::uint32_t maxWindow = session->cfg.maxWindow;
        const std::uint32_t credit = maxWindow - static_cast<std::uint32_t>(inbox.size()) - inWindow;
        const bool live = status != MuxStreamState::closed && !session->ended;
        if (!live || (credit < maxWindow / 2 && status != MuxStreamState::synReceived)) {
            completeRead({}, n);
            return;
        }
        // Return the credit and deliver once the window update has been written.
        inWindow += credit;
        read_->count = n;
        read_->crediting = true;
        auto f = OutFrame::control(FrameType::windowUpdate, ackFlag(), sid, credit);
        auto self = shared_from_this();
        const std::uint32_t seq = read_->seq;
        DoneHandler([self, seq](error_code ec) { self->onCredit(seq, ec); }).swap(f.done);
        f.whenWritten = true;
        session->handOver(std::move(f));
        return;
    }
    if ((status == MuxStreamState::halfClosedRemote || status == MuxStreamState::closed) &&
        !intakeActive) {
        completeRead(net::error::eof, 0);
        return;
    }
    if (readBy_) {
        if (*readBy_ <= Clock::now()) {
            completeRead(deadlineReached(), 0);
            return;
        }
        armTimer(readTimer_, *readBy_, true);
    }
}

void StreamState::onCredit(std::uint32_t seq, error_code ec) {
    if (!read_ || read_->seq != seq || !read_->crediting)
        return;
    if (ec == MuxErrc::sessionShutdown)
        ec = {};
    completeRead(ec, read_->count);
}

void StreamState::completeRead(error_code ec, std::size_t n) {
    auto op = std::move(read_);
    if (readTimer_)
        readTimer_->cancel();
    auto slot = net::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected())
        slot.clear();
    net::post(session->ex, net::append(std::move(op->handler), ec, n));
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
    if (write_) {
        net::post(session->ex, net::append(std::move(h), error_code(net::error::in_progress),
                                           std::size_t{0}));
        return;
    }
    auto op = std::make_unique<WriteOp>();
    for (const auto& b : bufs) {
        if (b.size() == 0 || op->nbufs == op->bufs.size())
            continue;
        op->bufs[op->nbufs++] = b;
        op->total += b.size();
    }
    if (op->total == 0) {
        net::post(session->ex, net::append(std::move(h), error_code{}, std::size_t{0}));
        return;
    }
    write_ = std::move(op);
    write_->seq = ++seq_;
    auto slot = net::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        std::weak_ptr<StreamState> weak = shared_from_this();
        const std::uint32_t seq = write_->seq;
        slot.assign([weak, seq](net::cancellation_type) {
            if (auto s = weak.lock())
                s->cancelWrite(seq);
        });
    }
    Conn::Handler(std::move(h)).swap(write_->handler);
    driveWrite();
}

void StreamState::driveWrite() {
    if (!write_ || write_->inFlight > 0)
        return;
    if (status == MuxStreamState::halfClosedLocal || status == MuxStreamState::closed) {
        completeWrite(make_error_code(MuxErrc::streamClosed));
        return;
    }
    if (status == MuxStreamState::reset) {
        completeWrite(make_error_code(MuxErrc::connectionReset));
        return;
    }
    if (write_->offset == write_->total) {
        completeWrite({});
        return;
    }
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
    const std::size_t n = std::min<std::size_t>(outWindow, write_->total - write_->offset);
    OutFrame f;
    f.payload = makeBlock(n);
    f.size = static_cast<std::uint32_t>(n);
    {
        // Copy bytes [offset, offset + n) of the caller's buffers.
        std::size_t skip = write_->offset;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < write_->nbufs && copied < n; ++i) {
            const auto& b = write_->bufs[i];
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            const std::size_t k = std::min(b.size() - skip, n - copied);
            std::memcpy(f.payload.get() + copied, static_cast<const std::uint8_t*>(b.data()) + skip, k);
            copied += k;
            skip = 0;
        }
    }
    f.header = encodeHeader(
        FrameHeader{protoVersion, FrameType::data, ackFlag(), sid, static_cast<std::uint32_t>(n)});
    outWindow -= f.size;
    write_->offset += n;
    write_->inFlight = f.size;
    auto self = shared_from_this();
    const std::uint32_t seq = write_->seq;
    DoneHandler([self, seq](error_code ec) { self->onWritten(seq, ec); }).swap(f.done);
    f.whenWritten = true;
    f.windowOwner = self;
    session->handOver(std::move(f));
}

void StreamState::onWritten(std::uint32_t seq, error_code ec) {
    if (!write_ || write_->seq != seq || write_->inFlight == 0)
        return;
    if (ec) {
        completeWrite(ec);
        return;
    }
    write_->written += write_->inFlight;
    write_->inFlight = 0;
    driveWrite();
}

void StreamState::returnWindow(std::uint32_t n) {
    // A data frame dropped before the writer took it never reached the peer.
    outWindow = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{outWindow} + n, UINT32_MAX));
}

void StreamState::completeWrite(error_code ec) {
    auto op = std::move(write_);
    if (writeTimer_)
        writeTimer_->cancel();
    auto slot = net::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected())
        slot.clear();
    net::post(session->ex, net::append(std::move(op->handler), ec, op->written));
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
        t = std::make_unique<net::steady_timer>(session->ex);
    t->expires_at(at);
    std::weak_ptr<StreamState> weak = shared_from_this();
    const std::uint32_t seq = read ? read_->seq : write_->seq;
    t->async_wait([weak, seq, read](error_code ec) {
        auto s = weak.lock();
        if (ec || !s)
            return;
        if (read && s->read_ && s->read_->seq == seq)
            s->driveRead();
        else if (!read && s->write_ && s->write_->seq == seq)
            s->driveWrite();
    });
}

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
    bool fromRemote = false;
    std::uint16_t flags = flag::fin;
    switch (status) {
    case MuxStreamState::synReceived:
    case MuxStreamState::open:
    case MuxStreamState::synSent:
        flags |= ackFlag();
        status = MuxStreamState::halfClosedLocal;
        stopLinger();
        if (session->cfg.closeWait > MuxConfig::Duration::zero() && !session->ended) {
            linger_ = std::make_unique<net::steady_timer>(session->ex, session->cfg.closeWait);
            std::weak_ptr<StreamState> weak = shared_from_this();
            linger_->async_wait([weak](error_code ec) {
                auto s = weak.lock();
                if (!ec && s)
                    s->onLinger();
            });
        }
        break;
    case MuxStreamState::halfClosedRemote:
        status = MuxStreamState::closed;
        fromRemote = true;
        break;
    default:
        return;
    }
    // Failure to write the FIN is ignored; nobody waits on it.
    session->handOver(OutFrame::control(FrameType::windowUpdate, flags, sid, 0));
    auto keep = shared_from_this();
    driveRead();
    driveWrite();
    if (fromRemote)
        session->removeStream(*this);
    wakeGone();
}

void StreamState::onLinger() {
    stopLinger();
    if (status != MuxStreamState::halfClosedLocal)
        return;
    auto keep = shared_from_this();
    status = MuxStreamState::closed;
    driveRead();
    driveWrite();
    session->removeStream(*this);
    session->handOver(OutFrame::control(FrameType::windowUpdate, flag::rst, sid, 0));
    wakeGone();
}

void StreamState::detach() {
    close();
    if (detached)
        return;
    auto keep = shared_from_this();
    inbox.clear(); // unread bytes: nobody will take them
    if (!inTable || session->ended)
        return;
    detached = true;
    detachOrder = ++session->detachSeq;
    ++session->detachedCount;
    returnDroppedCredit();
}

void StreamState::dropped(std::uint32_t n) {
    inWindow -= n;
    returnDroppedCredit();
}

// Credit for dropped bytes goes back by the same rule as after a read (once half the window is
// due), so the peer is never left without window; at most one such frame waits for the writer.
void StreamState::returnDroppedCredit() {
    if (!detached || !inTable || dropCreditQueued_ || session->ended)
        return;
    const std::uint32_t maxWindow = session->cfg.maxWindow;
    const std::uint32_t credit = maxWindow - static_cast<std::uint32_t>(inbox.size()) - inWindow;
    if (credit < maxWindow / 2)
        return;
    inWindow += credit;
    dropCreditQueued_ = true;
    auto f = OutFrame::control(FrameType::windowUpdate, 0, sid, credit);
    auto self = shared_from_this();
    DoneHandler([self, credit](error_code ec) {
        self->dropCreditQueued_ = false;
        if (ec) {
            // Not taken in time (or the session ended): the peer never got this credit.
            self->inWindow -= std::min(self->inWindow, credit);
            return;
        }
        self->returnDroppedCredit();
    }).swap(f.done);
    session->handOver(std::move(f));
}

void StreamState::stopLinger() {
    if (linger_) {
        linger_->cancel();
        linger_.reset();
    }
}

void StreamState::wakeOpen() {
    if (openTimer)
        openTimer->cancel();
}

error_code StreamState::applyFlags(std::uint16_t flags) {
    auto keep = shared_from_this();
    if (flags & flag::ack) {
        if (status == MuxStreamState::synSent) {
            status = MuxStreamState::open;
            wakeOpen();
        }
    }
    if (flags & flag::fin) {
        switch (status) {
        case MuxStreamState::synSent:
        case MuxStreamState::synReceived:
        case MuxStreamState::open:
            status = MuxStreamState::halfClosedRemote;
            wakeOpen();
            break;
        case MuxStreamState::halfClosedLocal:
            status = MuxStreamState::closed;
            session->removeStream(*this);
            stopLinger();
            break;
        default:
            return make_error_code(MuxErrc::unexpectedFlag);
        }
        driveRead();
        driveWrite();
    }
    if (flags & flag::rst) {
        status = MuxStreamState::reset;
        session->removeStream(*this);
        stopLinger();
        inbox.clear(); // never delivered
        driveRead();
        driveWrite();
        wakeOpen();
    }
    wakeGone();
    return {};
}

void StreamState::addSendWindow(std::uint32_t n) {
    returnWindow(n);
    driveWrite();
}

void StreamState::takeIn(const std::uint8_t* p, std::size_t n) {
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
    if (!inbox.filling())
        inbox.beginFill(want);
    return inbox.fillSpace();
}

void StreamState::filled(std::size_t n) {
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
    inTable = false;
    intakeActive = false;
    stopLinger();
    if (status != MuxStreamState::reset)
        status = MuxStreamState::closed;
    driveRead();
    driveWrite();
    wakeOpen();
    wakeGone();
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
    if (goneWaiter_) {
        session->complete(h, net::error::in_progress);
        return;
    }
    goneSeq_ = ++seq_;
    auto slot = net::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        std::weak_ptr<StreamState> weak = shared_from_this();
        const std::uint32_t seq = goneSeq_;
        slot.assign([weak, seq](net::cancellation_type) {
            if (auto s = weak.lock())
                s->cancelGone(seq);
        });
    }
    h.swap(goneWaiter_);
    wakeGone();
}

void StreamState::wakeGone() {
    if (!goneWaiter_)
        return;
    error_code why;
    if (status == MuxStreamState::reset)
        why = make_error_code(MuxErrc::connectionReset);
    else if (status == MuxStreamState::closed)
        why = make_error_code(session->ended ? MuxErrc::sessionShutdown : MuxErrc::streamClosed);
    else
        return;
    auto slot = net::get_associated_cancellation_slot(goneWaiter_);
    if (slot.is_connected())
        slot.clear();
    session->complete(goneWaiter_, why);
}

void StreamState::cancelGone(std::uint32_t seq) {
    if (!goneWaiter_ || goneSeq_ != seq)
        return;
    auto slot = net::get_associated_cancellation_slot(goneWaiter_);
    if (slot.is_connected())
        slot.clear();
    session->complete(goneWaiter_, net::error::operation_aborted);
}

} // namespace kw::mux::detail

namespace kw {

namespace {
bool onExecutorThread(const net::any_io_executor& ex) {
    if (auto* e = ex.target<net::io_context::executor_type>())
        return e->running_in_this_thread();
    return false;
}
} // namespace

const char* stateName(MuxStreamState s) noexcept {
    switch (s) {
    case MuxStreamState::synSent:
        return "SynSent";
    case MuxStreamState::synReceived:
        return "SynReceived";
    case MuxStreamState::open:
        return "Open";
    case MuxStreamState::halfClosedLocal:
        return "HalfClosedLocal";
    case MuxStreamState::halfClosedRemote:
        return "HalfClosedRemote";
    case MuxStreamState::closed:
        return "Closed";
    case MuxStreamState::reset:
        return "Reset";
    }
    return "?";
}

MuxStream::MuxStream(std::shared_ptr<mux::detail::StreamState> state) : st_(std::move(state)) {}

MuxStream::~MuxStream() {
    auto st = st_;
    if (onExecutorThread(st->session->ex)) {
        st->detach();
        return;
    }
    net::post(st->session->ex, [st] { st->detach(); });
}

Conn::executor_type MuxStream::get_executor() noexcept { return st_->session->ex; }

void MuxStream::startRead(net::mutable_buffer buf, Handler handler) {
    st_->startRead(buf, std::move(handler));
}

void MuxStream::startWrite(std::span<const net::const_buffer> bufs, Handler handler) {
    st_->startWrite(bufs, std::move(handler));
}

void MuxStream::setReadDeadline(Deadline when) { st_->setReadDeadline(when); }
void MuxStream::setWriteDeadline(Deadline when) { st_->setWriteDeadline(when); }
void MuxStream::closeWrite() { close(); }

void MuxStream::close() {
    auto st = st_;
    if (onExecutorThread(st->session->ex)) {
        st->close();
        return;
    }
    net::post(st->session->ex, [st] { st->close(); });
}

net::ip::tcp::endpoint MuxStream::localEndpoint() const { return st_->session->local; }
net::ip::tcp::endpoint MuxStream::remoteEndpoint() const { return st_->session->remote; }
net::awaitable<error_code> MuxStream::waitGone() { return mux::detail::StreamState::waitGone(st_); }
std::uint32_t MuxStream::id() const noexcept { return st_->sid; }
MuxStreamState MuxStream::state() const noexcept { return st_->status; }

} // namespace kw
