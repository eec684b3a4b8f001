// kw-agent start-up: reads the environment once, validates both allow-lists, builds the request
// handler and the edge client, logs what it publishes and hands over to the run loop. Every
// problem found here is one log line and exit status 1.
#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "config/allowlist.hpp"
#include "edge/client.hpp"
#include "edge/tls.hpp"
#include "service/memory.hpp"
#include "service/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The service's public edge; KW_EDGE overrides it.
constexpr const char* defaultEdge = "edge.keldarwick.net";

// A variable's value; the empty text counts as unset.
std::string var(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string env(const char* name, const std::string& fallback) {
    std::string v = var(name);
    return v.empty() ? fallback : v;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty())
            out += ' ';
        out += s;
    }
    return out;
}

[[noreturn]] void fatal(kw::Logger& log, const std::string& text) {
    log.print(text);
    std::_Exit(1);
}

} // namespace

int main() {
    kw::Logger log(2);

    const std::string allow = var("KW_ALLOW");
    const std::string allowTCP = var("KW_ALLOW_TCP");
    kw::config::Table web;
    if (!allow.empty() || allowTCP.empty()) {
        auto parsed = kw::config::parseAllow(allow, var("KW_UPSTREAM"));
        if (!parsed)
            fatal(log, parsed.error().text());
        web = std::move(*parsed);
    }
    auto tcp = kw::config::parseAllowTCP(allowTCP);
    if (!tcp)
        fatal(log, tcp.error().text());

    kw::edge::Client client;
    client.edge = env("KW_EDGE", defaultEdge);
    client.edgeIP = var("KW_EDGE_IP");
    client.state = env("KW_STATE", "/data");
    client.join = var("KW_JOIN");

    auto agent = kw::agent::Agent::NewAgent(web, log);
    agent->WithTCP(std::move(*tcp));
    client.remote = var("KW_REMOTE_HOSTS") != "off";

    for (const auto& [name, address] : web)
        client.hosts.push_back(name); // the table is ordered by bytes already
    client.agent = agent.get();
    client.log = &log;

    log.print(std::string("version ") + client.version + ", edge " + client.edge + ", forwarding " +
              joined(client.hosts));
    if (auto targets = agent->TCPTargets(); !targets.empty())
        log.print("TCP services: " + joined(targets));

    if (const std::string caFile = var("KW_CA_FILE"); !caFile.empty()) {
        auto pool = kw::edge::loadRootPool(caFile);
        if (!pool)
            fatal(log, pool.error().text());
        client.rootCAs = std::move(*pool);
    }

    boost::asio::io_context ioc(1);
    kw::Context ctx(ioc.get_executor()); // never cancelled

    // A service manager (NOTIFY_SOCKET) hears when the agent has joined, how its tunnel is doing,
    // and a watchdog ping from this loop; without one nothing is sent.
    auto notifier = kw::service::Notifier::fromEnvironment();
    client.onJoined = [&] {
        notifier.status("joined; connecting to " + client.edge);
        notifier.ready();
    };
    client.onTunnelState = [&](const std::string& state) { notifier.status(state); };
    boost::asio::co_spawn(ioc, kw::service::keepWatchdog(notifier, ctx), boost::asio::detached);
    boost::asio::co_spawn(ioc, kw::service::keepReturningFreedMemory(ctx), boost::asio::detached);
    std::optional<kw::Status> result;
    boost::asio::co_spawn(ioc, client.Run(ctx), [&](std::exception_ptr e, kw::Status st) {
        if (e)
            result = kw::Error("internal error");
        else
            result = std::move(st);
        ioc.stop();
    });
    ioc.run();
    if (result && !*result)
        fatal(log, result->error().text());
    return 1;
}
