// The upstream reverse proxy. Until the transport lands every routed request is answered as a
// lab that did not answer.
#include "agent/agent.hpp"

namespace kw::agent {

net::awaitable<void> Agent::proxyServe(http::ResponseWriter& w, http::Request& r) {
    log.print("upstream " + hostOnly(r.host) + ": no transport to the lab in this build");
    co_await http::plainError(w, 502, "Keldarwick agent: the lab did not answer.");
}

} // namespace kw::agent
