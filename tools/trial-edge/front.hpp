#pragma once
// The fronts of the edge that face the agent and the viewers, as HTTP handlers.
//
// AgentFront serves the agents' TLS listener: the join request and the signed tunnel upgrade,
// after which the connection becomes the agent's multiplexed session (the edge in the client
// role).
//
// PublicFront serves viewers: each request goes to the agent over a stream of its session as
// HTTP/1.1 with X-Forwarded-For/-Proto/-Host added, and the answer comes back streamed. The
// requests of one viewer connection go in turn over one stream while the answers leave it fit
// for another (read whole, no close announced); an upgrade takes a stream of its own, and its
// 101 answer makes it a byte copy both ways. Paths under /__trial/ are the
// operator's: the console request, dropping the session, refusing tunnel requests.
#include "http/server.hpp"
#include "mux/config.hpp"
#include "trial-edge/link.hpp"
#include "trial-edge/registry.hpp"

namespace kw::trialedge {

// The session settings of the edge: the defaults, diagnostics discarded, 10 s for the agent to
// acknowledge a stream, and a 2 MiB receive window for each stream it opens.
MuxConfig edgeMuxConfig();

class AgentFront final : public http::Handler {
public:
    AgentFront(Registry& registry, TunnelGate& gate, AgentLink link, MuxConfig mux);
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

private:
    net::awaitable<void> join(http::ResponseWriter& w, http::Request& r);
    net::awaitable<void> tunnel(http::ResponseWriter& w, http::Request& r);

    Registry& registry_;
    TunnelGate& gate_;
    AgentLink link_;
    MuxConfig mux_;
};

class PublicFront final : public http::Handler {
public:
    explicit PublicFront(AgentLink link);
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

private:
    net::awaitable<void> console(http::ResponseWriter& w, http::Request& r);
    net::awaitable<void> relay(http::ResponseWriter& w, http::Request& r);

    AgentLink link_;
};

// The request head the edge writes on a stream for a viewer's request: hop-by-hop fields,
// Expect and any X-Forwarded-For/-Proto/-Host of the viewer dropped; X-Forwarded-For (the
// viewer's address), X-Forwarded-Proto "http" and X-Forwarded-Host (the viewer's Host) added;
// "Connection: Upgrade" with the viewer's Upgrade for an upgrade, no Connection field otherwise
// (the stream may carry another request); the body framed as the viewer framed it.
std::string forwardHead(const http::Request& r);

// Whether the viewer asks to switch protocols (Connection: upgrade and an Upgrade field).
bool wantsUpgrade(const http::Request& r);

} // namespace kw::trialedge
