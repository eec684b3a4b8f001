/*
 * Moves bytes between two in-process ends through one buffer per direction, with at most one
 * pending read and one pending write per end. An operation is stored and tried at once; if it
 * cannot complete, it waits until the other end, a deadline, a cancellation or a close settles it.
 * Completions are posted to the executor, so a handler never runs inside the call that caused it.
 * There is no lock: calls, timers and handlers must run one at a time.
 */
#include "base/pipe.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace kw {
namespace {

struct Shared;

// Bytes flowing toward one end.
struct Flow {
    std::vector<std::uint8_t> data;
    // Index of the first unread byte; the bytes before it stay in `data` until the reader has
    // drained it.
    std::size_t pos = 0;
    bool eof = false;          // the writing end shut down its sending side
    bool readerClosed = false; // the reading end is closed: writes fail
    std::size_t avail() const { return data.size() - pos; }
};

struct Op {
    std::array<net::const_buffer, Conn::maxGather> bufs{}; // writes
    std::size_t nbufs = 0;
    net::mutable_buffer buf; // reads
    Conn::Handler handler;
    std::uint32_t seq = 0;
};

struct Side {
    explicit Side(const net::any_io_executor& ex) : readTimer(ex), writeTimer(ex) {}
    bool closed = false;
    std::unique_ptr<Op> read;
    std::unique_ptr<Op> write;
    Conn::Deadline readBy;
    Conn::Deadline writeBy;
    net::steady_timer readTimer;
    net::steady_timer writeTimer;
};

struct Shared : std::enable_shared_from_this<Shared> {
    // The timers are built from the member `ex`, as `e` has been moved from by then, so `ex` must
    // stay declared ahead of `side`.
    Shared(net::any_io_executor e, std::size_t cap)
        : ex(std::move(e)), capacity(cap), side{Side(ex), Side(ex)} {}
    net::any_io_executor ex;
    std::size_t capacity;
    std::array<Flow, 2> toward; // toward[i]: bytes that end i reads
    std::array<Side, 2> side;
    std::uint32_t seq = 0;

    // Completes the pending operation, which must exist. It leaves its place first, so that the
    // handler can start the next one, and its cancellation slot is cleared so that a later signal
    // finds nothing to call.
    void finish(int i, bool isRead, error_code ec, std::size_t n) {
        auto& s = side[i];
        auto op = std::move(isRead ? s.read : s.write);
        (isRead ? s.readTimer : s.writeTimer).cancel();
        auto slot = net::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected())
            slot.clear();
        net::post(ex, net::append(std::move(op->handler), ec, n));
    }

    void arm(int i, bool isRead) {
        auto& s = side[i];
        const Conn::Deadline& by = isRead ? s.readBy : s.writeBy;
        auto& timer = isRead ? s.readTimer : s.writeTimer;
        if (!by)
            return;
        timer.expires_at(*by);
        std::weak_ptr<Shared> weak = shared_from_this();
        const std::uint32_t opSeq = (isRead ? s.read : s.write)->seq;
        timer.async_wait([weak, i, isRead, opSeq](error_code ec) {
            auto sh = weak.lock();
            if (ec || !sh)
                return;
            auto& op = isRead ? sh->side[i].read : sh->side[i].write;
            // A timer that had already fired when it was cancelled still gets here without an
            // error; `seq` then shows that its operation is over. Otherwise the retry finds the
            // deadline passed and reports it.
            if (op && op->seq == opSeq)
                isRead ? sh->tryRead(i) : sh->tryWrite(i);
        });
    }

    void tryRead(int i) {
        auto& s = side[i];
        if (!s.read)
            return;
        Flow& f = toward[i];
        // Buffered bytes come before end of data and before a passed deadline, so a late read
        // still gets what was sent.
        if (f.avail() > 0) {
            const std::size_t n = std::min(f.avail(), s.read->buf.size());
            std::memcpy(s.read->buf.data(), f.data.data() + f.pos, n);
            f.pos += n;
            if (f.pos == f.data.size()) {
                f.data.clear();
                f.pos = 0;
            }
            finish(i, true, {}, n);
            // The bytes taken made room for the peer's waiting write. tryRead and tryWrite call
            // each other, but each round uses up a pending operation, so this ends.
            tryWrite(1 - i);
            return;
        }
        if (f.eof) {
            finish(i, true, net::error::eof, 0);
            return;
        }
        if (s.readBy) {
            if (*s.readBy <= Conn::Clock::now())
                finish(i, true, deadlineReached(), 0);
            else
                arm(i, true);
        }
    }

    void tryWrite(int i) {
        auto& s = side[i];
        if (!s.write)
            return;
        Flow& f = toward[1 - i];
        if (f.readerClosed) {
            finish(i, false, net::error::broken_pipe, 0);
            return;
        }
        if (f.eof) {
            finish(i, false, net::error::shut_down, 0);
            return;
        }
        // Only unread bytes count: with capacity 10 and 10 bytes stored, 4 of them read, avail()
        // is 6 and room is 4.
        const std::size_t room = capacity > f.avail() ? capacity - f.avail() : 0;
        if (room == 0) {
            if (s.writeBy) {
                if (*s.writeBy <= Conn::Clock::now())
                    finish(i, false, deadlineReached(), 0);
                else
                    arm(i, false);
            }
            return;
        }
        std::size_t n = 0;
        for (std::size_t k = 0; k < s.write->nbufs && n < room; ++k) {
            const auto& b = s.write->bufs[k];
            const std::size_t take = std::min(b.size(), room - n);
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            f.data.insert(f.data.end(), p, p + take);
            n += take;
        }
        // A write may be short: with room 3 and buffers of 2 and 4 bytes it takes 2 and 1 and
        // reports 3.
        finish(i, false, {}, n);
        tryRead(1 - i);
    }

    void cancel(int i, bool isRead, std::uint32_t opSeq) {
        auto& op = isRead ? side[i].read : side[i].write;
        if (op && op->seq == opSeq)
            finish(i, isRead, net::error::operation_aborted, 0);
    }

    void start(int i, bool isRead, std::unique_ptr<Op> op) {
        auto& s = side[i];
        auto& slotRef = isRead ? s.read : s.write;
        if (s.closed || slotRef) {
            net::post(ex, net::append(std::move(op->handler),
                                      error_code(s.closed ? net::error::bad_descriptor
                                                          : net::error::in_progress),
                                      std::size_t{0}));
            return;
        }
        op->seq = ++seq;
        auto slot = net::get_associated_cancellation_slot(op->handler);
        // Assigned before the first try, which may finish the operation at once and then has to
        // clear the slot.
        if (slot.is_connected()) {
            std::weak_ptr<Shared> weak = shared_from_this();
            const std::uint32_t opSeq = op->seq;
            slot.assign([weak, i, isRead, opSeq](net::cancellation_type) {
                if (auto sh = weak.lock())
                    sh->cancel(i, isRead, opSeq);
            });
        }
        slotRef = std::move(op);
        isRead ? tryRead(i) : tryWrite(i);
    }

    // Bytes already buffered stay readable, and the peer sees end of data after them. A write of
    // this end that still waits for room fails with shut_down.
    void closeWrite(int i) {
        toward[1 - i].eof = true;
        tryRead(1 - i);
        tryWrite(i);
    }

    void close(int i) {
        auto& s = side[i];
        if (s.closed)
            return;
        s.closed = true;
        if (s.read)
            finish(i, true, net::error::operation_aborted, 0);
        if (s.write)
            finish(i, false, net::error::operation_aborted, 0);
        // Bytes this end has not read are dropped; those it sent stay for the peer. The flags must
        // be set before the two tries, which then end the peer's waiting write with broken_pipe
        // and its waiting read with eof.
        toward[i].readerClosed = true;
        toward[i].data.clear();
        toward[i].pos = 0;
        toward[1 - i].eof = true;
        tryRead(1 - i);
        tryWrite(1 - i);
    }
};

class PipeEnd final : public Conn {
public:
    PipeEnd(std::shared_ptr<Shared> sh, int i) : sh_(std::move(sh)), i_(i) {}
    ~PipeEnd() override { close(); }

    executor_type get_executor() noexcept override { return sh_->ex; }

    void startRead(net::mutable_buffer buf, Handler h) override {
        if (buf.size() == 0) {
            net::post(sh_->ex, net::append(std::move(h), error_code{}, std::size_t{0}));
            return;
        }
        auto op = std::make_unique<Op>();
        op->buf = buf;
        Conn::Handler(std::move(h)).swap(op->handler);
        sh_->start(i_, true, std::move(op));
    }

    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        auto op = std::make_unique<Op>();
        std::size_t total = 0;
        for (const auto& b : bufs) {
            // Only pointers are kept while the write waits, so the bytes must stay valid until the
            // handler runs. Non-empty buffers beyond maxGather are left out, and the reported
            // count shows it.
            if (b.size() > 0 && op->nbufs < op->bufs.size()) {
                op->bufs[op->nbufs++] = b;
                total += b.size();
            }
        }
        if (total == 0) {
            net::post(sh_->ex, net::append(std::move(h), error_code{}, std::size_t{0}));
            return;
        }
        Conn::Handler(std::move(h)).swap(op->handler);
        sh_->start(i_, false, std::move(op));
    }

    void setReadDeadline(Deadline when) override {
        sh_->side[i_].readBy = when;
        sh_->side[i_].readTimer.cancel();
        // Applies the new deadline to a read already waiting: a past one ends it, a later one arms
        // the timer again, and none leaves it waiting without limit.
        sh_->tryRead(i_);
    }
    void setWriteDeadline(Deadline when) override {
        sh_->side[i_].writeBy = when;
        sh_->side[i_].writeTimer.cancel();
        sh_->tryWrite(i_);
    }
    void closeWrite() override { sh_->closeWrite(i_); }
    // Ends both directions: the peer reads end of data, its writes fail.
    void close() override { sh_->close(i_); }

    net::ip::tcp::endpoint localEndpoint() const override { return endpoint(i_); }
    net::ip::tcp::endpoint remoteEndpoint() const override { return endpoint(1 - i_); }

private:
    static net::ip::tcp::endpoint endpoint(int i) {
        // End 0 reports port 40000 and end 1 port 40001, so one end's remote endpoint equals the
        // other's local one; no socket is bound.
        return {net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(40000 + i)};
    }
    std::shared_ptr<Shared> sh_;
    int i_;
};

} // namespace

std::pair<ConnPtr, ConnPtr> makeMemoryPipe(net::any_io_executor ex, std::size_t capacity) {
    auto sh = std::make_shared<Shared>(std::move(ex), capacity);
    return {std::make_unique<PipeEnd>(sh, 0), std::make_unique<PipeEnd>(sh, 1)};
}

} // namespace kw
