#pragma once
// Request-target and head helpers of the HTTP server: pure functions, no I/O. Token lists and
// field lines are net/framing.hpp's.
#include "http/server.hpp"
#include "net/framing.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kw::http {

struct ParsedTarget {
    std::string path;      // percent-decoded
    std::string rawQuery;  // after the first '?', as received
    std::string authority; // authority-form (CONNECT) or the authority of an absolute-form target
    bool hasAuthority = false;
};

// Interprets a request-target for `method`. A CONNECT target that does not begin with '/' must
// be an authority: a host name or a bracketed IPv6 literal, optionally followed by ':' and a
// decimal port. Other targets are origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*".
// std::nullopt when the request must be refused with 400 (also for a malformed % escape in
// the path).
std::optional<ParsedTarget> parseTarget(std::string_view method, std::string_view target);

// The authority-form check used for CONNECT targets.
bool validAuthority(std::string_view authority) noexcept;

// Decodes %XX escapes; std::nullopt when an escape is malformed.
std::optional<std::string> unescape(std::string_view s);

// Whether a Host header value holds only characters that may appear in a host[:port].
bool validHostHeader(std::string_view host) noexcept;

// The reason phrase of a status ("" when unknown).
std::string_view statusText(unsigned status) noexcept;

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

// Appends "HTTP/1.x <status> <reason>\r\n", the fields (as appendFields writes them) and the
// empty line.
void appendHead(std::string& out, unsigned version, unsigned status, const Fields& fields);

} // namespace kw::http
