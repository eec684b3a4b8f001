#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 exchanges of the transport.
#include "upstream/transport.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kw::upstream {

// How one exchange is to be carried out.
struct ExchangeOptions {
    Duration responseHeaderTimeout = std::chrono::seconds(60);
    bool askGzip = false; // send "Accept-Encoding: gzip" and decode a gzip answer
    bool isHead = false;
    bool upgrade = false; // the request asks for a protocol upgrade (HTTP/1.1 only)
};

// What became of one attempt.
struct Outcome {
    Status status;          // an error means the receiver was not called
    bool answered = false;  // the receiver was called
    bool retryable = false; // may go out again on a new connection (not sent, or safe to repeat)
    bool reusable = false;  // HTTP/1.1: the connection may go back to the pool
};

// The error of an attempt that got no answer.
inline Outcome failed(Error e, bool retryable = false) {
    Outcome o;
    o.status = std::move(e);
    o.retryable = retryable;
    return o;
}

// The request-target: path, then "?" and the query when there is one.
std::string requestTarget(const Request& req);
// The Host value: req.host, else the URL's host.
std::string_view hostValue(const Request& req);
// Whether the answer is gzip that the transport asked for and must decode.
bool decodesGzip(const ExchangeOptions& opt, const Fields& headers);
// Whether a request without a body still announces "Content-Length: 0".
bool sendsZeroLength(std::string_view method);

inline constexpr std::string_view timeoutAwaitingHeaders = "timeout awaiting response headers";

} // namespace kw::upstream
