#pragma once
// Opening TCP connections with one time limit that covers name resolution and connecting.
#include "base/error.hpp"
#include "base/net.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct DialOptions {
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    // TCP keep-alive probes start after this idle time; zero leaves keep-alive off.
    std::chrono::seconds keepAlive{0};
};

// Name resolution that never queues one lookup behind another. An IP literal with a numeric port
// is answered at once, without the resolver. A name is looked up with getaddrinfo on a thread of
// a small shared pool (at most maxConcurrentLookups at once; further lookups wait for a free
// thread), and the answer comes back to the caller's executor. getaddrinfo cannot be
// interrupted: cancel() or destroying the HostLookup ends the wait at once, and the answer that
// arrives later is dropped.
class HostLookup {
public:
    static constexpr int maxConcurrentLookups = 8;
    using Endpoints = std::vector<net::ip::tcp::endpoint>;

    explicit HostLookup(net::any_io_executor ex);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The addresses of host:port for a TCP connection, in the resolver's order. The error codes
    // are the resolver's (host_not_found, ...), operation_aborted after cancel(). An empty host
    // is the loopback address, as getaddrinfo has it. One resolve at a time per object.
    net::awaitable<std::pair<error_code, Endpoints>> resolve(std::string host, std::string port);
    // Ends a resolve in progress with operation_aborted. Call on the executor's thread.
    void cancel();

    struct Job;

private:
    net::any_io_executor ex_;
    std::shared_ptr<Job> job_; // the lookup of the resolve in progress, or of the last one
};

// Connects to "host:port" (IPv4 or IPv6 as the name resolves; every address in turn). The socket
// has TCP_NODELAY set. Errors read "dial tcp ADDRESS: REASON" ("i/o timeout" when the limit
// passed), with the underlying code kept.
net::awaitable<Result<net::ip::tcp::socket>> dialTcp(std::string_view address, DialOptions opts);

} // namespace kw
