/*
 * Turns a request from the edge into the one a lab receives, and filters the head of the lab's
 * answer on the way back. outboundRequest drives the first half: it copies what may pass, strips
 * the hop-by-hop fields, restores the few that are still wanted and ends with rewriteUpstream,
 * which sets the destination and filters cookies. copyAnswerHead and checkSwitch serve the second
 * half, for ordinary answers and for protocol switches. The functions share no mutable state, but
 * order matters inside them: whatever is needed from a hop-by-hop field has to be read before
 * removeHopByHop erases it.
 */
#include "agent/outbound.hpp"

#include "agent/agent.hpp"
#include "base/text.hpp"
#include "http/target.hpp"
#include "net/framing.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace kw::agent {

namespace bhttp = boost::beast::http;

namespace {

// Bytes of 0x80 and above fail whether char is signed (below ' ') or unsigned (above '~'). Empty
// text passes, so a request without an upgrade is not refused here.
bool isPrint(std::string_view s) {
    for (char c : s)
        if (c < ' ' || c > '~')
            return false;
    return true;
}

// Query-component unescaping: "+" is a blank, "%XX" a byte; a malformed escape fails.
std::optional<std::string> queryUnescape(std::string_view s) {
    // Plus signs are replaced before the percent escapes are decoded, so an escaped plus survives:
    // "a%2Bb+c" becomes "a+b c".
    std::string blanks(s);
    std::replace(blanks.begin(), blanks.end(), '+', ' ');
    return http::unescape(blanks);
}

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" in upper-case hex.
void queryEscape(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The unsigned type keeps both hex indexes within 0 to 15 for bytes above 0x7F; 0xE9 gives
    // "%E9".
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

// For example, "b=2&a=1;x&a=%zz&a=3&c" becomes "a=3&b=2&c=": the pairs with ";" and the bad escape
// are dropped, and a key without "=" gains an empty value. Values of a repeated key keep their
// order of arrival.
std::string reencodeQuery(std::string_view s) {
    std::map<std::string, std::vector<std::string>> params; // sorted by key, bytewise
    while (!s.empty()) {
        const auto amp = s.find('&');
        std::string_view pair = s.substr(0, amp);
        s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos || pair.empty())
            continue;
        const auto eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        if (!key)
            continue;
        auto value =
            queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value)
            continue;
        params[std::move(*key)].push_back(std::move(*value));
    }
    std::string out;
    for (const auto& [key, values] : params) {
        for (const auto& v : values) {
            if (!out.empty())
                out.push_back('&');
            queryEscape(out, key);
            out.push_back('=');
            queryEscape(out, v);
        }
    }
    return out;
}

// The path of the request-target as received (still escaped): origin form up to "?", the path
// of an absolute-form target, or "*".
std::string rawPath(std::string_view target) {
    if (target == "*")
        return "*";
    if (!target.empty() && target.front() == '/')
        return std::string(target.substr(0, target.find('?')));
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos)
        return "/";
    const auto rest = target.substr(scheme + 3);
    const auto slash = rest.find('/');
    const auto query = rest.find('?');
    if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash))
        return "/";
    return std::string(rest.substr(slash, query == std::string_view::npos ? query : query - slash));
}

bool forwardingField(std::string_view name) {
    for (std::string_view f : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
        if (equalFold(name, f))
            return true;
    return false;
}

// The headers of one name, value by value.
std::vector<std::string> values(const http::Fields& h, std::string_view name) {
    std::vector<std::string> out;
    auto range = h.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        out.emplace_back(it->value());
    return out;
}

} // namespace

Result<upstream::Request> outboundRequest(const http::Request& in, upstream::BodySource* body) {
    // Read from the incoming fields, since the outgoing copy loses Connection and Upgrade further
    // down.
    const std::string upType = upgradeType(in.headers);
    if (!isPrint(upType))
        return Error("client tried to switch to invalid protocol " + quote(upType));

    upstream::Request out;
    out.method = in.method;
    out.url.path = rawPath(in.target);
    out.url.rawQuery = cleanQuery(in.rawQuery);
    // Host goes as the transport's own field, and only what the rewrite puts back of the
    // forwarding fields reaches the lab: neither is copied.
    for (const auto& f : in.headers)
        if (f.name() != bhttp::field::host && !forwardingField(f.name_string()))
            out.headers.insert(f.name(), f.name_string(), f.value());
    // A stated length decides, and zero means no body; without one, only a chunked request has a
    // body, and contentLength then stays unset.
    if (in.contentLength ? *in.contentLength > 0 : in.chunked) {
        out.body = body;
        out.contentLength = in.contentLength;
    }

    // Has to come before the lines that set Te, Connection and Upgrade, or it would erase them
    // again.
    removeHopByHop(out.headers);
    if (headerHasToken(in.headers, bhttp::field::te, "trailers"))
        out.headers.set(bhttp::field::te, "trailers");
    if (!upType.empty()) {
        out.headers.set(bhttp::field::connection, "Upgrade");
        out.headers.set(bhttp::field::upgrade, upType);
    }
    // Runs after the hop-by-hop removal, so a Connection value that lists X-Forwarded-For cannot
    // drop the field that is put back here.
    rewriteUpstream(in, out);
    return out;
}

void rewriteUpstream(const http::Request& in, upstream::Request& out) {
    // The port of the incoming Host is dropped and the name lower-cased: "Lab.Example.org:8443"
    // gives the URL host "lab.example.org:443" and the Host "lab.example.org".
    const std::string name = hostOnly(in.host);
    out.url.scheme = "https";
    out.url.host = name + ":443";
    out.host = name;

    for (std::string_view key : {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"}) {
        const auto [from, to] = in.headers.equal_range(key);
        if (from == to)
            continue;
        // Erased once before the loop, so a copy already in `out` is not doubled, while several
        // incoming lines of one name all stay.
        out.headers.erase(key);
        for (auto it = from; it != to; ++it)
            out.headers.insert(key, it->value());
    }

    out.headers.erase("X-Kw-Viewer");

    // The first line decides and replaces every line. After an empty first line every later
    // line is filtered on its own, so the session cookie reaches the lab in none of them.
    std::vector<std::string> cookies = values(out.headers, "Cookie");
    out.headers.erase(bhttp::field::cookie);
    if (!cookies.empty() && !cookies.front().empty())
        cookies.resize(1);
    for (const auto& line : cookies) {
        // A line that held nothing but the session cookie comes back empty, and then no Cookie
        // field is sent for it.
        if (std::string kept = stripCookie(line, sessionCookie); !kept.empty())
            out.headers.insert(bhttp::field::cookie, kept);
    }
}

// With the name "s", "a=1; s=x;; b=2" becomes "a=1; b=2". The comparison is case-sensitive, so
// "S=x" stays.
std::string stripCookie(std::string_view value, std::string_view name) {
    std::string out;
    while (true) {
        const auto semi = value.find(';');
        const std::string_view piece = trimSpace(value.substr(0, semi));
        // "name=..." and a bare "name=" are the cookie; "name" alone or "name2=..." are not.
        const bool named = piece.size() > name.size() && piece.substr(0, name.size()) == name &&
                           piece[name.size()] == '=';
        if (!piece.empty() && !named) {
            if (!out.empty())
                out += "; ";
            out.append(piece);
        }
        if (semi == std::string_view::npos)
            break;
        value.remove_prefix(semi + 1);
    }
    return out;
}

std::string cleanQuery(std::string_view q) {
    // The unescaped text serves only as a validity test and is thrown away: "b=%41&a=1" is
    // forwarded byte for byte, neither sorted nor decoded.
    if (q.find(';') == std::string_view::npos && http::unescape(q))
        return std::string(q);
    return reencodeQuery(q);
}

void removeHopByHop(http::Fields& h) {
    // The names are copied into strings first, because erasing fields while reading them would
    // leave the views and iterators dangling.
    std::vector<std::string> named;
    auto range = h.equal_range(bhttp::field::connection);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v = it->value();
        while (true) {
            const auto comma = v.find(',');
            const std::string_view item = v.substr(0, comma);
            // Blanks around an item are cut and empty items skipped: for " X-A " from is 1, the
            // last kept position is 3, and the name has length 3.
            if (const auto from = item.find_first_not_of(" \t"); from != std::string_view::npos)
                named.emplace_back(item.substr(from, item.find_last_not_of(" \t") + 1 - from));
            if (comma == std::string_view::npos)
                break;
            v.remove_prefix(comma + 1);
        }
    }
    for (const auto& n : named)
        h.erase(n);
    for (std::string_view n :
         {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
        h.erase(n);
}

std::string upgradeType(const http::Fields& h) {
    if (!headerHasToken(h, bhttp::field::connection, "upgrade"))
        return {};
    auto it = h.find(bhttp::field::upgrade);
    // Connection naming "upgrade" without an Upgrade field gives empty text, the same as no
    // upgrade at all.
    return it == h.end() ? std::string() : std::string(it->value());
}

void copyAnswerHead(http::Fields lab, http::Fields& edge) {
    // Read before removeHopByHop, which erases Trailer. `lab` is taken by value, so the caller's
    // fields are unaffected unless it moves them in.
    const std::vector<std::string> announced = values(lab, "Trailer");
    removeHopByHop(lab);
    moveFields(std::move(lab), edge);
    if (announced.empty())
        return;
    std::string list;
    for (const auto& v : announced)
        list += (list.empty() ? "" : ", ") + v;
    edge.insert(bhttp::field::trailer, list);
}

Status checkSwitch(std::string_view requested, const http::Fields& answer) {
    if (requested.empty())
        return Error("lab switched protocols without being asked to");
    const std::string offered = upgradeType(answer);
    if (!isPrint(offered))
        return Error("lab tried to switch to invalid protocol " + quote(offered));
    // Case is ignored, so "websocket" matches "WebSocket". An answer that names no upgrade has an
    // empty `offered` and fails here, as `requested` is not empty at this point.
    if (!equalFold(requested, offered))
        return Error("lab tried to switch protocol " + quote(offered) + " when " +
                     quote(requested) + " was requested");
    return {};
}

} // namespace kw::agent
