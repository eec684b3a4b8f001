#pragma once
// The edge's memory of agents: one-time join tokens, registered public keys (kept in
// agents.json in the state directory) and the checks of a signed tunnel request.
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kw::trialedge {

struct AgentRecord {
    std::int64_t id = 0;
    std::string pubkey; // key text, 43 characters
};

// What the edge answers to a join request.
struct JoinAnswer {
    unsigned status = 0;
    std::string body;    // JSON: {"id":N} or {"error":"..."}
    std::int64_t id = 0; // the agent's id when accepted
    std::string reason;  // the refusal text (the "error" value)
};

// agents.json: {"agents":[{"id":1,"pubkey":"..."}],"used":["token",...]}, written whole with
// mode 0600 after every change.
class Registry {
public:
    Registry(std::string path, std::vector<std::string> tokens);

    // Reads the file; a missing file is an empty registry.
    Status load();

    // The join request body {"token":"...","pubkey":"..."}. A known, unused token registers the
    // key (a key registered before keeps its id) and is then used up; a used token is
    // "token expired", any other "unknown token".
    JoinAnswer join(std::string_view body);

    // The id of the agent with this key text.
    std::optional<std::int64_t> find(std::string_view pubkey) const;

    const std::vector<AgentRecord>& agents() const { return agents_; }
    bool used(const std::string& token) const { return used_.count(token) > 0; }

private:
    Status save() const;

    std::string path_;
    std::set<std::string> tokens_;
    std::set<std::string> used_;
    std::vector<AgentRecord> agents_;
};

// The signed headers of a tunnel request, as received.
struct TunnelRequest {
    std::string host;       // Host header (a port is dropped before signing)
    std::string connection; // Connection
    std::string upgrade;    // Upgrade
    std::string key;        // X-Kw-Key
    std::string time;       // X-Kw-Time
    std::string nonce;      // X-Kw-Nonce
    std::string sig;        // X-Kw-Sig
};

struct TunnelVerdict {
    bool accepted = false;
    unsigned status = 0; // of the refusal
    std::string reason;  // refusal text
    std::int64_t agent = 0;
};

// Checks tunnel requests: an upgrade to keldarwick-tunnel/1, a registered key, a timestamp
// within `window` of the edge's clock, a signature over the signed text for the Host name and
// a nonce not seen before. Nonces are remembered while their timestamps are within the window.
class TunnelGate {
public:
    explicit TunnelGate(const Registry& registry,
                        std::chrono::seconds window = std::chrono::minutes(5));

    TunnelVerdict check(const TunnelRequest& r, std::chrono::system_clock::time_point now);

    std::size_t remembered() const { return nonces_.size(); }

private:
    const Registry& registry_;
    std::chrono::seconds window_;
    std::map<std::string, std::int64_t> nonces_; // nonce -> its timestamp
};

// The host name of a Host value: port dropped, brackets removed, lower-cased.
std::string hostName(std::string_view host);

} // namespace kw::trialedge
