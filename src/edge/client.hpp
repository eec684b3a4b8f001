#pragma once
// Client: the agent's link to the edge. It holds what the agent needs to prove who it is, to
// join the service once and to keep one tunnel open. Only the thread that runs Run touches it.
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/net.hpp"
#include "edge/exchange.hpp"

#include <openssl/x509_vfy.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kw::agent {
class Agent;
}

namespace kw::edge {

// The agent's version text, sent to the edge with every tunnel request.
inline constexpr const char* version = "0.1.0";

// A pool of trusted roots read from KW_CA_FILE (see loadRootPool).
using RootPool = std::shared_ptr<X509_STORE>;

struct Client {
    std::string edge;                // edge host name, as configured
    std::string edgeIP;              // dial address instead of edge; may be empty
    std::string state;               // state directory
    std::string join;                // one-time join token; a secret, never logged
    std::vector<std::string> hosts;  // web names, ascending byte order
    agent::Agent* agent = nullptr;   // the request handler every tunnel serves
    Logger* log = nullptr;
    std::string version = edge::version;
    bool remote = true;              // false only when KW_REMOTE_HOSTS is exactly "off"
    std::vector<unsigned char> key;  // Ed25519: 32-byte seed then 32-byte public key
    RootPool rootCAs;                // only roots when set; system roots otherwise

    // Fills `key` from <state>/agent.key, creating the directory (0700) and the file (0600)
    // when the file does not exist. Never overwrites an existing key file.
    Status loadKey();
    // The public key text (URL-safe base64, no padding, 43 characters).
    std::string pub() const;

    // The reconnect loop: key, join, then tunnels one after another with back-off. Returns only
    // with a key or join error, or when `ctx` is cancelled.
    net::awaitable<Status> Run(Context& ctx);
    // Makes sure the agent is a member of the configured edge, joining with `join` if needed.
    net::awaitable<Status> ensureJoined(Context& ctx);
    // Opens one tunnel and serves it until it ends; always returns why it ended.
    net::awaitable<Error> serveOnce(Context& ctx);
    // A fresh TLS connection to the edge (10 s for connect and handshake together).
    net::awaitable<Result<std::unique_ptr<TlsStream>>> dial(Context& ctx,
                                                            std::shared_ptr<net::ssl::context>& tls);
    // One request on a fresh connection; the answer's head within 20 s of the dial.
    net::awaitable<Result<Exchange>> roundTrip(Context& ctx, const EdgeRequest& req);

    // Told once the agent is a member of the edge, before the first tunnel.
    std::function<void()> onJoined;
    // Told the tunnel's state in the words of the log: "connected to EDGE" and
    // "tunnel down: REASON; retrying in Ns".
    std::function<void(const std::string&)> onTunnelState;

    // Seams for tests of the run loop; production leaves them empty.
    struct Hooks {
        std::function<net::awaitable<Error>(Context&)> serve;
        std::function<net::awaitable<void>(std::chrono::seconds, Context&)> wait;
        std::function<std::chrono::steady_clock::time_point()> now;
    };
    Hooks hooks;
};

// The back-off after an attempt: back to 1 s after an attempt longer than 60 s.
std::chrono::seconds delayAfter(std::chrono::seconds delay, std::chrono::nanoseconds took);
// The delay that follows `delay`: twice as long, at most 30 s.
std::chrono::seconds nextDelay(std::chrono::seconds delay);

} // namespace kw::edge
