#pragma once
// HTTP/1.1 over one TLS connection to a lab: request head and body out (Content-Length or
// chunked, with trailers), the answer's head and body in (net/http1.hpp), 1xx answers skipped,
// 101 handed over as an upgraded connection (only to a request that asked for an upgrade and
// was sent whole). The request body is sent while the answer is read, so a lab may answer
// before it has read the whole body.
#include "net/http1.hpp"
#include "net/tls.hpp"
#include "upstream/exchange.hpp"

#include <memory>
#include <string>

namespace kw::upstream {

class H1Conn {
public:
    H1Conn(std::unique_ptr<TlsConn> conn, std::string key)
        : conn(std::move(conn)), key(std::move(key)), reader(*this->conn) {}
    ~H1Conn() { close(); }
    H1Conn(const H1Conn&) = delete;
    H1Conn& operator=(const H1Conn&) = delete;

    void close() {
        if (conn)
            conn->close();
    }
    // False when the lab has closed the connection or sent something unasked while it was idle
    // (checked without waiting).
    bool alive() const;

    std::unique_ptr<TlsConn> conn; // empty once taken over by an upgrade
    std::string key;               // the pool's host:port
    AnswerReader reader;           // reads `conn` while it is here; nothing buffered when reusable
    bool reused = false;           // came out of the pool for this exchange
    // Pool bookkeeping: set while the connection waits in the pool.
    bool idle = false;
    // Handed to a request that has not taken it yet: counted busy meanwhile.
    bool handed = false;
    std::uint64_t idleGen = 0;
    std::shared_ptr<net::steady_timer> idleTimer;
};

// One request and its answer on `c`.
net::awaitable<Outcome>
h1RoundTrip(H1Conn& c, Request& req, Receiver& rcv, const ExchangeOptions& opt);

// The request head as it goes out (exposed for tests).
std::string h1RequestHead(const Request& req, const ExchangeOptions& opt);

} // namespace kw::upstream
