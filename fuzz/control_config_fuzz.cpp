// Fuzz target: the console's control request. The input is the body of a PUT /config, read by
// decodeConfig and then served by the control endpoint of an agent with fixed names and patterns.
//
// Checked: a decoded list written as JSON decodes to the same list; a body that does not decode
// is answered 400 "bad config" and leaves the turned-on names alone; a body that decodes is
// answered 200 with valid JSON whose "active" is the agent's list and whose names are sorted
// into turned on and ignored as the allow-list says.
#include "agent/agent.hpp"
#include "base/text.hpp"
#include "http/server.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kw;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The body in one piece, then its end.
class MemoryBody final : public http::BodyReader {
public:
    explicit MemoryBody(std::string_view data) : data_(data) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        if (data_.empty())
            co_return std::pair{error_code(net::error::eof), std::size_t{0}};
        const std::size_t n = std::min(buf.size(), data_.size());
        std::memcpy(buf.data(), data_.data(), n);
        data_.remove_prefix(n);
        co_return std::pair{error_code{}, n};
    }
    net::awaitable<error_code> waitClosed() override { co_return net::error::eof; }

private:
    std::string_view data_;
};

class Writer final : public http::ResponseWriter {
public:
    http::Fields& header() override { return fields; }
    void writeHeader(unsigned s) override {
        if (status == 0)
            status = s;
    }
    net::awaitable<error_code> write(net::const_buffer data) override {
        writeHeader(200);
        body.append(static_cast<const char*>(data.data()), data.size());
        co_return error_code{};
    }
    net::awaitable<error_code> flush() override { co_return error_code{}; }
    http::Fields& trailer() override { return fields; }
    Result<http::Hijacked> hijack() override {
        return Error::from(http::errc::hijack_unsupported);
    }

    unsigned status = 0;
    http::Fields fields;
    std::string body;
};

const config::Table allowed{{"app.example.com", "127.0.0.1:1"},
                            {"*.example.com", "127.0.0.1:2"},
                            {"*.dev.test", "127.0.0.1:3"},
                            {"b.dev.test", "127.0.0.1:4"}};

std::string encodeHosts(const std::vector<std::string>& hosts) {
    std::string out = "{\"hosts\":[";
    for (std::size_t i = 0; i < hosts.size(); ++i)
        out += (i ? "," : "") + tunnelproto::jsonString(hosts[i]);
    return out + "]}";
}

std::vector<std::string> strings(const boost::json::value& v) {
    std::vector<std::string> out;
    if (v.is_null())
        return out;
    for (const auto& s : v.as_array())
        out.emplace_back(s.as_string());
    return out;
}

Writer serve(agent::Agent& a, std::string_view body) {
    static net::io_context io;
    MemoryBody reader(body);
    http::Request r;
    r.method = "PUT";
    r.path = "/config";
    r.host = std::string(agent::controlHost);
    r.body = &reader;
    Writer w;
    net::co_spawn(io, a.control(w, r), net::detached);
    io.restart();
    io.run();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Logger log([](std::string_view) {});
    static const std::unique_ptr<agent::Agent> a = agent::Agent::NewAgent(allowed, log);
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const auto hosts = agent::decodeConfig(body);
    const auto before = a->Active();
    const Writer w = serve(*a, body);
    if (!hosts) {
        check(w.status == 400 && w.body == "bad config\n");
        check(a->Active() == before);
        return 0;
    }
    check(agent::decodeConfig(encodeHosts(*hosts)) == hosts);

    // What the answer must say, by the allow-list's rules.
    std::set<std::string> on;
    std::vector<std::string> ignored;
    for (const auto& h : *hosts) {
        std::string n = toLower(trimSpace(h));
        const auto pattern = agent::wildcardFor(n);
        if (pattern && allowed.count(*pattern))
            on.insert(n);
        else if (!allowed.count(n))
            ignored.push_back(n);
    }
    std::vector<std::string> active;
    for (const auto& [name, address] : allowed)
        if (!name.starts_with("*."))
            active.push_back(name);
    active.insert(active.end(), on.begin(), on.end());
    std::sort(active.begin(), active.end());

    check(w.status == 200 && w.fields["Content-Type"] == "application/json");
    check(w.body.ends_with("}\n"));
    boost::system::error_code ec;
    const auto answer = boost::json::parse(w.body, ec);
    check(!ec && answer.is_object());
    check(strings(answer.at("active")) == active && a->Active() == active);
    check(strings(answer.at("ignored")) == ignored);
    return 0;
}
