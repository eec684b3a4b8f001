#pragma once
// The server's ResponseWriter: heads planned by planAnswer, bodies framed as planned, every
// write sent at once. Internal to the server.
#include "http/conn.hpp"
#include "http/plan.hpp"

namespace kw::http {

class ServerResponse final : public ResponseWriter {
public:
    ServerResponse(Connection& c, const Request& req, bool keepAlive)
        : c_(c), version_(req.version), isHead_(req.method == "HEAD"), keepAlive_(keepAlive) {}

    Fields& header() override { return header_; }
    Fields& trailer() override { return trailer_; }
    void writeHeader(unsigned status) override;
    net::awaitable<error_code> write(net::const_buffer data) override;
    net::awaitable<error_code> flush() override;
    Result<Hijacked> hijack() override;

    // Whether the final head has been committed (then no 100 Continue may go out).
    bool started() const { return headSent_; }
    // The connection must close after this answer; announced if the head is still unsent.
    void requireClose() { closeAfter_ = true; }
    bool closeAfter() const { return closeAfter_; }
    // Completes the answer after the handler returned.
    net::awaitable<void> finish();

private:
    // Plans the final head and queues it; `ended` when the handler has returned.
    void prepareHead(bool ended);

    Connection& c_;
    unsigned version_;
    bool isHead_;
    bool keepAlive_;
    Fields header_;
    Fields trailer_;
    unsigned status_ = 200;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    bool closeAfter_ = false;
    Framing framing_ = Framing::none;
    std::uint64_t declared_ = 0; // Content-Length of the answer
    std::uint64_t written_ = 0;  // body bytes sent
    std::uint64_t eaten_ = 0;    // body bytes dropped for HEAD
    std::string pending_;        // heads prepared but not yet sent
};

} // namespace kw::http
