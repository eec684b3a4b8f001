#pragma once
// The upstream reverse proxy: forwards a request for a routed name to its lab over TLS and copies
// the lab's answer back to the edge, flushed after every write. The lab is addressed by the
// public name (URL, Host header, TLS server name); the TCP connection goes to the upstream
// address of the allow-list, looked up again by the dial hook for every new connection.
//
// What the lab gets is built by outboundRequest (outbound.hpp); this file is the I/O around it.
#include "agent/agent.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "http/server.hpp"
#include "upstream/transport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace kw::agent {

// The text of every 502 answer of the proxy.
inline constexpr std::string_view labDidNotAnswer = "Keldarwick agent: the lab did not answer.";

// The dial hook: routes the host name of `address` again and connects to the routed upstream
// address (10 s limit, TCP keep-alive every 30 s, no Nagle). A name that is not routed fails
// with "address <address>: host not in allow-list". Cancelling the caller aborts the dial.
net::awaitable<Result<net::ip::tcp::socket>>
dialUpstream(const Agent& agent, std::string network, std::string address);

// The error hook: logs "upstream <host>: <error>" and answers 502 with the plain-text error.
net::awaitable<void> onUpstreamError(const LogSink& log,
                                     http::ResponseWriter& w,
                                     const http::Request& r,
                                     const Error& err);

class Proxy {
public:
    // The transport settings of the lab connections (the dial hook is set by the Proxy).
    static upstream::Config defaultConfig();

    // `agent` must outlive the proxy; its route serves the dial hook. Failed exchanges are logged
    // to `log`.
    Proxy(const Agent& agent, upstream::Config cfg, LogSink log = logTo());

    // Forwards one request for a routed name and writes the answer to `w`.
    net::awaitable<void> serve(http::ResponseWriter& w, http::Request& r);

    upstream::Transport& transport() { return transport_; }

private:
    LogSink log_;
    upstream::Transport transport_;
};

} // namespace kw::agent
