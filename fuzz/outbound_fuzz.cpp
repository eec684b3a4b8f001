// Fuzz target: the request the reverse proxy sends a lab. The input is lines: the raw query, the
// Host value, then header lines "Name: value" (lines without a valid name are skipped).
//
// Checked: the session cookie is in no Cookie line that leaves, wherever it stood and however
// many Cookie lines came; cookie stripping and query cleaning are idempotent; a re-encoded query
// holds only unreserved bytes, "+", "%XX", "=" and "&"; hop-by-hop fields, Forwarded, the
// viewer field and Host never leave; a refused upgrade has the log text.
#include "agent/agent.hpp"
#include "agent/outbound.hpp"
#include "base/text.hpp"
#include "http/target.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kw;
namespace bhttp = boost::beast::http;

void check(bool ok) {
    if (!ok)
        std::abort();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        s.remove_prefix(at + 1);
    }
}

// A cookie line that carries the session cookie in any of its pieces.
bool holdsSession(std::string_view line) {
    for (auto piece : split(line, ';')) {
        piece = trimSpace(piece);
        if (piece.starts_with(std::string(agent::sessionCookie) + "="))
            return true;
    }
    return false;
}

void checkCookie(std::string_view value) {
    const std::string once = agent::stripCookie(value, agent::sessionCookie);
    check(!holdsSession(once));
    check(agent::stripCookie(once, agent::sessionCookie) == once);
    for (const auto piece : split(once, ';'))
        check(once.empty() || !trimSpace(piece).empty());
}

bool queryByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~+%=&").find(c) != std::string_view::npos;
}

void checkQuery(std::string_view raw) {
    const std::string q = agent::cleanQuery(raw);
    check(agent::cleanQuery(q) == q);
    if (q == raw)
        return;
    for (const char c : q)
        check(queryByte(c));
    check(http::unescape(q).has_value());
    for (const auto pair : split(q, '&'))
        check(q.empty() || pair.find('=') != std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = split({reinterpret_cast<const char*>(data), size}, '\n');
    http::Request in;
    in.method = "GET";
    in.rawQuery = std::string(lines[0]);
    in.target = "/p?" + in.rawQuery;
    in.path = "/p";
    if (lines.size() > 1)
        in.host = std::string(lines[1]);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        const auto name = lines[i].substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            name.find_first_not_of("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos)
            continue;
        const auto value = trimSpace(lines[i].substr(colon + 1));
        if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
            continue;
        in.headers.insert(name, value);
        if (equalFold(name, "cookie"))
            checkCookie(value);
    }
    checkQuery(in.rawQuery);

    const auto out = agent::outboundRequest(in, nullptr);
    if (!out) {
        check(out.error().text() == "client tried to switch to invalid protocol " +
                                        quote(agent::upgradeType(in.headers)));
        return 0;
    }
    const auto& h = out->headers;
    for (const auto& f : h) {
        if (f.name() == bhttp::field::cookie)
            check(!holdsSession(f.value()));
    }
    for (std::string_view gone : {"Host", "Forwarded", "X-Kw-Viewer", "Keep-Alive",
                                  "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                                  "Trailer", "Transfer-Encoding"})
        check(h.count(gone) == 0);
    check(h.count("Te") == 0 || (h.count("Te") == 1 && h["Te"] == "trailers"));
    const std::string up = agent::upgradeType(in.headers);
    check(h.count("Upgrade") == (up.empty() ? 0 : 1));
    check(h.count("Connection") == (up.empty() ? 0 : 1));
    check(out->url.rawQuery == agent::cleanQuery(in.rawQuery));
    check(out->url.scheme == "https" && out->host == agent::hostOnly(in.host));
    return 0;
}
