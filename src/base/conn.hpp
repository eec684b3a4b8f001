#pragma once
// Conn: the one connection abstraction of the program. A multiplexed stream, a TCP socket, a
// TLS connection to the edge: to the HTTP server, the CONNECT splice and the multiplexer each
// is a Conn. It is an Asio AsyncReadStream and AsyncWriteStream (so Beast can run on it), with
// read and write deadlines, half-close and close.
//
// Rules for implementations:
//  * at most one read and one write are outstanding at a time;
//  * handlers are never invoked inline from startRead/startWrite (they are posted);
//  * a handler's cancellation slot is honoured: cancelling completes it with operation_aborted;
//  * a deadline that passes while an operation waits completes it with deadlineReached();
//    a deadline only bounds waiting, and setting one re-measures a waiting operation;
//  * close() is idempotent and fails the write in progress (what else it ends differs; see
//    close() below).
#include "base/net.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace kw {

// "i/o deadline reached": a read or write waited past its deadline. It reports itself as a
// timeout (equivalent to std::errc::timed_out), never as a temporary condition.
error_code deadlineReached() noexcept;

class Conn {
public:
    using executor_type = net::any_io_executor;
    using Handler = net::any_completion_handler<void(error_code, std::size_t)>;
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;
    static constexpr std::size_t maxGather = 16;

    virtual ~Conn() = default;
    virtual executor_type get_executor() noexcept = 0;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        net::mutable_buffer first;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            if (net::mutable_buffer(*it).size() > 0) {
                first = *it;
                break;
            }
        }
        return net::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, net::mutable_buffer b) { startRead(b, Handler(std::move(handler))); },
            token, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        std::array<net::const_buffer, maxGather> gather;
        std::size_t n = 0;
        for (auto it = net::buffer_sequence_begin(buffers);
             it != net::buffer_sequence_end(buffers) && n < maxGather; ++it) {
            net::const_buffer b(*it);
            if (b.size() > 0)
                gather[n++] = b;
        }
        return net::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, std::array<net::const_buffer, maxGather> g, std::size_t count) {
                startWrite(std::span<const net::const_buffer>(g.data(), count),
                           Handler(std::move(handler)));
            },
            token, gather, n);
    }

    // Reads at least one byte into `buf` (or completes with an error or end of data).
    virtual void startRead(net::mutable_buffer buf, Handler handler) = 0;
    // Waits, as a read would, until a read would not wait: bytes, the end of data or a failure
    // are there to be taken. It takes nothing and completes with no bytes; it counts as the
    // read in progress (deadline, cancellation), and a failure that only the wait could see
    // (a socket's pending error) is its result. It lets a reader that is often idle hold no
    // buffer while it waits. By default it completes at once (the read may then still wait).
    virtual void startWaitReadable(Handler handler);
    // Writes some of the bytes. The span is only valid during the call; the buffers' memory
    // stays valid until completion, as the AsyncWriteStream contract says.
    virtual void startWrite(std::span<const net::const_buffer> bufs, Handler handler) = 0;

    // The same without waiting and without a handler, for a copy loop that moves what it can
    // at once before it falls back to the operations above. Neither reports the end of data or
    // a failure: they give 0, and the next startRead or startWrite reports it. Neither is used
    // while an operation of its direction is in progress. By default both give 0, and so does a
    // connection while that direction has a deadline.
    // The bytes that are there to be read, up to the buffer's size.
    virtual std::size_t readNow(net::mutable_buffer /*buf*/) { return 0; }
    // The bytes the connection takes at once.
    virtual std::size_t writeNow(net::const_buffer /*buf*/) { return 0; }

    virtual void setReadDeadline(Deadline when) = 0;
    virtual void setWriteDeadline(Deadline when) = 0;
    void setDeadline(Deadline when) {
        setReadDeadline(when);
        setWriteDeadline(when);
    }

    // Ends the sending direction only: the peer reads end of data and may still send.
    virtual void closeWrite() = 0;
    // This side is done writing: a write in progress and every later one fail. Idempotent.
    // The rest is each implementation's:
    //  * a socket or TLS connection (StreamConn) is shut down both ways and closed (reset when
    //    a write was cut short); a read in progress fails too;
    //  * a multiplexed stream (MuxStream) sends its FIN, exactly as closeWrite(): reads go on
    //    until the peer's FIN, its RST or the end of the close wait, and it never resets;
    //  * an in-memory pipe end (makeMemoryPipe) ends both directions: a read in progress fails,
    //    the peer reads end of data and its writes fail;
    //  * a PrefixConn closes the connection it wraps.
    virtual void close() = 0;

    // The caller's next write is the last one and carries all the remaining bytes (so it is one
    // async_write_some, not async_write, which hands them over in pieces of at most 64 KiB): a
    // connection that can end its sending direction together with it does so once it has gone
    // out whole (a multiplexed stream sets FIN on the frame that carries its last bytes, so the
    // end costs no frame of its own). Others do
    // nothing here; either way the caller still calls closeWrite() or close() afterwards, which
    // then changes nothing if the direction has ended already.
    virtual void endWithNextWrite() {}

    // Completes when the connection is gone as a whole, so that nothing more passes either way
    // (the peer reset it, both sides closed it, or the link that carries it ended), and says
    // why. The peer's half-close alone does not count. Meant to be raced with `||` against work
    // that must stop then, also work that does not read the connection; cancelling it is the
    // normal way to end it. Connections that learn of their end only through their reads and
    // writes (plain sockets) never complete it by themselves: it then waits until cancelled.
    virtual net::awaitable<error_code> waitGone();
    // The same wait for code that keeps no coroutine: `handler` is called once, on this
    // connection's executor, with why the connection is gone, or with operation_aborted when its
    // cancellation slot is emitted (or the context ends). Connections that never learn of their
    // end by themselves complete it only then.
    using GoneHandler = net::any_completion_handler<void(error_code)>;
    virtual void startWaitGone(GoneHandler handler);
    // Whether the connection can learn of its end by itself, so that a wait for it may complete
    // other than by being cancelled. Code that watches many connections skips the others.
    virtual bool tellsItsEnd() const noexcept { return false; }

    virtual net::ip::tcp::endpoint localEndpoint() const = 0;
    virtual net::ip::tcp::endpoint remoteEndpoint() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// A source of incoming connections (a multiplexed session, a TCP acceptor).
class Listener {
public:
    virtual ~Listener() = default;
    // The next connection, or the error that ends the listener. A failure is final: callers
    // treat it as the end of serving and never retry.
    virtual net::awaitable<std::pair<error_code, ConnPtr>> accept() = 0;
    // Stops the listener; a waiting and every later accept fail. Idempotent.
    virtual void close() = 0;
};

// A Listener over a TCP acceptor (tests and tools); accepted sockets get TCP_NODELAY.
std::unique_ptr<Listener> makeTcpListener(net::ip::tcp::acceptor acceptor);

// A Conn over a plain TCP socket (TCP services, tests, benches).
ConnPtr makeTcpConn(net::ip::tcp::socket socket);

} // namespace kw
