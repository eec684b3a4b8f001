// Fuzz target: request-target parsing. The first byte picks the method (bit 0: CONNECT, else
// GET; bit 1: the method in lower case, which is not CONNECT); the rest is the target. A target
// that parses must hold nothing the parser refuses (a malformed escape in the path, an
// authority that is not host[:port]), and printed again from what was parsed it must parse to
// the same result.
#include "http/target.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kw::http;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Escapes what would end or change a path: '%', '?', '#' and every byte that is not visible
// ASCII.
std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '%' || c == '?' || c == '#') {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string print(const ParsedTarget& t, bool connect) {
    if (connect && t.hasAuthority)
        return t.authority;
    std::string out;
    if (t.hasAuthority)
        out = "http://" + t.authority;
    if (!t.hasAuthority && t.path == "*" && t.rawQuery.empty())
        return "*";
    out += escapePath(t.path);
    if (!t.rawQuery.empty())
        out += "?" + t.rawQuery;
    return out;
}

bool same(const ParsedTarget& a, const ParsedTarget& b) {
    return a.path == b.path && a.rawQuery == b.rawQuery && a.authority == b.authority &&
           a.hasAuthority == b.hasAuthority;
}

// Every '%' of the raw path (before the first '?') starts a two-digit escape.
bool escapesWellFormed(std::string_view rawPath) {
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
        if (rawPath[i] != '%')
            continue;
        if (i + 2 >= rawPath.size() || !isHex(rawPath[i + 1]) || !isHex(rawPath[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

// host[:digits] or [hex, ':' and '.'][:digits], nothing else.
bool authorityShape(std::string_view a) {
    std::string_view port;
    if (!a.empty() && a.front() == '[') {
        const auto close = a.find(']');
        if (close == std::string_view::npos || close < 2)
            return false;
        for (char c : a.substr(1, close - 1))
            if (!isHex(c) && c != ':' && c != '.')
                return false;
        port = a.substr(close + 1);
    } else {
        const auto colon = a.find(':');
        const std::string_view host = a.substr(0, colon);
        if (host.empty())
            return false;
        for (char c : host)
            if (std::string_view("/?#@[]:% \t\r\n\"<>\\^`{|}").find(c) != std::string_view::npos ||
                static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return false;
        if (colon != std::string_view::npos)
            port = a.substr(colon);
    }
    if (port.empty())
        return true;
    if (port.size() < 2 || port.front() != ':')
        return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool connect = data[0] & 1;
    const std::string method = (data[0] & 2) ? (connect ? "connect" : "get")
                                             : (connect ? "CONNECT" : "GET");
    const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

    // Escaping and unescaping are inverses on any bytes.
    if (unescape(escapePath(target)) != std::string(target))
        std::abort();

    const auto parsed = parseTarget(method, target);
    if (!parsed)
        return 0;
    const ParsedTarget& t = *parsed;
    const bool connectForm = method == "CONNECT" && target.front() != '/';

    if (connectForm) {
        if (!t.hasAuthority || t.authority != target || !validAuthority(t.authority) ||
            !authorityShape(t.authority) || !t.path.empty() || !t.rawQuery.empty())
            std::abort();
    } else if (t.hasAuthority) {
        // absolute-form: the authority is what a Host field may hold.
        if (t.authority.empty() || !validHostHeader(t.authority) ||
            t.authority.find('@') != std::string::npos)
            std::abort();
        if (!t.path.empty() && t.path.front() != '/')
            std::abort();
    } else if (target != "*") {
        // origin-form: the path keeps its leading '/', the query is the raw rest.
        const auto q = target.find('?');
        if (target.front() != '/' || t.path.empty() || t.path.front() != '/' ||
            !escapesWellFormed(target.substr(0, q)) ||
            t.rawQuery != (q == std::string_view::npos ? std::string_view{} : target.substr(q + 1)))
            std::abort();
    } else if (t.path != "*" || !t.rawQuery.empty()) {
        std::abort();
    }

    const std::string again = print(t, method == "CONNECT");
    const auto reparsed = parseTarget(method, again);
    if (!reparsed || !same(t, *reparsed))
        std::abort();
    // Printing is stable: what was printed once prints the same again.
    if (print(*reparsed, method == "CONNECT") != again)
        std::abort();
    return 0;
}
