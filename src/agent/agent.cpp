/*
 * Maps a requested host name to the address it is proxied to and tells whether that name is
 * switched on. Names listed exactly in the allowed table are on; names covered by a "*." entry are
 * on while the active set holds them. Here the allowed table is filled once, in NewAgent, while
 * the active set is replaced whole under mu.
 */
#include "agent/agent.hpp"

#include "agent/proxy.hpp"

#include "base/hostport.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <mutex>

namespace kw::agent {

namespace {

bool isPattern(std::string_view name) { return name.starts_with("*."); }

} // namespace

std::string hostOnly(std::string_view value) {
    if (const auto hp = splitHostPort(value))
        return toLower(hp->host);
    return toLower(value);
}

// Swaps the first label for "*": "a.example.com" gives "*.example.com", but "a.com" gives nothing,
// since ".com" has no second dot.
std::optional<std::string> wildcardFor(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const auto domain = name.substr(dot); // ".example.com"
    if (domain.find('.', 1) == std::string_view::npos)
        return std::nullopt;
    std::string pattern;
    pattern.reserve(domain.size() + 1);
    pattern.push_back('*');
    pattern.append(domain);
    return pattern;
}

// Starts with an empty set, not a null pointer, because route and Active dereference it unchecked.
Agent::Agent(Logger& log)
    : active(std::make_shared<const std::set<std::string>>()), log(log) {}

std::unique_ptr<Agent> Agent::NewAgent(const config::Table& allowed, Logger& log) {
    std::unique_ptr<Agent> a(new Agent(log));
    for (const auto& [name, address] : allowed)
        a->allowed[toLower(name)] = address;
    // The proxy's reference to the agent outlives this call because the agent is on the heap.
    a->proxy = std::make_shared<Proxy>(*a, Proxy::defaultConfig(), logTo(log));
    return a;
}

Agent& Agent::WithTCP(config::Table table) {
    tcp = std::move(table);
    return *this;
}

std::vector<std::string> Agent::TCPTargets() const {
    // The table's keys are already in ascending byte order.
    std::vector<std::string> targets;
    targets.reserve(tcp.size());
    for (const auto& entry : tcp)
        targets.push_back(entry.first);
    return targets;
}

// Case is not folded here and the table's keys are lower case, so pass the host as hostOnly
// returns it.
Route Agent::route(std::string_view host) const {
    const std::string name(host);
    // Keeps a literal "*.example.com" from matching its own entry as an exact name and so skipping
    // the active set.
    if (!isPattern(name)) {
        if (const auto it = allowed.find(name); it != allowed.end())
            return {it->second, true};
    }
    const auto pattern = wildcardFor(name);
    if (!pattern)
        return {};
    const auto it = allowed.find(*pattern);
    if (it == allowed.end())
        return {};
    bool on;
    {
        std::shared_lock lock(mu);
        on = active->contains(name);
    }
    // An inactive name still carries its address, unlike a host that no entry covers.
    return {it->second, on};
}

std::vector<std::string> Agent::Active() const {
    std::vector<std::string> names;
    for (const auto& entry : allowed) {
        if (!isPattern(entry.first))
            names.push_back(entry.first);
    }
    {
        std::shared_lock lock(mu);
        names.insert(names.end(), active->begin(), active->end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Agent::setRemote(bool on) { remote = on; }

bool Agent::isRemote() const { return remote; }

void Agent::replaceActive(std::set<std::string> names) {
    // Built before locking, so mu is held just for a pointer swap.
    std::shared_ptr<const std::set<std::string>> next =
        std::make_shared<const std::set<std::string>>(std::move(names));
    {
        std::unique_lock lock(mu);
        active.swap(next);
    }
    // `next` now holds the old set, released here outside the lock.
}

const config::Table& Agent::allowedTable() const { return allowed; }

const config::Table& Agent::tcpTable() const { return tcp; }

Logger& Agent::logger() const { return log; }

} // namespace kw::agent
