#pragma once
// The upstream reverse proxy: forwards a request for a routed name to its lab over TLS and copies
// the lab's answer back to the edge, flushed after every write. The lab is addressed by the
// public name (URL, Host header, TLS server name); the TCP connection goes to the upstream
// address of the allow-list, looked up again by the dial hook for every new connection.
//
// On the way the proxy removes hop-by-hop headers, the edge's "X-Kw-Viewer" header and its
// "__Secure-kw_session" cookie, and passes the edge's X-Forwarded-* headers on unchanged.
#include "agent/agent.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "http/server.hpp"
#include "upstream/transport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace kw::agent {

// The edge's session cookie; it never reaches a lab.
inline constexpr std::string_view sessionCookie = "__Secure-kw_session";
// The text of every 502 answer of the proxy.
inline constexpr std::string_view labDidNotAnswer = "Keldarwick agent: the lab did not answer.";

// A Cookie value without the cookie `name`: the value split at ";", each piece trimmed of
// Unicode white space, empty pieces and pieces beginning with name + "=" (byte for byte) dropped,
// the rest joined with "; ". May be empty.
std::string stripCookie(std::string_view value, std::string_view name);

// The rewrite hook: points the outbound request at the public name over https (URL host
// name:443, Host name), puts back the incoming request's X-Forwarded-For, -Proto and -Host,
// and removes "X-Kw-Viewer" and the session cookie. `out` is the proxy's copy of `in`.
void rewriteUpstream(const http::Request& in, upstream::Request& out);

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

// The dial hook: routes the host name of `address` again and connects to the routed upstream
// address (10 s limit, TCP keep-alive every 30 s, no Nagle). A name that is not routed fails
// with "address <address>: host not in allow-list". Cancelling the caller aborts the dial.
net::awaitable<Result<net::ip::tcp::socket>>
dialUpstream(const Agent& agent, std::string network, std::string address);

// The error hook: logs "upstream <host>: <error>" and answers 502 with the plain-text error.
net::awaitable<void>
onUpstreamError(Logger& log, http::ResponseWriter& w, const http::Request& r, const Error& err);

class Proxy {
public:
    // The transport settings of the lab connections (the dial hook is set by the Proxy).
    static upstream::Config defaultConfig();

    // `agent` must outlive the proxy; its route and logger serve the hooks.
    Proxy(const Agent& agent, upstream::Config cfg);

    // Forwards one request for a routed name and writes the answer to `w`.
    net::awaitable<void> serve(http::ResponseWriter& w, http::Request& r);

    upstream::Transport& transport() { return transport_; }

private:
    const Agent& agent_;
    upstream::Transport transport_;
};

} // namespace kw::agent
