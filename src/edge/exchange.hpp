#pragma once
// Single exchanges with the edge: one fresh TLS connection, one HTTP/1.1 request, the head of one
// answer. The connection and the bytes read with the head then belong to the caller.
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http1.hpp"
#include "net/tls.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kw::edge {

inline constexpr std::chrono::seconds dialTimeout{10};     // connect + TLS handshake
inline constexpr std::chrono::seconds exchangeTimeout{20}; // request + answer head
inline constexpr std::chrono::seconds keepAlivePeriod{30};
inline constexpr std::size_t readerSize = 4096;
inline constexpr const char* userAgent = "kw-agent/0.1.0";

struct EdgeRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // sent even when empty
    std::string body;                                          // Content-Length when not empty
};

// A finished exchange: the answer's status, the connection (its TLS context lives with it) and
// the reader through which the head was read. Bytes behind the head stay in `answer` for the
// caller.
struct Exchange {
    unsigned status = 0;
    ConnPtr conn;
    std::unique_ptr<AnswerReader> answer;

    // Reads at most `limit` bytes of the answer's body as HTTP/1.1 frames it; stops early at
    // the body's end or on an error.
    net::awaitable<std::string> readBody(std::size_t limit);
};

// Address to dial: `edgeIP` when set, else `edge`; port 443 added when none is given.
std::string dialAddress(const std::string& edge, const std::string& edgeIP);

// True when `edge` can stand in a request URL's host (no blanks, controls or URL delimiters).
bool validEdgeName(std::string_view edge);

} // namespace kw::edge
