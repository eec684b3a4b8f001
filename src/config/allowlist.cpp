/*
 * Turns the two comma-separated allow-list texts into tables from name to address. Both parsers
 * run forEachEntry with a lambda that checks one trimmed entry and writes it to a local table; the
 * first error ends the walk and the half-filled table is dropped. Names are lower-cased before
 * they are checked or stored, so lookups need lower-case keys.
 */
#include "config/allowlist.hpp"

#include "base/hostport.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>

namespace kw::config {

namespace {

// Calls fn(entry) for every comma-separated piece that is not empty once trimmed; stops at the
// first piece for which fn returns an error and gives that error.
template <class Fn> Status forEachEntry(std::string_view list, Fn&& fn) {
    for (;;) {
        const auto comma = list.find(',');
        const auto entry = trimSpace(list.substr(0, comma));
        // An empty piece is passed over without ending the walk, so an empty list or a trailing
        // comma is no error here.
        if (!entry.empty()) {
            if (Status s = fn(entry); !s)
                return s;
        }
        if (comma == std::string_view::npos)
            return {};
        list.remove_prefix(comma + 1);
    }
}

bool startsWithWildcard(std::string_view name) { return name.starts_with("*."); }

} // namespace

Result<Table> parseAllow(std::string_view list, std::string_view upstream) {
    Table table;
    Status s = forEachEntry(list, [&](std::string_view entry) -> Status {
        const auto eq = entry.find('=');
        const std::string name = toLower(trimSpace(entry.substr(0, eq)));
        // Counting dots limits how wide a wildcard can be: *.com has one and fails, *.example.com
        // has two and passes.
        if (name.size() >= 2 && startsWithWildcard(name) &&
            std::count(name.begin(), name.end(), '.') < 2)
            return Error(name + " is too broad; use *.domain.tld or deeper");
        // Only a missing "=" selects upstream; an entry written as "name=" has an empty address
        // and fails below even when upstream is set.
        const std::string_view address =
            eq == std::string_view::npos ? upstream : trimSpace(entry.substr(eq + 1));
        if (address.empty())
            return Error(name + " has no address; write " + name +
                         "=ADDR:PORT or set KW_UPSTREAM");
        if (!splitHostPort(address))
            return Error(name + ": address " + quote(address) + " needs host:port");
        table[name] = std::string(address);
        return {};
    });
    if (!s)
        return s.error();
    if (table.empty())
        return Error("KW_ALLOW lists no hostnames");
    return table;
}

Result<Table> parseAllowTCP(std::string_view list) {
    Table table;
    Status s = forEachEntry(list, [&](std::string_view entry) -> Status {
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos)
            return Error("KW_ALLOW_TCP entry " + quote(entry) + " needs name:port=address:port");
        // Lower-cased first because validTarget accepts only a-z: DB.Local:5432 is stored as
        // db.local:5432.
        std::string target = toLower(trimSpace(entry.substr(0, eq)));
        if (!validTarget(target))
            return Error("KW_ALLOW_TCP: " + quote(target) + " is not name:port");
        const std::string_view address = trimSpace(entry.substr(eq + 1));
        const auto hp = splitHostPort(address);
        if (!hp || hp->host.empty() || !validPort(hp->port))
            return Error("KW_ALLOW_TCP: " + target + ": address " + quote(address) +
                         " needs host:port");
        table[std::move(target)] = std::string(address);
        return {};
    });
    if (!s)
        return s.error();
    return table;
}

bool validPort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    // Once the value passes 65535 it can only fail; saturating keeps an overlong number (which
    // would not fit a signed 64-bit integer either) from wrapping around.
    constexpr std::uint32_t maxPort = 65535;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // value is at most 65535 before the step, so it can reach 655359 and no more, well within
        // 32 bits. 99999999999 stops growing at 99999 and fails the range test, while its
        // remaining characters are still checked as digits.
        if (value <= maxPort)
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The scan accepts a minus sign but the value fails here, so -80 is refused and +80 passes.
    return !negative && value >= 1 && value <= maxPort;
}

bool validTarget(std::string_view text) {
    const auto hp = splitHostPort(text);
    if (!hp || !validPort(hp->port) || hp->host.empty())
        return false;
    // all_of holds for an empty range, so the empty host has to be refused above.
    return std::all_of(hp->host.begin(), hp->host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

} // namespace kw::config
