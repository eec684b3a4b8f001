#pragma once
// HTTP/2 to a lab over one TLS connection, through nghttp2 (this is the only file that knows it).
//
// The nghttp2 session is fed by one reader coroutine (socket -> nghttp2_session_mem_recv) and
// drained by one writer coroutine (nghttp2_session_mem_send -> socket); callbacks only record
// what happened in the stream records and wake the coroutines that wait for it. Request bodies
// go through a bounded buffer per stream: the data callback returns NGHTTP2_ERR_DEFERRED when it
// is empty and the body pump resumes the stream when more has been read. Answer bodies are
// buffered up to the stream's receive window: the stream's window is given back only as its
// receiver reads, so a slow viewer holds back its own stream instead of growing memory, while
// the connection's window is given back as data arrives, so it never holds back the others.
// Requests go on a connection only once the lab's SETTINGS have come and while its limit of
// concurrent streams is not reached; the pool opens another connection otherwise.
#include "base/gate.hpp"
#include "net/tls.hpp"
#include "upstream/exchange.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace kw::upstream {

class H2Conn : public std::enable_shared_from_this<H2Conn> {
public:
    struct Settings {
        std::uint32_t streamWindow = 1u << 20;      // what one answer may buffer unread
        std::uint32_t connectionWindow = 16u << 20; // what may be in flight on the connection
        Duration idleTimeout = std::chrono::seconds(90);
    };

    // Starts the session over a connection whose handshake chose "h2" (sends the preface and
    // SETTINGS, spawns the reader, writer and idle watch). The session keeps itself alive until
    // the connection ends; callers hold it only while they use it.
    static Result<std::shared_ptr<H2Conn>>
    start(std::unique_ptr<TlsConn> conn, std::string key, Settings settings);
    ~H2Conn();
    H2Conn(const H2Conn&) = delete;
    H2Conn& operator=(const H2Conn&) = delete;

    // Waits until the lab's first SETTINGS have arrived (so its stream limit is known), at most
    // `limit`; the connection is closed when they do not come in time. One waiter.
    net::awaitable<Status> ready(Duration limit);

    // Whether a new request may be sent now: the connection lives, the lab's SETTINGS came, no
    // GOAWAY came and the lab's limit of concurrent streams is not reached.
    bool canTakeRequest() const;
    bool alive() const { return !dead_; }
    // Whether streams are open on it.
    bool busy() const { return !streams_.empty(); }
    // Memory held by answer bytes that arrived and were not read yet, in bytes.
    std::size_t buffered() const;
    net::any_io_executor executor() const;
    const std::string& key() const { return key_; }

    net::awaitable<Outcome> roundTrip(Request& req, Receiver& rcv, const ExchangeOptions& opt);

    // Ends the connection; streams in progress fail.
    void close();

    struct Stream;
    struct Callbacks;

private:
    H2Conn(std::unique_ptr<TlsConn> conn, std::string key, Settings settings);

    static net::awaitable<void> run(std::shared_ptr<H2Conn> self);
    net::awaitable<void> readLoop();
    net::awaitable<void> writeLoop();
    net::awaitable<void> idleLoop();
    net::awaitable<void> pump(std::shared_ptr<Stream> st, Request& req);
    net::awaitable<void> receive(std::shared_ptr<Stream> st,
                                 Request& req,
                                 Receiver& rcv,
                                 const ExchangeOptions& opt,
                                 Outcome& out);
    void fail(std::string text);
    void wakeWriter();
    void finishStream(Stream& st);
    // Tells nghttp2 that `n` bytes of the stream were read, so its window may open again.
    void consumed(std::int32_t id, std::size_t n);

    std::unique_ptr<TlsConn> conn_;
    std::string key_;
    Settings settings_;
    nghttp2_session* session_ = nullptr;
    std::size_t arrived_ = 0;  // DATA bytes of the input being processed
    std::size_t recvHeld_ = 0; // memory of the streams' receive buffers (outlives streams_)
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    Gate writeGate_;
    Gate idleGate_;
    Gate readyGate_; // the lab's SETTINGS came, or the connection ended
    std::chrono::steady_clock::time_point idleSince_;
    bool dead_ = false;
    bool goaway_ = false;
    bool settingsSeen_ = false;
    std::string deadText_;
};

} // namespace kw::upstream
