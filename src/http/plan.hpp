#pragma once
// The head decisions of one answer: how its body is framed, whether the connection stays for
// another request, and the fields its head carries. A pure function, no I/O.
#include "http/server.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kw::http {

enum class Framing { none, length, chunked, close };

// What is known of an answer when its final head goes out.
struct AnswerFacts {
    unsigned status = 200; // the final status (101 included)
    bool head = false;     // the request's method is HEAD
    unsigned version = 11; // the request's version, 10 or 11
    // Another request may follow as far as the request and the server's reading go: the
    // request asked for no close and nothing of its body is left unread.
    bool keepAlive = true;
    // The size of the whole body when it is known before the head goes out (the handler
    // returned first: nothing written, or for HEAD the bytes it wrote and had dropped).
    std::optional<std::uint64_t> bodySize;
};

struct AnswerPlan {
    Framing framing = Framing::none;
    std::uint64_t length = 0; // the declared body size when framing is length
    bool keepOpen = false;    // the connection may carry another request after this answer
    Fields fields;            // the head's fields: the handler's, with framing and Connection set
    std::optional<std::string> badLength; // a Content-Length value dropped as not a number
};

// Plans the answer from the handler's header fields: Transfer-Encoding is the server's own;
// without a Content-Length the body is chunked (HTTP/1.1) or close-delimited (HTTP/1.0), or
// framed by its known size; a close is announced to HTTP/1.1 clients and keep-alive echoed to
// HTTP/1.0 ones; a 101 answer leaves Connection alone and ends the HTTP exchange.
AnswerPlan planAnswer(const AnswerFacts& facts, Fields fields);

bool bodyAllowedForStatus(unsigned status) noexcept;

} // namespace kw::http
