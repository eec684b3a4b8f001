// The front handler and the console's control endpoint.
#include "agent/agent.hpp"
#include "base/text.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>

namespace kw::agent {

namespace {

constexpr std::size_t configLimit = 1 << 20;

// An empty list is written as null, not [], so the reader of the answer must take null as no
// names.
std::string jsonList(const std::vector<std::string>& items) {
    if (items.empty())
        return "null";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += tunnelproto::jsonString(items[i]);
    }
    out += ']';
    return out;
}

} // namespace

std::optional<std::vector<std::string>> decodeConfig(std::string_view body) {
    boost::json::stream_parser p;
    error_code ec;
    // write_some stops at the end of the first complete value, so bytes after it raise no error.
    // finish settles a value that only the end of input can close, such as a bare number, and sets
    // ec for an object that is cut off.
    p.write_some(body.data(), body.size(), ec);
    if (!ec && !p.done())
        p.finish(ec);
    if (ec || !p.done())
        return std::nullopt;
    const boost::json::value v = p.release();
    std::vector<std::string> hosts;
    if (v.is_null())
        return hosts;
    if (!v.is_object())
        return std::nullopt;
    // Keys differing only in case all match, and a later match replaces the list:
    // {"hosts":["a"],"HOSTS":["b"]} gives just b. A wrong type in a matching key fails the whole
    // body.
    for (const auto& [key, value] : v.as_object()) {
        if (toLower(std::string_view(key.data(), key.size())) != "hosts")
            continue;
        if (value.is_null()) {
            hosts.clear();
            continue;
        }
        if (!value.is_array())
            return std::nullopt;
        hosts.clear();
        for (const auto& item : value.as_array()) {
            if (item.is_null()) {
                hosts.emplace_back(); // a null entry decodes as the empty text
                continue;
            }
            if (!item.is_string())
                return std::nullopt;
            hosts.emplace_back(item.as_string().data(), item.as_string().size());
        }
    }
    return hosts;
}

net::awaitable<void> Agent::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    // CONNECT is tested before hostOnly is applied, because connect looks up the full name:port.
    // The control name is tested before route, so an allow-list entry of that name cannot take its
    // place.
    if (r.method == "CONNECT") {
        co_await connect(w, r);
        co_return;
    }
    const std::string host = hostOnly(r.host);
    if (host == controlHost) {
        co_await control(w, r);
        co_return;
    }
    if (route(host).routed) {
        co_await proxyServe(w, r);
        co_return;
    }
    log.print("refused host " + quote(r.host));
    co_await http::plainError(w, 421, "Keldarwick agent: this hostname is not shared.");
}

net::awaitable<void> Agent::control(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "PUT" || r.path != "/config") {
        co_await http::plainError(w, 404, "404 page not found");
        co_return;
    }

    // At most 1 MiB of body; a JSON value that does not end within it does not decode.
    std::string body;
    body.reserve(4096);
    char buf[16384];
    while (body.size() < configLimit) {
        const std::size_t want = std::min(sizeof buf, configLimit - body.size());
        auto [ec, n] = co_await r.readBody(net::buffer(buf, want));
        // Appended before ec is tested, so bytes delivered together with the end of the body are
        // kept.
        body.append(buf, n);
        if (ec)
            break;
    }
    const auto hosts = decodeConfig(body);
    if (!hosts) {
        co_await http::plainError(w, 400, "bad config");
        co_return;
    }

    std::set<std::string> on;
    std::vector<std::string> ignored;
    // With a.example.org and *.lab.example.org allowed, " X.Lab.example.org " is trimmed,
    // lower-cased and turned on; a.example.org is already served, so it is neither turned on nor
    // ignored; b.org has too few labels for a pattern and is ignored. With remote off, the first
    // name is ignored too.
    for (const auto& entry : *hosts) {
        std::string n = toLower(trimSpace(entry));
        const auto pattern = wildcardFor(n);
        bool covered = false;
        if (pattern) {
            const auto it = allowed.find(*pattern);
            covered = it != allowed.end() && !it->second.empty();
        }
        if (covered && remote)
            on.insert(std::move(n));
        else if (allowed.count(n) == 0)
            ignored.push_back(std::move(n));
    }
    const std::size_t count = on.size();
    // The new set replaces the old one, so a name absent from this request is turned off and an
    // empty list turns off every pattern name. It must precede the call of Active() below, which
    // reads the set back for the answer.
    replaceActive(std::move(on));

    if (!ignored.empty()) {
        std::string names;
        for (std::size_t i = 0; i < ignored.size(); ++i) {
            if (i)
                names += ' ';
            names += escapeUnprintable(ignored[i]); // the console's text, one line
        }
        log.print("console names outside KW_ALLOW ignored: " + names);
    }
    log.print("console turned on " + std::to_string(count) + " names");

    const std::string answer =
        "{\"active\":" + jsonList(Active()) + ",\"ignored\":" + jsonList(ignored) + "}\n";
    w.header().set(http::bhttp::field::content_type, "application/json");
    w.header().set(http::bhttp::field::content_length, std::to_string(answer.size()));
    w.writeHeader(200);
    co_await w.write(net::buffer(answer));
}

} // namespace kw::agent
