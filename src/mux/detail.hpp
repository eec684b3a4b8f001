#pragma once
// Inner working of MuxSession and MuxStream. Everything here runs on the session's executor;
// nothing is locked.
#include "base/conn.hpp"
#include "mux/blocks.hpp"
#include "mux/config.hpp"
#include "mux/error.hpp"
#include "mux/frame.hpp"
#include "mux/inbox.hpp"
#include "mux/session.hpp"
#include "mux/stream.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kw::mux::detail {

using Clock = std::chrono::steady_clock;
// Handlers are only ever move-constructed and swapped: Asio 1.26's move assignment of
// any_completion_handler recurses without end.
using DoneHandler = net::any_completion_handler<void(error_code)>;

// A frame handed to the writer. The writer owns the payload from hand-over on, so the caller's
// buffer is free at once and a frame the writer has taken is always written whole.
struct OutFrame {
    std::array<std::uint8_t, headerSize> header{};
    Block payload;
    std::uint32_t size = 0;
    // Completion of the hand-over: when taken (whenWritten false) or when written. Empty for
    // frames nobody waits on.
    DoneHandler done;
    bool whenWritten = false;
    Clock::time_point deadline{};
    // Data frames: the stream whose send window the frame used, given back if it is dropped
    // before the writer took it.
    std::shared_ptr<StreamState> windowOwner;
    // An answer to a received ping (the session bounds how many wait to be taken).
    bool pingAnswer = false;

    static OutFrame control(FrameType t, std::uint16_t flags, std::uint32_t sid, std::uint32_t len);
};

// Completes `h` (when set) with `ec`, posted to `ex`.
void complete(const net::any_io_executor& ex, DoneHandler& h, error_code ec);
// Runs `f` at once when this thread runs `ex`'s io_context, else posts it there.
template <class F> void runOn(const net::any_io_executor& ex, F f) {
    auto* here = ex.target<net::io_context::executor_type>();
    if (here && here->running_in_this_thread())
        f();
    else
        net::post(ex, std::move(f));
}

// What moves a stream from one state to another (the table in stream.cpp).
enum class StreamEvent {
    ackSent,      // the first frame this side sends for a SynReceived stream carries ACK
    ackReceived,  // client role: the peer's ACK
    finReceived,
    rstReceived,
    close,        // the holder's close: FIN
    closeWaitEnd, // no FIN from the peer within closeWait after ours: RST
    sessionEnd,   // forced close
    openTimeout,  // client role: no ACK within openWait: RST
};

// The state `e` moves a stream in state `s` to; none when `e` changes nothing there (for a
// received FIN that is a protocol violation).
std::optional<MuxStreamState> nextState(MuxStreamState s, StreamEvent e) noexcept;

class SessionImpl;

// What streams need of their session, also once it is gone.
struct SessionInfo {
    net::any_io_executor ex;
    net::ip::tcp::endpoint local;
    net::ip::tcp::endpoint remote;
    std::uint32_t maxWindow;
};

class StreamState : public std::enable_shared_from_this<StreamState> {
public:
    StreamState(const std::shared_ptr<SessionImpl>& s, std::uint32_t id, MuxStreamState st);

    // Holder's operations.
    void startRead(net::mutable_buffer buf, Conn::Handler h);
    // Completes with no bytes once a read would not wait (Conn::startWaitReadable).
    void startWaitReadable(Conn::Handler h);
    std::size_t readNow(net::mutable_buffer buf);
    void startWrite(std::span<const net::const_buffer> bufs, Conn::Handler h);
    void setReadDeadline(Conn::Deadline when);
    void setWriteDeadline(Conn::Deadline when);
    void close();
    // The next write ends with the FIN (set on the frame that carries its last bytes).
    bool finWithWrite = false;
    // The holder has dropped its handle: closes (FIN once) and from then on drops what arrives,
    // giving its credit back, until the peer's FIN, its RST or the end of the close wait.
    void detach();
    // Waits until the stream is Reset or Closed; the result says why.
    static net::awaitable<error_code> waitGone(std::shared_ptr<StreamState> self);
    void startWaitGone(DoneHandler h);

    // The only place `status` changes: moves the stream on `e` as nextState says and does what
    // the new state takes (the close wait, leaving the table, waking the reader, the writer,
    // open() and waitGone()). False when `e` changes nothing.
    bool apply(StreamEvent e);

    // Session's side.
    error_code applyFlags(std::uint16_t flags); // unexpected_flag for a FIN the state forbids
    void addSendWindow(std::uint32_t n);
    void takeIn(const std::uint8_t* p, std::size_t n);
    // A payload of a detached stream that was read past and dropped.
    void dropped(std::uint32_t n);
    // Direct reads of a payload: space to read into (at most `want` bytes of a new chunk when
    // none is filling), then the bytes that arrived, then the end of the chunk.
    net::mutable_buffer fillSpace(std::size_t want);
    void filled(std::size_t n);
    void fillDone();
    void forceClosed();
    void intakeDone();
    void returnWindow(std::uint32_t n);
    std::uint16_t ackFlag(); // ACK if this is the first frame for a SynReceived stream
    void onLinger();         // the end of the close wait (also ended early to make room)
    // Credit to return: the bytes read since credit last went back.
    std::uint32_t creditDue() const noexcept;

    const std::shared_ptr<const SessionInfo> info;
    // Weak: the session's table holds the stream, and a holder's handle may outlive the session.
    const std::weak_ptr<SessionImpl> session;
    const std::uint32_t sid;
    MuxStreamState status;
    bool inTable = false;
    // A data frame's payload is being taken in: a FIN in the same frame must not end reads
    // before the payload is in the inbox.
    bool intakeActive = false;
    // Nobody holds the stream any more; `detachOrder` ranks it among such streams (oldest first).
    bool detached = false;
    std::uint64_t detachOrder = 0;
    std::uint32_t inWindow = initialWindow;
    std::uint32_t outWindow = initialWindow;
    Inbox inbox;
    net::steady_timer* openTimer = nullptr; // client role: the waitOpen() waiting for the ACK
    bool acked = false;                     // client role: the peer's ACK has come

private:
    struct ReadOp {
        net::mutable_buffer buf;
        Conn::Handler handler;
        std::size_t count = 0;
        std::uint32_t seq = 0;
        bool crediting = false; // bytes delivered, waiting for the credit frame
        bool waitOnly = false;  // startWaitReadable: takes nothing
    };
    struct WriteOp {
        std::array<net::const_buffer, Conn::maxGather> bufs{};
        std::size_t nbufs = 0;
        std::size_t total = 0;
        std::size_t offset = 0;  // bytes handed to frames so far
        std::size_t written = 0; // bytes of frames written
        Conn::Handler handler;
        std::uint32_t seq = 0;
        std::uint32_t inFlight = 0; // payload of the frame being written, 0 when none
        bool finSent = false;       // its last frame carried the stream's FIN
    };

    void driveRead();
    void driveWrite();
    void completeRead(error_code ec, std::size_t n);
    void completeWrite(error_code ec);
    void deliver(Conn::Handler h, error_code ec, std::size_t n);
    void onCredit(std::uint32_t seq, error_code ec);
    void onWritten(std::uint32_t seq, error_code ec);
    void cancelRead(std::uint32_t seq);
    void cancelWrite(std::uint32_t seq);
    void armTimer(std::unique_ptr<net::steady_timer>& t, Clock::time_point at, bool read);
    // Routes a cancellation of `h` to (this->*cancel)(seq).
    template <class Handler>
    void hookCancel(Handler& h, std::uint32_t seq, void (StreamState::*cancel)(std::uint32_t));
    // Makes the read (or the wait, `waitOnly`) in progress and serves it if it can.
    void beginRead(net::mutable_buffer buf, bool waitOnly, Conn::Handler h);
    // The session while it has not ended.
    std::shared_ptr<SessionImpl> running() const;
    // Hands a frame to the session's writer; "session shutdown" once the session is gone.
    void send(OutFrame f);
    void armLinger();
    void stopLinger();
    void wakeOpen();
    void returnDroppedCredit();
    void wakeGone();
    void cancelGone(std::uint32_t seq);

    Conn::Deadline readBy_;
    Conn::Deadline writeBy_;
    std::unique_ptr<ReadOp> read_;
    std::unique_ptr<WriteOp> write_;
    std::unique_ptr<net::steady_timer> readTimer_;
    std::unique_ptr<net::steady_timer> writeTimer_;
    std::unique_ptr<net::steady_timer> linger_;
    std::uint32_t seq_ = 0;
    bool dropCreditQueued_ = false; // a credit frame for dropped bytes waits to be taken
    bool direct_ = false; // a written frame's owner is told: completions need no post
    DoneHandler goneWaiter_;
    std::uint32_t goneSeq_ = 0;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
public:
    SessionImpl(ConnPtr conn, MuxConfig cfg, MuxRole role);

    void start();
    void end(error_code why);

    // Hands a frame to the writer; its done handler (if any) gets the outcome, posted.
    void handOver(OutFrame f);
    // Hands a frame over and waits: until taken or until written.
    net::awaitable<error_code> send(OutFrame f, bool whenWritten);
    void removeStream(StreamState& st);
    void log(std::string_view line);
    MuxStats stats() const;

    static net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>>
    accept(std::shared_ptr<SessionImpl> self);
    static net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>>
    open(std::shared_ptr<SessionImpl> self);
    // Client role: a new stream whose SYN is handed to the writer, not waited for.
    static std::pair<error_code, std::shared_ptr<StreamState>>
    openNow(const std::shared_ptr<SessionImpl>& self);
    // Client role: waits for the peer's ACK to `st` up to openWait; RST after openWait.
    static net::awaitable<error_code> waitOpen(std::shared_ptr<StreamState> st);
    static net::awaitable<error_code> wait(std::shared_ptr<SessionImpl> self);

    const MuxConfig cfg;
    const MuxRole role;
    net::any_io_executor ex;
    const std::shared_ptr<const SessionInfo> info;
    bool ended = false;
    error_code endError;
    std::uint32_t pingSeq = 0;
    std::unordered_set<std::uint32_t> pendingPings;
    bool goAwaySent = false;
    bool goAwayReceived = false;
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streamTable;
    std::deque<std::shared_ptr<StreamState>> acceptQueue;
    // Detached streams in the table, and the order given to the next one.
    std::size_t detachedCount = 0;
    std::uint64_t detachSeq = 0;

private:
    static net::awaitable<void> receiveLoop(std::shared_ptr<SessionImpl> self);
    static net::awaitable<void> keepAliveLoop(std::shared_ptr<SessionImpl> self);
    net::awaitable<void> receive();
    net::awaitable<error_code> fill(std::size_t n);
    net::awaitable<void> onStreamFrame(const FrameHeader& h);
    net::awaitable<void> intake(std::shared_ptr<StreamState> st, std::uint32_t len);
    net::awaitable<error_code> skip(std::uint32_t len);
    net::awaitable<void> goAwayAndEnd(error_code why);
    net::awaitable<bool> refuse(std::uint32_t sid);
    bool evictDetached();
    void pingAnswerLeft() noexcept;
    void onPing(const FrameHeader& h);
    void onGoAway(const FrameHeader& h);

    void scheduleBatch();
    void startBatch();
    void onBatchWritten(error_code ec);
    void armWatchdog();
    void expireFrames();

    ConnPtr conn_;

    // Receiving: the connection is read through this buffer.
    static constexpr std::size_t readBufSize = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> rbuf_;
    std::size_t rpos_ = 0;
    std::size_t rend_ = 0;

    // Writing: frames not yet taken, and the batch being written.
    std::deque<OutFrame> queue_;
    std::vector<OutFrame> inflight_;
    std::vector<std::uint8_t> coalesce_;
    std::vector<net::const_buffer> wbufs_;
    bool writing_ = false;
    bool batchPosted_ = false; // startBatch is posted
    bool settling_ = false;    // a written batch's owners are being told; a batch follows
    std::vector<OutFrame> written_; // that batch's frames, while they are told
    bool goAwayQueued_ = false; // nothing more is taken after it
    net::steady_timer watchdog_;
    bool watchdogArmed_ = false;
    // Ping answers waiting to be taken, and the newest of them (in queue_).
    std::size_t queuedPingAnswers_ = 0;
    OutFrame* lastPingAnswer_ = nullptr;

    net::steady_timer acceptWake_; // never expires; cancel() wakes every waiting accept
    net::steady_timer kaTimer_;
    bool pingAnswered_ = false;
    std::vector<DoneHandler> endWaiters_;
    std::uint32_t nextId_;
};

} // namespace kw::mux::detail
