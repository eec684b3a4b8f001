#pragma once
// TrialEdge: the whole local edge on one executor. The TLS listener for agents (join and
// tunnel), the plain-HTTP public front for viewers, the TCP fronts, the state directory with
// its CA, certificate and agents.json, and the event lines.
#include "base/error.hpp"
#include "mux/config.hpp"
#include "trial-edge/certs.hpp"
#include "trial-edge/link.hpp"
#include "trial-edge/options.hpp"
#include "trial-edge/registry.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kw::trialedge {

struct Settings {
    std::string listen = "127.0.0.1:0";     // agents (TLS)
    std::string publicAddr = "127.0.0.1:0"; // viewers (plain HTTP)
    std::vector<TcpForward> tcp;
    std::string state; // state directory
    std::string name = "edge.test";
    std::vector<std::string> tokens;
    std::chrono::seconds window = std::chrono::minutes(5); // allowed clock difference
    MuxConfig mux; // the session settings (edgeMuxConfig by default)
    Events events; // event lines; standard output when empty

    Settings();
    static Settings from(const Options& o);
};

// "host:port" with an IP address or "localhost" as host.
Result<net::ip::tcp::endpoint> parseEndpoint(const std::string& text);
std::string endpointText(const net::ip::tcp::endpoint& ep);

class TrialEdge {
public:
    // Creates the state directory's files if needed, binds every listener and starts serving.
    // Reports "ready agents=... public=... name=... ca=..." and one "forwarding tcp=... target=..."
    // per TCP front before it returns.
    static Result<std::unique_ptr<TrialEdge>> start(net::any_io_executor ex, Settings s);

    ~TrialEdge();
    TrialEdge(const TrialEdge&) = delete;
    TrialEdge& operator=(const TrialEdge&) = delete;

    net::ip::tcp::endpoint agentEndpoint() const;
    net::ip::tcp::endpoint publicEndpoint() const;
    std::vector<net::ip::tcp::endpoint> tcpEndpoints() const;
    const CertFiles& files() const;
    const Registry& registry() const;
    AgentLink& link();

    // Closes the listeners and the agent's session.
    void stop();

    struct Impl;

private:
    explicit TrialEdge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kw::trialedge
