#pragma once
// MuxStream: one stream of a MuxSession, seen by its holder as an ordinary Conn (Beast serves
// HTTP on it, the CONNECT splice copies to and from it).
//
//  * A read delivers received bytes; "connection reset" after the peer's RST (even with unread
//    bytes); end of stream (net::error::eof) after the peer's FIN or a forced close once every
//    byte has been read.
//  * A write sends all its bytes, split by the send window, or fails: "stream closed" after
//    this side's close or a forced close, "connection reset", "connection write timeout",
//    "session shutdown". The count with a failure is the bytes of the frames written before.
//  * A deadline only bounds waiting (for data, for window) and then fails the operation with
//    kw::deadlineReached(); setting one re-measures a waiting operation.
//  * closeWrite() and close() are both the stream's half-close: they send FIN once and never
//    reset. Reads go on after it until the peer's FIN, its RST or the end of the close wait.
//  * waitGone() completes once the stream is Reset or Closed (both FINs, the end of the close
//    wait, the end of the session), also while nobody reads or writes it; the peer's FIN alone
//    does not complete it. One wait at a time: a second fails at once with in_progress.
//  * The object stays usable after the stream has left the session's table, after the
//    session has ended and after the MuxSession is gone (the stream does not keep the session
//    alive); it then reports according to its last state.
// Called on the session's executor; close() (and the destructor, which closes) may run on any
// thread.
#include "base/conn.hpp"

#include <cstdint>
#include <memory>

namespace kw {

namespace mux::detail {
class StreamState;
}

enum class MuxStreamState {
    synSent,          // client role: SYN sent, no ACK yet
    synReceived,      // the peer's SYN arrived; no ACK sent yet
    open,             // data flows both ways
    halfClosedLocal,  // this side sent FIN
    halfClosedRemote, // the peer sent FIN
    closed,           // both sent FIN, or closed by force (end of close wait, end of session)
    reset,            // the peer sent RST
};

const char* name(MuxStreamState s) noexcept; // "SynSent", "Open", ...

// Not final: Asio's executor traits derive from the stream type.
class MuxStream : public Conn {
public:
    explicit MuxStream(std::shared_ptr<mux::detail::StreamState> state);
    ~MuxStream() override;
    MuxStream(const MuxStream&) = delete;
    MuxStream& operator=(const MuxStream&) = delete;

    executor_type get_executor() noexcept override;
    void startRead(net::mutable_buffer buf, Handler handler) override;
    void startWaitReadable(Handler handler) override;
    void startWrite(std::span<const net::const_buffer> bufs, Handler handler) override;
    // What the inbox holds, as long as that leaves the credit due under half the window (the
    // read that takes more sends the window update and waits for it to be written).
    std::size_t readNow(net::mutable_buffer buf) override;
    void setReadDeadline(Deadline when) override;
    void setWriteDeadline(Deadline when) override;
    void closeWrite() override;
    // The FIN goes out on the data frame that carries the next write's last bytes.
    void endWithNextWrite() override;
    // The half-close: FIN once, as closeWrite(); see the rules above.
    void close() override;
    net::ip::tcp::endpoint localEndpoint() const override;
    net::ip::tcp::endpoint remoteEndpoint() const override;
    net::awaitable<error_code> waitGone() override;
    void startWaitGone(GoneHandler handler) override;
    bool tellsItsEnd() const noexcept override { return true; }

    std::uint32_t id() const noexcept;
    MuxStreamState state() const noexcept;
    // Client role, for a stream from MuxSession::openNow(): waits for the peer's ACK up to
    // openWait. Fails with "connection reset" when the peer refused the stream (an RST before
    // any ACK), with "open timeout" after openWait (and resets the stream), or with the
    // session's end error.
    net::awaitable<error_code> opened();

private:
    std::shared_ptr<mux::detail::StreamState> st_;
};

} // namespace kw
