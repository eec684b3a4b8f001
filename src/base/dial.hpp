#pragma once
// Opening TCP connections with one time limit that covers name resolution and connecting.
#include "base/error.hpp"
#include "base/net.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

namespace kw {

struct DialOptions {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    // TCP keep-alive probes start after this idle time; zero leaves keep-alive off.
    std::chrono::seconds keepAlive{0};
};

// Connects to "host:port" (IPv4 or IPv6 as the name resolves; every address in turn). The socket
// has TCP_NODELAY set. Errors read "dial tcp ADDRESS: REASON" ("i/o timeout" when the limit
// passed), with the underlying code kept.
net::awaitable<Result<net::ip::tcp::socket>> dialTcp(std::string_view address, DialOptions opts);

} // namespace kw
