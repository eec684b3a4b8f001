#pragma once
// Agent: the routing state behind every request the edge sends. It holds the web allow-list
// (fixed names and wildcard patterns, each with its upstream address), the set of names the
// console has turned on, the TCP allow-list, the reverse proxy and the logger.
//
// Threads: route and Active run on many stream threads at once while the control endpoint may
// replace the turned-on set on another. `mu` guards only `active`; everything else is written
// before the first tunnel and read without locking afterwards.
#include "base/logger.hpp"
#include "config/allowlist.hpp"
#include "http/server.hpp"

#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kw::agent {

// The host name of a Host value or host:port address: the port (and IPv6 brackets) removed when
// the value splits as host:port, otherwise the whole value; then lower-cased. No trimming.
std::string hostOnly(std::string_view value);

// The wildcard pattern that covers `name`: its first label replaced by "*". None when the name
// has fewer than three labels or begins with ".". A pattern gives itself.
std::optional<std::string> wildcardFor(std::string_view name);

// The body of the console's PUT /config: the "hosts" list, its key matched without regard to
// case, a null entry read as the empty name; absent or null is empty. std::nullopt when the body
// is not one JSON value of that shape.
std::optional<std::vector<std::string>> decodeConfig(std::string_view body);

class Proxy;

// Where a request for one host name goes. `address` may be set even when `routed` is false
// (a pattern covers the name but it is not turned on); callers act on `routed` alone.
struct Route {
    std::string address;
    bool routed = false;
};

// The reserved host name of the console's control endpoint.
inline constexpr std::string_view controlHost = "kw-agent.control";

class Agent final : public http::Handler {
public:
    // Builds the routing part from the web allow-list (keys lower-cased); `tcp` starts empty and
    // `remote` true. `log` must outlive the Agent.
    static std::unique_ptr<Agent> NewAgent(const config::Table& allowed, Logger& log);

    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Stores the TCP allow-list; called once at start-up, before any request.
    Agent& WithTCP(config::Table tcp);
    // Every TCP target, in ascending byte order (a:10 before a:9). A fresh list each call.
    std::vector<std::string> TCPTargets() const;

    // Decides for a host name (already reduced by hostOnly): fixed names are routed to their
    // address; a name a pattern covers gets the pattern's address, routed only while turned on.
    Route route(std::string_view host) const;
    // The fixed names plus the turned-on names, sorted by bytes; duplicates are kept.
    std::vector<std::string> Active() const;

    // Whether the console may turn names on. Set once by the run loop before the first tunnel.
    void setRemote(bool on);
    bool isRemote() const;

    // Replaces the set of turned-on names whole. Readers see either the old set or the new one.
    void replaceActive(std::set<std::string> names);

    const config::Table& allowedTable() const;
    const config::Table& tcpTable() const;
    Logger& logger() const;

    // The agent's one request handler: CONNECT to `connect`, the control host to `control`,
    // routed names to the reverse proxy, everything else refused with 421.
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
    // The console's PUT /config: replaces the turned-on names and answers with the served and
    // the ignored names.
    net::awaitable<void> control(http::ResponseWriter& w, http::Request& r);
    // A CONNECT for a permitted TCP service: dial, take the stream over, splice until both
    // directions have ended.
    net::awaitable<void> connect(http::ResponseWriter& w, http::Request& r);
    // Forwards a request for a routed name to its lab through the reverse proxy.
    net::awaitable<void> proxyServe(http::ResponseWriter& w, http::Request& r);

private:
    explicit Agent(Logger& log);

    config::Table allowed;       // lower-case name or pattern -> upstream host:port; fixed
    mutable std::shared_mutex mu; // guards `active` only
    // The turned-on names. A stored set is never changed; it is replaced whole under `mu`.
    std::shared_ptr<const std::set<std::string>> active;
    bool remote = true;
    config::Table tcp;            // target name:port -> address host:port
    std::shared_ptr<Proxy> proxy; // the upstream reverse proxy (proxy.hpp)
    Logger& log;
};

} // namespace kw::agent
