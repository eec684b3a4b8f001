// The upstream reverse proxy: request copy and rewrite, the transport's hooks, and the copy of
// the lab's answer (streamed, trailers, 101 upgrades spliced both ways).
#include "agent/proxy.hpp"

#include "base/dial.hpp"
#include "base/text.hpp"
#include "http/target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kw::agent {

using namespace net::experimental::awaitable_operators;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t copyChunk = 64 * 1024;
constexpr std::size_t spliceChunk = 32 * 1024;
constexpr auto connectTimeout = std::chrono::seconds(10);
constexpr std::chrono::seconds keepAlivePeriod{30};

// A report of the proxy itself on standard error, outside the agent's log:
// "YYYY/MM/DD HH:MM:SS proxy: message".
void report(std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line(stamp);
    line += "proxy: ";
    line += message;
    line += '\n';
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(2, line.data() + off, line.size() - off);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
}

bool isPrint(std::string_view s) {
    for (char c : s)
        if (c < ' ' || c > '~')
            return false;
    return true;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Query-component unescaping: "+" is a blank, "%XX" a byte; a malformed escape fails.
std::optional<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return std::nullopt;
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" in upper-case hex.
void queryEscape(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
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

// The headers of one name, value by value.
std::vector<std::string> values(const http::Fields& h, std::string_view name) {
    std::vector<std::string> out;
    auto range = h.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        out.emplace_back(it->value());
    return out;
}

// The edge's request body as the transport reads it.
class EdgeBody final : public upstream::BodySource {
public:
    explicit EdgeBody(http::Request& r) : r_(r) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        return r_.readBody(buf);
    }
    const upstream::Fields& trailers() override { return r_.trailers; }

private:
    http::Request& r_;
};

// Copies the lab's answer to the edge as it arrives. A 101 answer is only checked and kept; the
// splice happens once the exchange is over.
class AnswerCopy final : public upstream::Receiver {
public:
    AnswerCopy(http::ResponseWriter& w, std::string requested)
        : w_(w), requested_(std::move(requested)) {}

    net::awaitable<void> receive(upstream::Response& resp) override {
        if (resp.status == 101) {
            if (requested_.empty()) {
                failure = Error("lab switched protocols without being asked to");
                co_return;
            }
            const std::string offered = upgradeType(resp.headers);
            if (!isPrint(offered)) {
                failure = Error("lab tried to switch to invalid protocol " + quote(offered));
                co_return;
            }
            if (!equalFold(requested_, offered)) {
                failure = Error("lab tried to switch protocol " + quote(offered) + " when " +
                                quote(requested_) + " was requested");
                co_return;
            }
            auto up = resp.upgrade();
            if (!up) {
                failure = up.error();
                co_return;
            }
            upgraded = std::move(*up);
            head101 = std::move(resp.headers);
            co_return;
        }

        http::Fields& out = w_.header();
        const std::vector<std::string> announced = values(resp.headers, "Trailer");
        removeHopByHop(resp.headers);
        for (const auto& f : resp.headers)
            out.insert(f.name_string(), f.value());
        if (!announced.empty()) {
            std::string list;
            for (const auto& v : announced) {
                if (!list.empty())
                    list += ", ";
                list += v;
            }
            out.insert(bhttp::field::trailer, list);
        }
        w_.writeHeader(resp.status);
        began = true;
        // Without a length the answer is a stream: the viewer gets the head at once.
        if (out.find(bhttp::field::content_length) == out.end()) {
            if (co_await w_.flush()) {
                aborted = true;
                co_return;
            }
        }
        // A small answer needs no large buffer (many answers may be in flight at once).
        std::size_t size = copyChunk;
        if (resp.contentLength)
            size = static_cast<std::size_t>(
                std::clamp<std::uint64_t>(*resp.contentLength, 512, copyChunk));
        std::vector<char> buf(size);
        for (;;) {
            auto [ec, n] = co_await resp.read(net::buffer(buf));
            if (n > 0) {
                if (co_await w_.write(net::buffer(buf.data(), n))) {
                    aborted = true;
                    co_return;
                }
            }
            if (ec == net::error::eof)
                break;
            if (ec) {
                report("read error during body copy: " + describe(ec));
                aborted = true;
                co_return;
            }
        }
        for (const auto& f : resp.trailers())
            w_.trailer().insert(f.name_string(), f.value());
        complete = true;
    }

    bool began = false;    // the answer's status has been given to the edge
    bool complete = false; // the whole answer has been given to the edge
    bool aborted = false;  // the answer could not be completed
    std::optional<Error> failure;
    std::optional<upstream::Upgraded> upgraded;
    http::Fields head101;

private:
    http::ResponseWriter& w_;
    std::string requested_;
};

net::awaitable<void> pump(Conn& from, Conn& to) {
    std::vector<char> buf(spliceChunk);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buf), use_tuple);
        if (n > 0) {
            auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), use_tuple);
            (void)wn;
            if (wec)
                co_return;
        }
        if (ec)
            co_return;
    }
}

// After a 101: the lab's head goes to the edge, the edge's connection is taken over, and bytes
// are copied both ways until either side ends.
net::awaitable<void>
splice(http::ResponseWriter& w, upstream::Upgraded lab, const http::Fields& head) {
    for (const auto& f : head)
        w.header().insert(f.name_string(), f.value());
    w.writeHeader(101);
    if (co_await w.flush()) {
        lab.conn->close();
        co_return;
    }
    auto taken = w.hijack();
    if (!taken) {
        lab.conn->close();
        co_return;
    }
    ConnPtr edge = std::move(taken->conn);
    bool ok = true;
    if (!taken->buffered.empty()) {
        auto [ec, n] =
            co_await net::async_write(*lab.conn, net::buffer(taken->buffered), use_tuple);
        (void)n;
        ok = !ec;
    }
    if (ok && !lab.buffered.empty()) {
        auto [ec, n] = co_await net::async_write(*edge, net::buffer(lab.buffered), use_tuple);
        (void)n;
        ok = !ec;
    }
    // A stream that is gone (reset, session ended) ends the copy even when neither pump is
    // reading it.
    if (ok)
        co_await (pump(*edge, *lab.conn) || pump(*lab.conn, *edge) || edge->waitGone());
    edge->close();
    lab.conn->close();
}

// Ends an answer that cannot be completed so the edge does not take it for a whole one.
net::awaitable<void> abortAnswer(http::ResponseWriter& w) {
    co_await w.flush();
    if (auto taken = w.hijack())
        taken->conn->close();
}

} // namespace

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
    for (std::size_t i = 0; i < q.size();) {
        if (q[i] == ';')
            return reencodeQuery(q);
        if (q[i] == '%') {
            if (i + 2 >= q.size() || !isHex(q[i + 1]) || !isHex(q[i + 2]))
                return reencodeQuery(q);
            i += 3;
        } else {
            ++i;
        }
    }
    return std::string(q);
}

void removeHopByHop(http::Fields& h) {
    std::vector<std::string> named;
    auto range = h.equal_range(bhttp::field::connection);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view v = it->value();
        while (true) {
            const auto comma = v.find(',');
            std::string_view item = v.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (!item.empty())
                named.emplace_back(item);
            if (comma == std::string_view::npos)
                break;
            v.remove_prefix(comma + 1);
        }
    }
    for (const auto& n : named)
        h.erase(n);
    static constexpr std::array<std::string_view, 9> hop = {"Connection",
                                                            "Proxy-Connection",
                                                            "Keep-Alive",
                                                            "Proxy-Authenticate",
                                                            "Proxy-Authorization",
                                                            "Te",
                                                            "Trailer",
                                                            "Transfer-Encoding",
                                                            "Upgrade"};
    for (auto n : hop)
        h.erase(n);
}

std::string upgradeType(const http::Fields& h) {
    if (!upstream::headerHasToken(h, bhttp::field::connection, "upgrade"))
        return {};
    auto it = h.find(bhttp::field::upgrade);
    return it == h.end() ? std::string() : std::string(it->value());
}

void rewriteUpstream(const http::Request& in, upstream::Request& out) {
    const std::string name = hostOnly(in.host);
    out.url.scheme = "https";
    out.url.host = name + ":443";
    out.host = name;

    for (std::string_view key : {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"}) {
        const auto vs = values(in.headers, key);
        if (vs.empty())
            continue;
        out.headers.erase(key);
        for (const auto& v : vs)
            out.headers.insert(key, v);
    }

    out.headers.erase("X-Kw-Viewer");

    const auto cookies = values(out.headers, "Cookie");
    if (cookies.empty())
        return;
    out.headers.erase(bhttp::field::cookie);
    if (!cookies.front().empty()) {
        // The first line decides; it replaces every line.
        std::string kept = stripCookie(cookies.front(), sessionCookie);
        if (!kept.empty())
            out.headers.insert(bhttp::field::cookie, kept);
        return;
    }
    // An empty first line: every later line is filtered on its own, so the session cookie
    // reaches the lab in none of them.
    for (std::size_t i = 1; i < cookies.size(); ++i) {
        std::string kept = stripCookie(cookies[i], sessionCookie);
        if (!kept.empty())
            out.headers.insert(bhttp::field::cookie, kept);
    }
}

net::awaitable<Result<net::ip::tcp::socket>>
dialUpstream(const Agent& agent, std::string network, std::string address) {
    const Route rt = agent.route(hostOnly(address));
    if (!rt.routed)
        co_return Error("address " + address + ": host not in allow-list");
    if (network != "tcp")
        co_return Error("dial " + network + " " + address + ": unknown network " + network);
    DialOptions opts;
    opts.timeout = connectTimeout;
    opts.keepAlive = keepAlivePeriod;
    auto sock = co_await dialTcp(rt.address, opts);
    if (sock) {
        const int interval = static_cast<int>(keepAlivePeriod.count());
        ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }
    co_return sock;
}

net::awaitable<void>
onUpstreamError(Logger& log, http::ResponseWriter& w, const http::Request& r, const Error& err) {
    log.print("upstream " + hostOnly(r.host) + ": " + err.text());
    co_await http::plainError(w, 502, labDidNotAnswer);
}

upstream::Config Proxy::defaultConfig() {
    upstream::Config cfg;
    cfg.maxIdlePerHost = 16;
    cfg.idleTimeout = std::chrono::seconds(90);
    cfg.tlsHandshakeTimeout = std::chrono::seconds(10);
    cfg.responseHeaderTimeout = std::chrono::seconds(60);
    cfg.http2 = true;
    return cfg;
}

namespace {
upstream::Config withDial(const Agent& agent, upstream::Config cfg) {
    cfg.dial = [&agent](std::string network, std::string address) {
        return dialUpstream(agent, std::move(network), std::move(address));
    };
    return cfg;
}
} // namespace

Proxy::Proxy(const Agent& agent, upstream::Config cfg)
    : agent_(agent), transport_(withDial(agent, std::move(cfg))) {}

net::awaitable<void> Proxy::serve(http::ResponseWriter& w, http::Request& r) {
    // 1. The outbound copy of the request.
    upstream::Request out;
    out.method = r.method;
    out.url.scheme = "http";
    out.url.host = r.host;
    out.url.path = rawPath(r.target);
    out.url.rawQuery = r.rawQuery;
    out.host = r.host;
    out.headers = r.headers;
    out.headers.erase(bhttp::field::host);
    EdgeBody body(r);
    if (r.contentLength ? *r.contentLength > 0 : r.chunked) {
        out.body = &body;
        out.contentLength = r.contentLength;
    }

    // 2. Hop-by-hop headers; what survives of trailers and upgrades.
    const std::string upType = upgradeType(r.headers);
    if (!isPrint(upType)) {
        co_await onUpstreamError(
            agent_.logger(), w, r,
            Error("client tried to switch to invalid protocol " + quote(upType)));
        co_return;
    }
    removeHopByHop(out.headers);
    if (upstream::headerHasToken(r.headers, bhttp::field::te, "trailers"))
        out.headers.set(bhttp::field::te, "trailers");
    if (!upType.empty()) {
        out.headers.set(bhttp::field::connection, "Upgrade");
        out.headers.set(bhttp::field::upgrade, upType);
    }
    // 3. Forwarding headers: only what rewriteUpstream puts back reaches the lab.
    for (std::string_view key :
         {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
        out.headers.erase(key);
    // 4. The query.
    out.url.rawQuery = cleanQuery(out.url.rawQuery);
    // 5. The agent's rewrite. 6. No User-Agent is added by the transport.
    rewriteUpstream(r, out);

    // 7-9. The exchange, abandoned when the edge gives up on the request.
    AnswerCopy copy(w, upType);
    auto result = co_await (transport_.roundTrip(out, copy) || r.waitClosed());
    if (result.index() == 1) {
        if (!copy.began)
            co_await onUpstreamError(agent_.logger(), w, r, Error("request cancelled"));
        else if (!copy.complete)
            co_await abortAnswer(w); // cut short: it must not end like a whole answer
        co_return;
    }
    const Status& st = std::get<0>(result);
    if (!st) {
        co_await onUpstreamError(agent_.logger(), w, r, st.error());
        co_return;
    }
    if (copy.failure) {
        co_await onUpstreamError(agent_.logger(), w, r, *copy.failure);
        co_return;
    }
    if (copy.upgraded) {
        co_await splice(w, std::move(*copy.upgraded), copy.head101);
        co_return;
    }
    if (copy.aborted)
        co_await abortAnswer(w);
}

net::awaitable<void> Agent::proxyServe(http::ResponseWriter& w, http::Request& r) {
    co_await proxy->serve(w, r);
}

} // namespace kw::agent
