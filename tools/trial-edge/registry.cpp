/*
 * Keeps the registered agent keys and spent join tokens, and decides which tunnel requests to
 * accept. A join trades an unused token for an agent id and is answered with success only once the
 * file has been written; load brings the same state back at startup. The gate then looks up each
 * tunnel request's key in that registry, so an agent that has just joined is recognised without a
 * reload. The gate's nonces live in memory only.
 */
#include "trial-edge/registry.hpp"

#include "base/file.hpp"
#include "base/hostport.hpp"
#include "base/text.hpp"
#include "net/framing.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kw::trialedge {

namespace json = boost::json;
namespace proto = kw::tunnelproto;

namespace {

std::string errorBody(std::string_view text) {
    return "{\"error\":" + proto::jsonString(text) + "}";
}

JoinAnswer refuse(unsigned status, std::string reason) {
    JoinAnswer a;
    a.status = status;
    // The body is built first because the next line moves reason away.
    a.body = errorBody(reason);
    a.reason = std::move(reason);
    return a;
}

// Null for a missing key and for a value that is not a string. The pointer refers into the parsed
// document, which must outlive it.
const json::string* stringField(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty())
        return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole text: "12x" stops early and is refused, as is a value that
    // overflows 64 bits.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

} // namespace

// "Example.COM:443" becomes "example.com"; a value that does not split into host and port is
// lower-cased whole.
std::string hostName(std::string_view host) {
    if (auto hp = splitHostPort(host))
        return toLower(hp->host);
    return toLower(host);
}

Registry::Registry(std::string path, std::vector<std::string> tokens)
    : path_(std::move(path)), tokens_(tokens.begin(), tokens.end()) {}

Status Registry::load() {
    auto text = readFile(path_);
    if (!text) {
        // Only a missing file counts as a fresh start; any other read failure is reported, so
        // existing agents are not mistaken for none.
        if (text.error().code().value() == ENOENT)
            return {};
        return text.error();
    }
    error_code ec;
    json::value doc = json::parse(*text, ec);
    const json::object* root = ec ? nullptr : doc.if_object();
    if (!root)
        return Error(path_ + " is not an agents file");
    agents_.clear();
    used_.clear();
    if (const json::value* list = root->if_contains("agents"); list && list->is_array()) {
        for (const json::value& a : list->get_array()) {
            const json::object* o = a.if_object();
            const json::value* id = o ? o->if_contains("id") : nullptr;
            const json::string* key = o ? stringField(*o, "pubkey") : nullptr;
            // One malformed agent fails the whole load, whereas an absent list is simply treated
            // as empty.
            if (!id || !id->is_int64() || !key)
                return Error(path_ + " is not an agents file");
            agents_.push_back(AgentRecord{id->get_int64(), std::string(*key)});
        }
    }
    if (const json::value* list = root->if_contains("used"); list && list->is_array()) {
        for (const json::value& t : list->get_array())
            if (t.is_string())
                used_.emplace(t.get_string());
    }
    return {};
}

// Writes the used tokens along with the agents, because tokens_ comes from the constructor:
// without them a spent token that is configured again would work after a restart.
Status Registry::save() const {
    std::string out = "{\"agents\":[";
    for (std::size_t i = 0; i < agents_.size(); ++i) {
        if (i > 0)
            out += ',';
        out += "{\"id\":" + std::to_string(agents_[i].id) +
               ",\"pubkey\":" + proto::jsonString(agents_[i].pubkey) + "}";
    }
    out += "],\"used\":[";
    bool first = true;
    for (const auto& t : used_) {
        if (!first)
            out += ',';
        first = false;
        out += proto::jsonString(t);
    }
    out += "]}";
    return writeFile(path_, out, 0600);
}

JoinAnswer Registry::join(std::string_view body) {
    error_code ec;
    json::value doc = json::parse(body, ec);
    const json::object* o = ec ? nullptr : doc.if_object();
    const json::string* token = o ? stringField(*o, "token") : nullptr;
    const json::string* pubkey = o ? stringField(*o, "pubkey") : nullptr;
    if (!token || !pubkey)
        return refuse(400, "bad join request");
    const std::string tok(*token);
    // Tested before tokens_, from which nothing is removed, so a spent token is reported as
    // expired even while it is still configured.
    if (used_.count(tok))
        return refuse(403, "token expired");
    if (!tokens_.count(tok))
        return refuse(403, "unknown token");
    auto raw = proto::decodeBase64Url(*pubkey);
    if (!raw || raw->size() != proto::publicKeySize)
        return refuse(400, "bad public key");

    const std::string key(*pubkey);
    // Zero stands for "key not registered yet". New ids follow the highest one in use: with agents
    // 1 and 4 the next is 5, and the first agent ever gets 1.
    std::int64_t id = 0;
    std::int64_t highest = 0;
    for (const auto& a : agents_) {
        highest = std::max(highest, a.id);
        if (a.pubkey == key)
            id = a.id;
    }
    const bool added = id == 0;
    if (added) {
        id = highest + 1;
        agents_.push_back(AgentRecord{id, key});
    }
    used_.insert(tok);
    // If the file cannot be written, memory goes back to what it was, so the same token can be
    // tried again. The pop_back is right because a new record was appended last.
    if (auto s = save(); !s) {
        used_.erase(tok);
        if (added)
            agents_.pop_back();
        return refuse(500, "cannot save agents: " + s.error().text());
    }
    JoinAnswer a;
    a.status = 200;
    a.id = id;
    a.body = "{\"id\":" + std::to_string(id) + "}";
    return a;
}

std::optional<std::int64_t> Registry::find(std::string_view pubkey) const {
    for (const auto& a : agents_)
        if (a.pubkey == pubkey)
            return a.id;
    return std::nullopt;
}

// The registry is held by reference and must outlive the gate.
TunnelGate::TunnelGate(const Registry& registry, std::chrono::seconds window)
    : registry_(registry), window_(window) {}

// The checks run in a fixed order, and the nonce is recorded last: a request refused earlier, for
// example for its signature, does not use up its nonce.
TunnelVerdict TunnelGate::check(const TunnelRequest& r, std::chrono::system_clock::time_point now) {
    auto refuse = [](unsigned status, std::string reason) {
        TunnelVerdict v;
        v.status = status;
        v.reason = std::move(reason);
        return v;
    };
    if (!hasToken(r.connection, "upgrade") ||
        !hasToken(r.upgrade, "keldarwick-tunnel/1"))
        return refuse(400, "not an upgrade to keldarwick-tunnel/1");
    auto agent = registry_.find(r.key);
    auto raw = proto::decodeBase64Url(r.key);
    if (!agent || !raw || raw->size() != proto::publicKeySize)
        return refuse(403, "unknown agent key");
    auto stamp = parseInt(r.time);
    if (!stamp)
        return refuse(401, "bad timestamp");
    const std::int64_t nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The distance in unsigned arithmetic: between the ends of the signed range it does not fit
    // a signed 64-bit integer.
    const auto a = static_cast<std::uint64_t>(*stamp);
    const auto b = static_cast<std::uint64_t>(nowSec);
    // Subtracting the smaller from the larger gives the true distance in either direction: a stamp
    // of 1300 or of 700 at time 1000 gives 300, which a 300-second window still admits.
    const std::uint64_t skew = *stamp > nowSec ? a - b : b - a;
    if (skew > static_cast<std::uint64_t>(window_.count()))
        return refuse(401, "timestamp outside the allowed window");
    if (r.nonce.empty())
        return refuse(401, "missing nonce");
    std::span<const unsigned char, 32> pub(raw->data(), 32);
    // The signature covers the time text as received, not the parsed number, and the normalised
    // host, so a port or upper-case letters in Host make no difference.
    if (!proto::verify(pub, proto::message(hostName(r.host), r.time, r.nonce), r.sig))
        return refuse(401, "bad signature");

    // Nonces whose timestamps have left the window can no longer pass the time check.
    std::erase_if(nonces_, [&](const auto& e) { return e.second < nowSec - window_.count(); });
    // emplace does not insert a nonce that is already present, which is how a repeat shows. The
    // nonce alone is the key, so it must be unique across agents.
    if (!nonces_.emplace(r.nonce, *stamp).second)
        return refuse(401, "nonce reused");
    TunnelVerdict v;
    v.accepted = true;
    v.agent = *agent;
    return v;
}

} // namespace kw::trialedge
