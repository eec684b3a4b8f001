// Fuzz target: the two allow-list parsers. The input is a mode byte, then fields separated by
// NUL (a byte no environment variable holds): the list, the default address, a host to route.
// Mode bit 0 picks KW_ALLOW_TCP over KW_ALLOW.
//
// Checked: a parsed table printed back as a list parses to the same table, and an agent built
// from either routes every name (and the host) the same way; an error is the one the first bad
// entry gives on its own, and its text is the message for that entry's failing test.
#include "agent/agent.hpp"
#include "base/hostport.hpp"
#include "base/text.hpp"
#include "config/allowlist.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kw;
using config::Table;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The list's entries: pieces between commas, trimmed, empty ones skipped.
std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = list.find(',');
        if (const auto e = trimSpace(list.substr(0, comma)); !e.empty())
            out.push_back(e);
        if (comma == std::string_view::npos)
            return out;
        list.remove_prefix(comma + 1);
    }
}

// The error text of a KW_ALLOW entry on its own, by the tests in their order; empty when the
// entry is good.
std::string allowError(std::string_view entry, std::string_view upstream) {
    const auto eq = entry.find('=');
    const std::string name = toLower(trimSpace(entry.substr(0, eq)));
    if (name.starts_with("*.") && std::count(name.begin(), name.end(), '.') < 2)
        return name + " is too broad; use *.domain.tld or deeper";
    const std::string_view address =
        eq == std::string_view::npos ? upstream : trimSpace(entry.substr(eq + 1));
    if (address.empty())
        return name + " has no address; write " + name + "=ADDR:PORT or set KW_UPSTREAM";
    if (!splitHostPort(address))
        return name + ": address " + quote(address) + " needs host:port";
    return {};
}

std::string tcpError(std::string_view entry) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos)
        return "KW_ALLOW_TCP entry " + quote(entry) + " needs name:port=address:port";
    const std::string target = toLower(trimSpace(entry.substr(0, eq)));
    if (!config::validTarget(target))
        return "KW_ALLOW_TCP: " + quote(target) + " is not name:port";
    const std::string_view address = trimSpace(entry.substr(eq + 1));
    const auto hp = splitHostPort(address);
    if (!hp || hp->host.empty() || !config::validPort(hp->port))
        return "KW_ALLOW_TCP: " + target + ": address " + quote(address) + " needs host:port";
    return {};
}

// The table as a list: "name=address" entries, or the bare name for the default address (which
// is used unchanged, not trimmed, so only a bare name gives it back; the empty name needs "=").
std::string print(const Table& t, std::string_view upstream) {
    std::string out;
    for (const auto& [name, address] : t) {
        if (!out.empty())
            out += ',';
        out += name;
        if (address != upstream || name.empty()) {
            out += '=';
            out += address;
        }
    }
    return out;
}

void checkError(const Error& e, std::string_view list, std::string_view upstream, bool tcp) {
    for (const auto entry : entries(list)) {
        const std::string want = tcp ? tcpError(entry) : allowError(entry, upstream);
        if (!want.empty()) {
            check(e.text() == want);
            return;
        }
    }
    check(!tcp && e.text() == "KW_ALLOW lists no hostnames");
}

bool sameRoute(const agent::Route& a, const agent::Route& b) {
    return a.routed == b.routed && a.address == b.address;
}

void checkRouting(const Table& t, const Table& again, std::string_view host) {
    Logger log([](std::string_view) {});
    const auto a = agent::Agent::NewAgent(t, log);
    const auto b = agent::Agent::NewAgent(again, log);
    check(a->allowedTable() == t); // names are lower case already
    std::vector<std::string> probes{agent::hostOnly(host)};
    for (const auto& [name, address] : t) {
        probes.push_back(name);
        probes.push_back("x" + name.substr(name.starts_with("*") ? 1 : 0));
        if (!name.starts_with("*.")) {
            const auto r = a->route(name);
            check(r.routed && r.address == address);
        }
    }
    for (const auto& p : probes)
        check(sameRoute(a->route(p), b->route(p)));
}

void checkTCP(const Table& t) {
    for (const auto& [target, address] : t) {
        check(config::validTarget(target));
        const auto hp = splitHostPort(address);
        check(hp && !hp->host.empty() && config::validPort(hp->port));
        check(trimSpace(address) == address);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool tcp = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view field[3];
    for (auto& f : field) {
        const auto nul = rest.find('\0');
        f = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    const auto [list, upstream, host] = field;

    const auto parsed = tcp ? config::parseAllowTCP(list) : config::parseAllow(list, upstream);
    if (!parsed) {
        checkError(parsed.error(), list, upstream, tcp);
        return 0;
    }
    const std::string printed = print(*parsed, tcp ? std::string_view{} : upstream);
    const auto again = tcp ? config::parseAllowTCP(printed) : config::parseAllow(printed, upstream);
    check(again && *again == *parsed);
    if (tcp)
        checkTCP(*parsed);
    else
        checkRouting(*parsed, *again, host);
    return 0;
}
