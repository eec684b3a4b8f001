#pragma once
// The TCP front: each connection accepted on a local address becomes a CONNECT for a fixed
// target on a new stream of the agent's session, then a byte splice with half-close.
#include "trial-edge/link.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace kw::trialedge {

// Forwards one accepted connection: opens a stream, writes "CONNECT <target> HTTP/1.1" with
// Host <target>, reads the answer head and, on 200, splices the two until both directions have
// ended. Any other answer closes the connection without a byte written to it.
net::awaitable<void> forwardTcp(net::ip::tcp::socket sock, std::string target, AgentLink link);

// Accepts on `acceptor` until it is closed, forwarding each connection to `target`.
net::awaitable<void>
serveTcpFront(std::shared_ptr<net::ip::tcp::acceptor> acceptor, std::string target, AgentLink link);

} // namespace kw::trialedge
