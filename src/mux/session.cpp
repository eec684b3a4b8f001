#include "mux/detail.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace kw::mux::detail {
namespace {

// Frames up to this payload size are copied into the batch buffer; larger payloads are
// written from their own buffer in the same gather write.
constexpr std::size_t smallPayload = 2048;
constexpr std::size_t maxBatchBuffers = 15;
constexpr std::size_t maxCoalesce = 64 * 1024;
// A payload remainder at least this large is read straight into the stream's inbox, in
// chunks of at most directChunk bytes, instead of through the read buffer. Pieces well below
// the window let the reader consume (and credit) the first half of a window while the rest is
// still being taken in, so that sender and receiver overlap.
constexpr std::size_t directMin = 16 * 1024;
constexpr std::size_t directChunk = 64 * 1024;
// Answers to received pings that may wait for the writer at once. Beyond that, a new ping's
// value replaces that of the newest waiting answer: a peer that pings faster than it reads
// gets its latest ping answered and cannot make the queue grow.
constexpr std::size_t maxQueuedPingAnswers = 4;

// Initiation of SessionImpl::send: stores the waiter's handler in the frame.
struct SendInit {
    SessionImpl* s;
    OutFrame* f;
    bool whenWritten;
    template <class Handler> void operator()(Handler&& h) const {
        DoneHandler(std::forward<Handler>(h)).swap(f->done);
        f->whenWritten = whenWritten;
        s->handOver(std::move(*f));
    }
};

struct WaitInit {
    SessionImpl* s;
    std::vector<DoneHandler>* waiters;
    template <class Handler> void operator()(Handler&& h) const {
        DoneHandler d(std::forward<Handler>(h));
        if (s->ended)
            complete(s->ex, d, s->endError);
        else
            waiters->push_back(std::move(d));
    }
};

} // namespace

OutFrame OutFrame::control(FrameType t, std::uint16_t flags, std::uint32_t sid, std::uint32_t len) {
    OutFrame f;
    f.header = encodeHeader(FrameHeader{protoVersion, t, flags, sid, len});
    return f;
}

SessionImpl::SessionImpl(ConnPtr conn, MuxConfig c, MuxRole r)
    : cfg(std::move(c)), role(r), ex(conn->get_executor()),
      info(std::make_shared<const SessionInfo>(
          SessionInfo{ex, conn->localEndpoint(), conn->remoteEndpoint(), cfg.maxWindow})),
      conn_(std::move(conn)), rbuf_(new std::uint8_t[readBufSize]), watchdog_(ex),
      acceptWake_(ex, Clock::time_point::max()), kaTimer_(ex),
      nextId_(r == MuxRole::client ? 1 : 2) {}

void SessionImpl::start() {
    net::co_spawn(ex, receiveLoop(shared_from_this()), net::detached);
    if (cfg.keepAlive)
        net::co_spawn(ex, keepAliveLoop(shared_from_this()), net::detached);
}

void SessionImpl::log(std::string_view line) {
    if (cfg.logSink)
        cfg.logSink(line);
}

void SessionImpl::end(error_code why) {
    if (ended)
        return;
    ended = true;
    endError = why;
    log("session ended: " + why.message());

    acceptWake_.cancel();
    kaTimer_.cancel();
    watchdog_.cancel();
    const error_code shut = make_error_code(MuxErrc::session_shutdown);
    for (auto& f : queue_)
        complete(ex, f.done, shut);
    queue_.clear();
    queuedPingAnswers_ = 0;
    lastPingAnswer_ = nullptr;
    for (auto& f : inflight_) // their bytes stay alive until the write completes
        complete(ex, f.done, shut);
    conn_->close();

    auto table = std::move(streamTable);
    streamTable.clear();
    detachedCount = 0;
    for (auto& [id, st] : table)
        st->forceClosed();
    acceptQueue.clear();
    for (auto& h : endWaiters_)
        complete(ex, h, endError);
    endWaiters_.clear();
}

void SessionImpl::removeStream(StreamState& st) {
    if (!st.inTable)
        return;
    st.inTable = false;
    if (st.detached)
        --detachedCount;
    auto it = streamTable.find(st.sid);
    if (it != streamTable.end() && it->second.get() == &st)
        streamTable.erase(it);
}

MuxStats SessionImpl::stats() const {
    MuxStats s;
    s.streams = streamTable.size();
    s.detachedStreams = detachedCount;
    s.acceptQueued = acceptQueue.size();
    for (auto& [id, st] : streamTable)
        s.bufferedBytes += st->inbox.size();
    s.queuedFrames = queue_.size();
    return s;
}

// ---- writer ---------------------------------------------------------------------------------

void SessionImpl::handOver(OutFrame f) {
    // A go-away is the last frame: the session ends once the writer has taken it.
    if (ended || goAwayQueued_) {
        complete(ex, f.done, make_error_code(MuxErrc::session_shutdown));
        return;
    }
    if (f.header[1] == static_cast<std::uint8_t>(FrameType::goAway))
        goAwayQueued_ = true;
    f.deadline = Clock::now() + cfg.writeTimeout;
    queue_.push_back(std::move(f));
    if (queue_.back().pingAnswer) {
        ++queuedPingAnswers_;
        lastPingAnswer_ = &queue_.back(); // deque: stays valid while other frames come and go
    }
    scheduleBatch();
    armWatchdog();
}

// The writer starts once the handlers that are ready now have run, so that the frames they hand
// over (the ACKs of streams accepted from one read, a head and the FIN behind it) leave in one
// write and one TLS record instead of one each.
void SessionImpl::scheduleBatch() {
    if (writing_ || batchPosted_ || settling_ || ended)
        return;
    batchPosted_ = true;
    net::post(ex, [self = shared_from_this()] {
        self->batchPosted_ = false;
        self->startBatch();
    });
}

net::awaitable<error_code> SessionImpl::send(OutFrame f, bool whenWritten) {
    SendInit init{this, &f, whenWritten};
    auto [ec] = co_await net::async_initiate<const tuple_token, void(error_code)>(init, use_tuple);
    co_return ec;
}

void SessionImpl::startBatch() {
    if (writing_ || ended || queue_.empty())
        return;
    struct Seg {
        const std::uint8_t* p; // nullptr: bytes of coalesce_ from off
        std::size_t off;
        std::size_t len;
    };
    std::array<Seg, maxBatchBuffers + 1> segs{};
    std::size_t nsegs = 0;
    coalesce_.clear();
    auto own = [&](const std::uint8_t* p, std::size_t n) {
        const std::size_t off = coalesce_.size();
        coalesce_.insert(coalesce_.end(), p, p + n);
        if (nsegs > 0 && segs[nsegs - 1].p == nullptr)
            segs[nsegs - 1].len += n;
        else
            segs[nsegs++] = Seg{nullptr, off, n};
    };
    while (!queue_.empty()) {
        OutFrame& f = queue_.front();
        if (!inflight_.empty() && (nsegs + 2 > maxBatchBuffers ||
                                   coalesce_.size() + headerSize + smallPayload > maxCoalesce))
            break;
        own(f.header.data(), f.header.size());
        if (f.size > 0) {
            if (f.size <= smallPayload)
                own(f.payload.get(), f.size);
            else
                segs[nsegs++] = Seg{f.payload.get(), 0, f.size};
        }
        inflight_.push_back(std::move(f));
        queue_.pop_front();
        OutFrame& taken = inflight_.back();
        if (taken.pingAnswer)
            pingAnswerLeft();
        taken.windowOwner.reset();
        if (!taken.whenWritten)
            complete(ex, taken.done, {});
    }
    wbufs_.clear();
    for (std::size_t i = 0; i < nsegs; ++i)
        wbufs_.push_back(segs[i].p ? net::const_buffer(segs[i].p, segs[i].len)
                                   : net::const_buffer(coalesce_.data() + segs[i].off, segs[i].len));
    writing_ = true;
    auto self = shared_from_this();
    net::async_write(*conn_, wbufs_, whole_write,
                     [self](error_code ec, std::size_t) { self->onBatchWritten(ec); });
}

void SessionImpl::onBatchWritten(error_code ec) {
    writing_ = false;
    if (ended) {
        inflight_.clear();
        return;
    }
    if (ec) {
        end(ec);
        inflight_.clear();
        return;
    }
    // This runs as the write's completion, so a data frame's writer hears at once rather than
    // one trip through the scheduler later, and what it hands over meanwhile goes in the batch
    // below. Control frames' owners are told as before, posted: told at once, the answers to a
    // flood of SYNs left the agent holding 1.3 MiB more afterwards.
    written_.swap(inflight_);
    settling_ = true;
    for (auto& f : written_) {
        if (f.done && f.size > 0) {
            DoneHandler h;
            h.swap(f.done);
            std::move(h)(error_code{});
        } else {
            complete(ex, f.done, {});
        }
    }
    settling_ = false;
    written_.clear();
    if (ended)
        return;
    if (coalesce_.capacity() > maxCoalesce * 2)
        std::vector<std::uint8_t>().swap(coalesce_);
    startBatch();
}

// One timer bounds every hand-over: deadlines grow in hand-over order, so the oldest waiting
// frame always has the earliest one.
void SessionImpl::armWatchdog() {
    if (watchdogArmed_ || ended)
        return;
    std::optional<Clock::time_point> next;
    for (auto& f : inflight_) {
        if (f.done && f.whenWritten) {
            next = f.deadline;
            break;
        }
    }
    if (!queue_.empty() && (!next || queue_.front().deadline < *next))
        next = queue_.front().deadline;
    if (!next)
        return;
    watchdogArmed_ = true;
    watchdog_.expires_at(*next);
    auto self = shared_from_this();
    watchdog_.async_wait([self](error_code) {
        self->watchdogArmed_ = false;
        if (self->ended)
            return;
        self->expireFrames();
        self->armWatchdog();
    });
}

void SessionImpl::expireFrames() {
    const auto now = Clock::now();
    const error_code timeout = make_error_code(MuxErrc::write_timeout);
    for (auto& f : inflight_)
        if (f.done && f.whenWritten && f.deadline <= now)
            complete(ex, f.done, timeout);
    while (!queue_.empty() && queue_.front().deadline <= now) {
        OutFrame f = std::move(queue_.front());
        queue_.pop_front();
        if (f.pingAnswer)
            pingAnswerLeft();
        complete(ex, f.done, timeout);
        if (f.windowOwner)
            f.windowOwner->returnWindow(f.size);
    }
}

// ---- receiving ------------------------------------------------------------------------------

net::awaitable<void> SessionImpl::receiveLoop(std::shared_ptr<SessionImpl> self) {
    co_await self->receive();
    if (!self->writing_) // a pending read no longer refers to it: the loop was its only reader
        self->coalesce_ = {};
    self->rbuf_.reset();
}

net::awaitable<error_code> SessionImpl::fill(std::size_t n) {
    while (rend_ - rpos_ < n) {
        if (rpos_ == rend_) {
            rpos_ = rend_ = 0;
        } else if (readBufSize - rpos_ < n || readBufSize - rend_ < 4096) {
            std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
            rend_ -= rpos_;
            rpos_ = 0;
        }
        auto [ec, k] = co_await conn_->async_read_some(
            net::buffer(rbuf_.get() + rend_, readBufSize - rend_), use_tuple);
        if (ended)
            co_return error_code{};
        rend_ += k;
        if (ec && rend_ - rpos_ < n)
            co_return ec;
    }
    co_return error_code{};
}

net::awaitable<void> SessionImpl::receive() {
    for (;;) {
        const error_code ec = co_await fill(headerSize);
        if (ended)
            co_return;
        if (ec) {
            end(ec);
            co_return;
        }
        FrameHeader h;
        const auto st = decodeHeader({rbuf_.get() + rpos_, headerSize}, h);
        if (st == DecodeStatus::badVersion) {
            end(make_error_code(MuxErrc::invalid_version));
            co_return;
        }
        if (st == DecodeStatus::badType) {
            end(make_error_code(MuxErrc::invalid_msg_type));
            co_return;
        }
        rpos_ += headerSize;
        switch (h.type) {
        case FrameType::ping:
            onPing(h);
            break;
        case FrameType::goAway:
            onGoAway(h);
            break;
        case FrameType::data:
        case FrameType::windowUpdate:
            co_await onStreamFrame(h);
            break;
        }
        if (ended)
            co_return;
    }
}

void SessionImpl::onPing(const FrameHeader& h) {
    if (h.has(flag::syn)) {
        if (queuedPingAnswers_ >= maxQueuedPingAnswers && lastPingAnswer_) {
            lastPingAnswer_->header =
                encodeHeader(FrameHeader{protoVersion, FrameType::ping, flag::ack, 0, h.length});
            return;
        }
        // Handed over without waiting; dropped if the writer does not take it in time.
        auto f = OutFrame::control(FrameType::ping, flag::ack, 0, h.length);
        f.pingAnswer = true;
        handOver(std::move(f));
        return;
    }
    if (pendingPings.erase(h.length) > 0) {
        pingAnswered_ = true;
        kaTimer_.cancel();
    }
}

void SessionImpl::pingAnswerLeft() noexcept {
    if (--queuedPingAnswers_ == 0)
        lastPingAnswer_ = nullptr;
}

void SessionImpl::onGoAway(const FrameHeader& h) {
    switch (h.length) {
    case goaway::normal:
        goAwayReceived = true;
        return;
    case goaway::protocolError:
        end(make_error_code(MuxErrc::remote_protocol_error));
        return;
    case goaway::internalError:
        end(make_error_code(MuxErrc::remote_internal_error));
        return;
    default:
        end(make_error_code(MuxErrc::unexpected_go_away));
        return;
    }
}

net::awaitable<void> SessionImpl::goAwayAndEnd(error_code why) {
    goAwaySent = true;
    auto f = OutFrame::control(FrameType::goAway, 0, 0, goaway::protocolError);
    const error_code ec = co_await send(std::move(f), false);
    if (ec && !ended)
        log("go away not taken by the writer: " + ec.message());
    end(why);
}

// Refuses a new stream with RST. False when the session has ended (or ends here because the
// writer did not take the RST in time).
net::awaitable<bool> SessionImpl::refuse(std::uint32_t sid) {
    auto f = OutFrame::control(FrameType::windowUpdate, flag::rst, sid, 0);
    const error_code ec = co_await send(std::move(f), false);
    if (ended)
        co_return false;
    if (ec) {
        end(make_error_code(MuxErrc::write_timeout));
        co_return false;
    }
    co_return true;
}

net::awaitable<void> SessionImpl::onStreamFrame(const FrameHeader& h) {
    const bool isData = h.type == FrameType::data;
    std::shared_ptr<StreamState> st;
    bool refused = false;
    if (h.has(flag::syn)) {
        if (goAwaySent) {
            if (!co_await refuse(h.streamId))
                co_return;
            refused = true;
        } else if (streamTable.contains(h.streamId)) {
            co_await goAwayAndEnd(make_error_code(MuxErrc::duplicate_stream));
            co_return;
        } else {
            const bool full = acceptQueue.size() >= static_cast<std::size_t>(cfg.backlog) ||
                              (streamTable.size() >= cfg.maxStreams && !evictDetached());
            if (full) {
                if (!co_await refuse(h.streamId))
                    co_return;
                refused = true;
            } else {
                st = std::make_shared<StreamState>(shared_from_this(), h.streamId,
                                                   MuxStreamState::synReceived);
                streamTable.emplace(h.streamId, st);
                st->inTable = true;
                acceptQueue.push_back(st);
                acceptWake_.cancel();
            }
        }
    }
    if (!st && !refused) {
        auto it = streamTable.find(h.streamId);
        if (it != streamTable.end())
            st = it->second;
    }
    if (!st) {
        if (isData && h.length > 0) {
            const error_code ec = co_await skip(h.length);
            if (!ended && ec)
                end(ec);
        }
        co_return;
    }
    if (isData && h.length > 0)
        st->intakeActive = true;
    if (const error_code ec = st->applyFlags(h.flags)) {
        log("stream " + std::to_string(st->sid) + ": FIN in state " + name(st->status));
        co_await goAwayAndEnd(ec);
        co_return;
    }
    if (!isData) {
        st->addSendWindow(h.length);
        co_return;
    }
    if (h.length == 0)
        co_return;
    if (h.length > st->inWindow) {
        st->intakeDone();
        co_await goAwayAndEnd(make_error_code(MuxErrc::recv_window_exceeded));
        co_return;
    }
    if (st->detached) {
        // Nobody will read it: read past the payload and give its credit back.
        const error_code ec = co_await skip(h.length);
        st->intakeDone();
        if (ended)
            co_return;
        if (ec == net::error::eof)
            end(ec);
        else if (ec)
            co_await goAwayAndEnd(ec);
        else
            st->dropped(h.length);
        co_return;
    }
    co_await intake(st, h.length);
    st->intakeDone();
}

// Makes room in a full stream table by ending the close wait of the stream that has been
// detached longest (it gets its RST now instead of after closeWait). False when there is none.
bool SessionImpl::evictDetached() {
    if (detachedCount == 0)
        return false;
    std::shared_ptr<StreamState> oldest;
    for (auto& [id, st] : streamTable)
        if (st->detached && (!oldest || st->detachOrder < oldest->detachOrder))
            oldest = st;
    if (!oldest)
        return false;
    oldest->onLinger();
    return !oldest->inTable;
}

net::awaitable<void> SessionImpl::intake(std::shared_ptr<StreamState> st, std::uint32_t len) {
    std::size_t remaining = len;
    error_code ec;
    while (remaining > 0 && !ec) {
        const std::size_t avail = rend_ - rpos_;
        if (avail > 0) {
            const std::size_t k = std::min(avail, remaining);
            st->takeIn(rbuf_.get() + rpos_, k);
            rpos_ += k;
            remaining -= k;
            continue;
        }
        if (remaining >= directMin || st->inbox.filling()) {
            // Straight from the connection into the inbox; readable as it arrives.
            const net::mutable_buffer space = st->fillSpace(std::min(remaining, directChunk));
            auto [rec, k] = co_await conn_->async_read_some(
                net::buffer(space, remaining), use_tuple);
            if (ended)
                co_return;
            st->filled(k);
            remaining -= k;
            ec = rec;
            if (k == space.size() || ec)
                st->fillDone();
        } else {
            rpos_ = rend_ = 0;
            auto [rec, k] = co_await conn_->async_read_some(
                net::buffer(rbuf_.get(), readBufSize), use_tuple);
            if (ended)
                co_return;
            rend_ = k;
            ec = rec;
        }
    }
    if (!ec)
        co_return;
    // A clean end of the connection keeps what arrived and ends the session as the next
    // header read would; any other failure is a broken frame.
    if (ec == net::error::eof)
        end(ec);
    else
        co_await goAwayAndEnd(ec);
}

net::awaitable<error_code> SessionImpl::skip(std::uint32_t len) {
    std::size_t remaining = len;
    while (remaining > 0) {
        const std::size_t avail = rend_ - rpos_;
        if (avail > 0) {
            const std::size_t k = std::min(avail, remaining);
            rpos_ += k;
            remaining -= k;
            continue;
        }
        rpos_ = rend_ = 0;
        auto [ec, k] = co_await conn_->async_read_some(
            net::buffer(rbuf_.get(), readBufSize), use_tuple);
        if (ended)
            co_return error_code{};
        rend_ = k;
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// ---- keep-alive -----------------------------------------------------------------------------

net::awaitable<void> SessionImpl::keepAliveLoop(std::shared_ptr<SessionImpl> self) {
    for (;;) {
        self->kaTimer_.expires_after(self->cfg.pingInterval);
        co_await self->kaTimer_.async_wait(use_tuple);
        if (self->ended)
            co_return;
        const std::uint32_t value = self->pingSeq++;
        self->pendingPings.insert(value);
        self->pingAnswered_ = false;
        auto f = OutFrame::control(FrameType::ping, flag::syn, 0, value);
        const error_code ec = co_await self->send(std::move(f), true);
        if (self->ended)
            co_return;
        if (ec) {
            self->pendingPings.erase(value);
            self->log("keep-alive ping not written: " + ec.message());
            self->end(make_error_code(MuxErrc::keepalive_timeout));
            co_return;
        }
        if (!self->pingAnswered_) {
            self->kaTimer_.expires_after(self->cfg.writeTimeout);
            co_await self->kaTimer_.async_wait(use_tuple);
            if (self->ended)
                co_return;
        }
        if (!self->pingAnswered_) {
            self->pendingPings.erase(value);
            self->end(make_error_code(MuxErrc::keepalive_timeout));
            co_return;
        }
    }
}

// ---- listener and client operations ---------------------------------------------------------

net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>>
SessionImpl::accept(std::shared_ptr<SessionImpl> self) {
    using R = std::pair<error_code, std::unique_ptr<MuxStream>>;
    for (;;) {
        if (self->ended)
            co_return R{self->endError, nullptr};
        if (!self->acceptQueue.empty())
            break;
        co_await self->acceptWake_.async_wait(use_tuple);
        auto cs = co_await net::this_coro::cancellation_state;
        if (cs.cancelled() != net::cancellation_type::none && !self->ended &&
            self->acceptQueue.empty())
            co_return R{net::error::operation_aborted, nullptr};
    }
    auto st = std::move(self->acceptQueue.front());
    self->acceptQueue.pop_front();
    // The ACK carries whatever credit there is (0 with the default window); a stream the peer
    // already half-closed or reset gets no ACK and, without credit to return, no frame.
    const std::uint32_t credit = st->creditDue();
    if (st->status == MuxStreamState::synReceived || credit >= self->cfg.maxWindow / 2) {
        const std::uint16_t flags = st->ackFlag();
        st->inWindow += credit;
        auto f = OutFrame::control(FrameType::windowUpdate, flags, st->sid, credit);
        const error_code ec = co_await self->send(std::move(f), true);
        if (ec)
            co_return R{ec, nullptr};
    }
    co_return R{error_code{}, std::make_unique<MuxStream>(std::move(st))};
}

std::pair<error_code, std::shared_ptr<StreamState>>
SessionImpl::openNow(const std::shared_ptr<SessionImpl>& self) {
    if (self->ended)
        return {self->endError, nullptr};
    std::uint32_t sid = self->nextId_;
    while (self->streamTable.contains(sid))
        sid += 2;
    self->nextId_ = sid + 2;
    auto st = std::make_shared<StreamState>(self, sid, MuxStreamState::synSent);
    self->streamTable.emplace(sid, st);
    st->inTable = true;
    const std::uint32_t extra = self->cfg.maxWindow - initialWindow;
    st->inWindow += extra;
    // Not waited for: what the holder writes next joins the SYN in the writer's queue.
    self->handOver(OutFrame::control(FrameType::windowUpdate, flag::syn, sid, extra));
    return {error_code{}, std::move(st)};
}

net::awaitable<error_code> SessionImpl::waitOpen(std::shared_ptr<StreamState> st) {
    auto self = st->session.lock();
    if (!self)
        co_return make_error_code(MuxErrc::session_shutdown);
    if (st->status == MuxStreamState::synSent && !self->ended) {
        net::steady_timer timer(self->ex, self->cfg.openWait);
        st->openTimer = &timer;
        co_await timer.async_wait(use_tuple);
        st->openTimer = nullptr;
    }
    if (self->ended)
        co_return self->endError;
    // An RST after the ACK ends a stream that was open; the holder learns of it when it reads.
    if (st->status == MuxStreamState::reset && !st->acked)
        co_return make_error_code(MuxErrc::connection_reset);
    if (st->apply(StreamEvent::openTimeout)) {
        self->handOver(OutFrame::control(FrameType::windowUpdate, flag::rst, st->sid, 0));
        co_return make_error_code(MuxErrc::open_timeout);
    }
    co_return error_code{};
}

net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>>
SessionImpl::open(std::shared_ptr<SessionImpl> self) {
    using R = std::pair<error_code, std::unique_ptr<MuxStream>>;
    auto [ec, st] = openNow(self);
    if (ec)
        co_return R{ec, nullptr};
    if (error_code wec = co_await waitOpen(st))
        co_return R{wec, nullptr};
    co_return R{error_code{}, std::make_unique<MuxStream>(std::move(st))};
}

net::awaitable<error_code> SessionImpl::wait(std::shared_ptr<SessionImpl> self) {
    WaitInit init{self.get(), &self->endWaiters_};
    auto [ec] = co_await net::async_initiate<const tuple_token, void(error_code)>(init, use_tuple);
    co_return ec;
}

} // namespace kw::mux::detail

namespace kw {

using mux::detail::SessionImpl;

Result<std::unique_ptr<MuxSession>> MuxSession::create(ConnPtr conn, MuxConfig config,
                                                       MuxRole role) {
    if (!conn)
        return Error("no connection for the session");
    if (Status st = config.validate(); !st) {
        conn->close();
        return st.error();
    }
    auto impl = std::make_shared<SessionImpl>(std::move(conn), std::move(config), role);
    impl->start();
    return std::unique_ptr<MuxSession>(new MuxSession(std::move(impl)));
}

MuxSession::MuxSession(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}

MuxSession::~MuxSession() { close(); }

net::awaitable<std::pair<error_code, ConnPtr>> MuxSession::accept() {
    auto [ec, s] = co_await SessionImpl::accept(impl_);
    co_return std::pair<error_code, ConnPtr>{ec, std::move(s)};
}

net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>> MuxSession::acceptStream() {
    return SessionImpl::accept(impl_);
}

net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>> MuxSession::open() {
    return SessionImpl::open(impl_);
}

std::pair<error_code, std::unique_ptr<MuxStream>> MuxSession::openNow() {
    auto [ec, st] = SessionImpl::openNow(impl_);
    if (ec)
        return {ec, nullptr};
    return {error_code{}, std::make_unique<MuxStream>(std::move(st))};
}

net::awaitable<error_code> MuxSession::wait() { return SessionImpl::wait(impl_); }

namespace {

// Ends the session when run, and also when destroyed without having run (the io_context was
// torn down first): the connection's pending operations hold the session until it ends (a
// memory pipe keeps them outside the io_context).
class PostedEnd {
public:
    explicit PostedEnd(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}
    PostedEnd(PostedEnd&&) noexcept = default;
    PostedEnd& operator=(PostedEnd&&) = delete;
    ~PostedEnd() { (*this)(); }
    void operator()() {
        if (auto impl = std::move(impl_))
            impl->end(make_error_code(MuxErrc::session_shutdown));
    }

private:
    std::shared_ptr<SessionImpl> impl_;
};

} // namespace

void MuxSession::close() { mux::detail::runOn(impl_->ex, PostedEnd(impl_)); }

bool MuxSession::isEnded() const noexcept { return impl_->ended; }
error_code MuxSession::endError() const noexcept { return impl_->endError; }
MuxStats MuxSession::stats() const { return impl_->stats(); }
MuxRole MuxSession::role() const noexcept { return impl_->role; }
net::any_io_executor MuxSession::get_executor() const noexcept { return impl_->ex; }

} // namespace kw
