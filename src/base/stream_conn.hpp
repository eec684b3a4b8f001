#pragma once
// StreamConn: the Conn implementation over Asio streams (TCP sockets, TLS streams).
#include "base/conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>

namespace kw {

// Whether a failed non-blocking socket call only says "not now" (nothing to take, no room, a
// signal), rather than reporting a failure of the socket.
inline bool wouldWait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A Conn over an Asio stream (a TCP socket, or TLS over one) whose reads and writes can each
// carry a deadline. A deadline is enforced by a timer that cancels the waiting operation; its
// result is then reported as deadlineReached(). The stream and timers live in a shared state that
// pending handlers keep alive, so the Conn may be destroyed while an operation is outstanding.
//
// Stream must support per-operation cancellation (as sockets and TLS streams over them do);
// `lowest(stream)` must give the TCP socket underneath.
//
// Io moves the bytes: DirectIo uses the stream's own reads and writes; another (the TLS record
// layer) may keep state of its own for the connection, and gets the stream with every call. Its
// operations must forward the handler's cancellation slot to what they wait on.
struct DirectIo {
    template <class Stream, class Handler>
    void read(Stream& s, net::mutable_buffer buf, Handler&& h) {
        s.async_read_some(buf, std::forward<Handler>(h));
    }
    template <class Stream, class Handler>
    void write(Stream& s, const std::array<net::const_buffer, Conn::maxGather>& g, Handler&& h) {
        s.async_write_some(g, std::forward<Handler>(h));
    }
};

template <class Stream, class Io = DirectIo> class StreamConn final : public Conn {
    static constexpr bool plainTcp =
        std::is_same_v<Stream, net::ip::tcp::socket> && std::is_same_v<Io, DirectIo>;

    // Over plain TCP the wait for bytes is a read into this small buffer: the reactor then
    // needs no change of what it watches, and the read after the wait takes what came from
    // here without a call into the kernel. Empty over TLS.
    struct EarlyBytes {
        static constexpr std::size_t size = 256;
        std::array<char, size> bytes;
        std::uint16_t from = 0;
        std::uint16_t have = 0;
        // The wait found the end of the data. The reads after it report the end themselves:
        // the reactor has reported the socket's end once and would not wake another read.
        bool ended = false;
    };
    struct NoEarlyBytes {};

    struct Direction {
        Deadline deadline;
        std::unique_ptr<net::steady_timer> timer; // made for the first deadline
        net::cancellation_signal cancel; // cancels the socket operation
        bool pending = false;
        bool expired = false;
    };
    struct State {
        explicit State(Stream s) : sock(std::move(s)) {}
        Stream sock;
        Io io;
        Direction read;
        Direction write;
        bool writeCut = false; // a write failed or was cancelled: the byte stream is broken
        // A failure that readNow or writeNow met: the next read or write reports it.
        error_code readFailed;
        error_code writeFailed;
        [[no_unique_address]] std::conditional_t<plainTcp, EarlyBytes, NoEarlyBytes> early;
    };
    using StatePtr = std::shared_ptr<State>;

public:
    explicit StreamConn(Stream s) : st_(std::make_shared<State>(std::move(s))) {}
    ~StreamConn() override { close(); }

    Stream& stream() { return st_->sock; }

    executor_type get_executor() noexcept override { return st_->sock.get_executor(); }

    void startRead(net::mutable_buffer buf, Handler h) override {
        if (st_->readFailed) {
            net::post(get_executor(), net::append(std::move(h), std::exchange(st_->readFailed, {}),
                                                  std::size_t{0}));
            return;
        }
        if constexpr (plainTcp) {
            // Bytes that the wait took go first, unless the deadline has passed, which a read
            // reports before it looks at the socket.
            State& s = *st_;
            const bool bytes = s.early.have > s.early.from;
            if ((bytes || s.early.ended) && !(s.read.deadline && *s.read.deadline <= Clock::now())) {
                const std::size_t n = bytes ? takeEarly(s, buf) : 0;
                const error_code ec = bytes ? error_code{} : error_code(net::error::eof);
                net::post(get_executor(), net::append(std::move(h), ec, n));
                return;
            }
        }
        start(st_, &State::read, std::move(h), [buf](State& s, auto handler) {
            s.io.read(s.sock, buf, std::move(handler));
        });
    }

    // Over plain TCP: a read into the connection's small buffer (EarlyBytes), which the next
    // read hands on. It first tries the socket at once, as every read does: the reactor reports
    // a socket only when new bytes arrive, so bytes that came while nothing waited would not
    // wake a wait. The end of the data completes the wait without a failure (the reads after it
    // report the end); any other failure is the socket's pending error, which the kernel
    // hands out once: the wait completes with it, since the read would not see it again.
    void startWaitReadable(Handler h) override {
        if constexpr (plainTcp) {
            State& s = *st_;
            if (s.early.have > s.early.from || s.early.ended || s.readFailed) {
                net::post(get_executor(), net::append(std::move(h), error_code{}, std::size_t{0}));
                return;
            }
            start(st_, &State::read, std::move(h), [](State& s, auto handler) {
                auto slot = net::get_associated_cancellation_slot(handler);
                s.sock.async_receive(
                    net::buffer(s.early.bytes),
                    net::bind_cancellation_slot(
                        slot, [&s, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                            // `s` lives as long as the handler: start's wrapper holds it.
                            s.early.from = 0;
                            s.early.have = static_cast<std::uint16_t>(n);
                            if (ec == net::error::eof) {
                                s.early.ended = true;
                                ec = {};
                            }
                            std::move(h)(ec, std::size_t{0});
                        }));
            });
        } else {
            Conn::startWaitReadable(std::move(h));
        }
    }

    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        if (st_->writeFailed) {
            net::post(get_executor(), net::append(std::move(h), std::exchange(st_->writeFailed, {}),
                                                  std::size_t{0}));
            return;
        }
        std::array<net::const_buffer, maxGather> g{};
        const std::size_t n = std::min(bufs.size(), g.size());
        std::copy_n(bufs.begin(), n, g.begin());
        // The array itself is the buffer sequence (entries past n are empty): the operation
        // keeps its own copy, whereas a span into this lambda would dangle once the write has
        // to wait for the socket.
        start(st_, &State::write, std::move(h), [g](State& s, auto handler) {
            s.io.write(s.sock, g, std::move(handler));
        });
    }

    // Over plain TCP: one non-blocking recv or send. A failure is kept for the next read or
    // write to report: the kernel hands a socket's pending error out only once.
    std::size_t readNow(net::mutable_buffer buf) override {
        if constexpr (plainTcp) {
            State& s = *st_;
            if (s.read.pending || s.read.deadline || s.readFailed || buf.size() == 0 ||
                !s.sock.is_open())
                return 0;
            if (s.early.have > s.early.from)
                return takeEarly(s, buf);
            if (s.early.ended)
                return 0; // the next read reports the end
            const ssize_t r = ::recv(s.sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (r > 0)
                return static_cast<std::size_t>(r);
            if (r < 0 && !wouldWait(errno))
                s.readFailed = error_code(errno, boost::system::system_category());
            return 0; // nothing yet, or the end of data, which the next read sees again
        } else {
            return Conn::readNow(buf);
        }
    }

    std::size_t writeNow(net::const_buffer buf) override {
        if constexpr (plainTcp) {
            State& s = *st_;
            if (s.write.pending || s.write.deadline || s.writeCut || s.writeFailed ||
                buf.size() == 0 || !s.sock.is_open())
                return 0;
            const ssize_t r =
                ::send(s.sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0)
                return static_cast<std::size_t>(r);
            if (r < 0 && !wouldWait(errno)) {
                s.writeFailed = error_code(errno, boost::system::system_category());
                s.writeCut = true;
            }
            return 0;
        } else {
            return Conn::writeNow(buf);
        }
    }

    void setReadDeadline(Deadline when) override { set(st_, &State::read, when); }
    void setWriteDeadline(Deadline when) override { set(st_, &State::write, when); }

    // Over TLS this ends the TCP sending side under the TLS layer; only plain TCP users
    // (CONNECT upstreams) half-close.
    void closeWrite() override {
        error_code ignored;
        lowest().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    }

    // After a write that was cut short (failed, cancelled, or still under way) the connection is
    // reset rather than ended in order: an orderly end behind a cut message would look like a
    // whole one, and a peer that does not read would keep the unsent bytes, and the socket,
    // for minutes.
    void close() override {
        error_code ignored;
        if (lowest().is_open()) {
            if (st_->writeCut || st_->write.pending)
                lowest().set_option(net::socket_base::linger(true, 0), ignored);
            else
                lowest().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
            lowest().close(ignored);
        }
        for (Direction* d : {&st_->read, &st_->write})
            if (d->timer)
                d->timer->cancel();
    }

    net::ip::tcp::endpoint localEndpoint() const override {
        error_code ec;
        return lowest().local_endpoint(ec);
    }
    net::ip::tcp::endpoint remoteEndpoint() const override {
        error_code ec;
        return lowest().remote_endpoint(ec);
    }

private:
    // Hands on bytes that a wait took. When the wait filled the small buffer more may be
    // waiting in the socket: one non-blocking read tries to fill the rest of `buf`.
    static std::size_t takeEarly(State& s, net::mutable_buffer buf) {
        const bool full = s.early.have == EarlyBytes::size;
        const std::size_t n = std::min<std::size_t>(buf.size(), s.early.have - s.early.from);
        std::memcpy(buf.data(), s.early.bytes.data() + s.early.from, n);
        s.early.from = static_cast<std::uint16_t>(s.early.from + n);
        if (s.early.from < s.early.have || !full || n == buf.size())
            return n;
        s.early.from = s.early.have = 0;
        const ssize_t r = ::recv(s.sock.native_handle(), static_cast<char*>(buf.data()) + n,
                                 buf.size() - n, MSG_DONTWAIT);
        if (r > 0)
            return n + static_cast<std::size_t>(r);
        if (r < 0 && !wouldWait(errno))
            s.readFailed = error_code(errno, boost::system::system_category());
        return n;
    }

    net::ip::tcp::socket& lowest() const {
        if constexpr (std::is_same_v<Stream, net::ip::tcp::socket>)
            return st_->sock;
        else
            return st_->sock.next_layer();
    }

    template <class Op>
    static void start(const StatePtr& st, Direction State::*dir, Handler h, Op op) {
        Direction& d = (*st).*dir;
        if (d.deadline && *d.deadline <= Clock::now()) {
            net::post(st->sock.get_executor(),
                      net::append(std::move(h), deadlineReached(), std::size_t{0}));
            return;
        }
        d.pending = true;
        d.expired = false;
        // The caller's own cancellation (for example from `||`) is forwarded to the socket.
        auto outer = net::get_associated_cancellation_slot(h);
        if (outer.is_connected()) {
            std::weak_ptr<State> weak = st;
            outer.assign([weak, dir](net::cancellation_type t) {
                if (auto s = weak.lock())
                    ((*s).*dir).cancel.emit(t);
            });
        }
        arm(st, dir);
        auto done = [st, dir, h = std::move(h)](error_code ec, std::size_t n) mutable {
            Direction& d = (*st).*dir;
            d.pending = false;
            if (ec && dir == &State::write)
                st->writeCut = true;
            if (d.timer)
                d.timer->cancel();
            auto slot = net::get_associated_cancellation_slot(h);
            if (slot.is_connected())
                slot.clear();
            if (ec == net::error::operation_aborted && d.expired)
                ec = deadlineReached();
            std::move(h)(ec, n);
        };
        op(*st, net::bind_cancellation_slot(d.cancel.slot(), std::move(done)));
    }

    static void arm(const StatePtr& st, Direction State::*dir) {
        Direction& d = (*st).*dir;
        if (d.timer)
            d.timer->cancel();
        if (!d.deadline || !d.pending)
            return;
        if (!d.timer)
            d.timer = std::make_unique<net::steady_timer>(st->sock.get_executor());
        d.timer->expires_at(*d.deadline);
        std::weak_ptr<State> weak = st;
        d.timer->async_wait([weak, dir](error_code ec) {
            auto s = weak.lock();
            if (ec || !s || !((*s).*dir).pending)
                return;
            ((*s).*dir).expired = true;
            ((*s).*dir).cancel.emit(net::cancellation_type::terminal);
        });
    }

    static void set(const StatePtr& st, Direction State::*dir, Deadline when) {
        ((*st).*dir).deadline = when;
        arm(st, dir);
    }

    StatePtr st_;
};

} // namespace kw
