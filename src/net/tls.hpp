#pragma once
// The TLS client: one context recipe and one handshake for every connection the agent opens
// (the edge link and the labs).
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/stream_conn.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kw {

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

// The record layer of a TLS connection once its handshake is done. Asio's TLS stream moves at
// most one record (16 KiB) per socket write and per socket read; this one encrypts all that a
// write hands over (up to `maxWrite`) and sends the records in one socket write, and reads up to
// 64 KiB of records at once. The handshake stays the stream's: the first read or write after it
// moves the connection's SSL onto a BIO of this layer's own, which hands the SSL the records
// straight from the socket's read buffer and takes its records straight into the buffer the
// next socket write sends (no copy in between, nothing zero-filled), beginning with whatever the
// peer sent behind its handshake. Errors are those of the stream: the peer's close_notify reads
// as end of data, a TCP end without it as ssl::error::stream_truncated, an OpenSSL failure as
// the ssl category's code.
class TlsRecordIo {
public:
    using Handler = Conn::Handler;
    static constexpr std::size_t maxWrite = 256 * 1024;

    TlsRecordIo() = default;
    ~TlsRecordIo();
    TlsRecordIo(const TlsRecordIo&) = delete;
    TlsRecordIo& operator=(const TlsRecordIo&) = delete;

    void read(TlsStream& s, net::mutable_buffer buf, Handler h);
    void write(TlsStream& s, const std::array<net::const_buffer, Conn::maxGather>& g, Handler h);

private:
    // Bytes with room to grow; what is not written yet is never touched.
    struct Bytes {
        std::unique_ptr<unsigned char[]> data;
        std::size_t cap = 0;
        std::size_t len = 0;
        void reserve(std::size_t n);
        void append(const void* p, std::size_t n);
    };
    friend struct RecordBio;

    error_code ready(TlsStream& s);
    void tryRead(TlsStream& s, net::mutable_buffer buf, Handler h, bool posted);
    void finish(TlsStream& s, Handler h, error_code ec, std::size_t n, bool posted);

    BIO* bio_ = nullptr; // both ways; owned by the SSL
    // Records from the peer: those in [inStart_, in_.len) are not yet taken by the SSL.
    Bytes in_;
    std::size_t inStart_ = 0;
    Bytes pending_; // records the SSL has written since the last socket write
    Bytes sending_; // records of the socket write under way
    bool peerEnded_ = false; // the TCP connection has ended
    error_code failed_;      // the end or failure met behind bytes already delivered
};

using TlsConn = StreamConn<TlsStream, TlsRecordIo>;

// A client context: TLS 1.2 or later, the peer verified against `roots` only when given (the
// context takes its own reference), else against the system's default roots (which honour
// SSL_CERT_FILE and SSL_CERT_DIR).
std::shared_ptr<net::ssl::context> tlsClientContext(X509_STORE* roots);

// What a client handshake checks and offers.
struct TlsPeer {
    // SNI and the name the certificate must carry; a wildcard stands for a whole left-most
    // label only. An IP literal is checked as an address and sent without SNI.
    std::string name;
    std::vector<std::string> alpn; // protocols offered, in order of preference
    std::chrono::steady_clock::duration limit;
    std::string timeoutText = "tls: handshake timeout"; // the error when `limit` passes
};

// Shakes hands as a client on `stream`, whose socket is connected. Gives the protocol the peer
// chose by ALPN ("" when none). Errors read "tls: invalid server name NAME", "tls: cannot check
// the address NAME", "tls: certificate verify failed: REASON", "tls: REASON" or `timeoutText`;
// OpenSSL's error queue is left empty on each of them. The caller owns the stream and closes it.
net::awaitable<Result<std::string>> tlsHandshake(TlsStream& stream, const TlsPeer& peer);

} // namespace kw
