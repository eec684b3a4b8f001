#pragma once
// The reverse proxy's rules that need no I/O: the request a lab gets for a request of the edge,
// and which of the lab's answer head goes back. Pure functions over header fields and strings.
#include "base/error.hpp"
#include "http/server.hpp"
#include "upstream/transport.hpp"

#include <string>
#include <string_view>

namespace kw::agent {

// The edge's session cookie; it never reaches a lab.
inline constexpr std::string_view sessionCookie = "__Secure-kw_session";

// The request the lab gets for `in`: method, path, query, fields (without Host) and `body` (when
// `in` has one) copied; hop-by-hop fields removed, then "Te: trailers" and the upgrade asked for
// put back; Forwarded and X-Forwarded-* removed; the query cleaned; rewriteUpstream. Nothing of
// the agent's own is added (no User-Agent). An upgrade to a protocol name that is not printable
// ASCII fails with the error for the log.
Result<upstream::Request> outboundRequest(const http::Request& in, upstream::BodySource* body);

// The rewrite: points the outbound request at the public name over https (URL host
// name:443, Host name), puts back the incoming request's X-Forwarded-For, -Proto and -Host,
// and removes "X-Kw-Viewer" and the session cookie. `out` is the proxy's copy of `in`.
void rewriteUpstream(const http::Request& in, upstream::Request& out);

// A Cookie value without the cookie `name`: the value split at ";", each piece trimmed of
// Unicode white space, empty pieces and pieces beginning with name + "=" (byte for byte) dropped,
// the rest joined with "; ". May be empty.
std::string stripCookie(std::string_view value, std::string_view name);

// The query string as the proxy forwards it: unchanged unless it holds a ";" or a malformed
// percent escape; then it is parsed (pairs split at "&", key and value at the first "="),
// unparsable pairs are dropped and the rest is written again sorted by key.
std::string cleanQuery(std::string_view rawQuery);

// Removes the hop-by-hop headers: every name listed in Connection, then Connection,
// Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
// Transfer-Encoding and Upgrade.
void removeHopByHop(http::Fields& h);

// The protocol an upgrade request asks for: the Upgrade value when Connection names "upgrade",
// else empty.
std::string upgradeType(const http::Fields& h);

// Adds the lab's answer fields `lab` to the edge's answer `edge`: hop-by-hop fields left out,
// the trailer names the lab announced kept as one Trailer field.
void copyAnswerHead(http::Fields lab, http::Fields& edge);

// Whether a 101 answer with the fields `answer` may take the place of an answer to a request
// that asked to upgrade to `requested` (empty: no upgrade asked for). The error is the text for
// the log.
Status checkSwitch(std::string_view requested, const http::Fields& answer);

} // namespace kw::agent
