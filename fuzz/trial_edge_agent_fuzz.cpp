// Fuzz target: what the trial edge reads from an agent's bytes. Mode bit 0 of the first byte
// picks the tunnel request over the join request.
//
// Join: the rest is the body, given to a registry with two tokens. A refusal has its status and
// the body {"error":"<reason>"} with one of the refusal texts; an accepted join gives the id the
// agent reads back, registers a well-formed key, uses the token up (joining again is "token
// expired") and survives a reload of agents.json.
//
// Tunnel: the rest is NUL-separated fields: Host, Connection, Upgrade, X-Kw-Key (empty: the
// registered key), X-Kw-Time (empty: the edge's clock), X-Kw-Nonce, X-Kw-Sig (empty: a valid
// signature by the registered key). The verdict is the one the checks give in their order; an
// accepted request carries the registered key's own signature of the signed text, and the same
// request again is refused as a reused nonce.
#include "base/text.hpp"
#include "trial-edge/registry.hpp"
#include "tunnelproto/proto.hpp"

#include "net/framing.hpp"

#include <boost/json/parse.hpp>

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace kw;
namespace proto = kw::tunnelproto;
namespace te = kw::trialedge;
using std::chrono::system_clock;

void check(bool ok) {
    if (!ok)
        std::abort();
}

constexpr std::int64_t nowSec = 1800000000;
constexpr std::int64_t window = 300;

struct Fixture {
    std::filesystem::path dir; // of this process, removed at its end
    std::string path;          // agents.json in it
    std::array<unsigned char, 64> key{};
    std::string keyText;

    Fixture() {
        dir = std::filesystem::temp_directory_path() /
              ("kw-fuzz-trial-edge-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "agents.json").string();
        std::array<unsigned char, 32> seed{};
        seed.fill(7);
        key = proto::keyFromSeed(seed).value();
        keyText = proto::EncodeKey(std::span<const unsigned char, 32>(key.data() + 32, 32));
    }

    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The registered key's signature of `msg`, computed here and not by the code under test.
    std::string sign(std::string_view msg) const {
        EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::array<unsigned char, 64> sig{};
        std::size_t len = sig.size();
        check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        return proto::base64Url(sig);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void checkJoin(std::string_view body) {
    const Fixture& f = fixture();
    std::filesystem::remove(f.path);
    te::Registry reg(f.path, {"tok-1", "tok-2"});
    const te::JoinAnswer a = reg.join(body);
    if (a.status != 200) {
        check(a.body == "{\"error\":" + proto::jsonString(a.reason) + "}");
        check((a.status == 400 && (a.reason == "bad join request" || a.reason == "bad public key")) ||
              (a.status == 403 && a.reason == "unknown token"));
        check(reg.agents().empty());
        return;
    }
    check(a.body == "{\"id\":1}" && a.id == 1);
    check(proto::decodeJoinResponse(a.body).ID == a.id);
    check(reg.agents().size() == 1);
    const std::string& key = reg.agents()[0].pubkey;
    const auto raw = proto::decodeBase64Url(key);
    check(raw && raw->size() == proto::publicKeySize);
    check(proto::EncodeKey(std::span<const unsigned char, 32>(raw->data(), 32)) == key);
    check(reg.find(key) == 1);
    check(reg.used("tok-1") != reg.used("tok-2"));

    const te::JoinAnswer again = reg.join(body);
    check(again.status == 403 && again.reason == "token expired");
    te::Registry reloaded(f.path, {});
    check(reloaded.load().has_value());
    check(reloaded.agents().size() == 1 && reloaded.agents()[0].pubkey == key &&
          reloaded.agents()[0].id == 1);
}

std::optional<std::int64_t> integer(std::string_view s) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// The refusal (status, reason) the checks give in their order, or {0, ""} for acceptance.
std::pair<unsigned, std::string> expected(const te::TunnelRequest& r) {
    const Fixture& f = fixture();
    if (!hasToken(r.connection, "upgrade") || !hasToken(r.upgrade, "keldarwick-tunnel/1"))
        return {400, "not an upgrade to keldarwick-tunnel/1"};
    if (r.key != f.keyText)
        return {403, "unknown agent key"};
    const auto stamp = integer(r.time);
    if (!stamp)
        return {401, "bad timestamp"};
    const __int128 skew = static_cast<__int128>(*stamp) - nowSec;
    if (skew > window || skew < -window)
        return {401, "timestamp outside the allowed window"};
    if (r.nonce.empty())
        return {401, "missing nonce"};
    if (r.sig != f.sign(proto::message(te::hostName(r.host), r.time, r.nonce)))
        return {401, "bad signature"};
    return {0, ""};
}

void checkTunnel(std::string_view rest) {
    const Fixture& f = fixture();
    std::string field[7];
    for (auto& s : field) {
        const auto nul = rest.find('\0');
        s = std::string(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    te::TunnelRequest r{field[0], field[1], field[2], field[3], field[4], field[5], field[6]};
    if (r.key.empty())
        r.key = f.keyText;
    if (r.time.empty())
        r.time = std::to_string(nowSec);
    if (r.sig.empty())
        r.sig = f.sign(proto::message(te::hostName(r.host), r.time, r.nonce));

    static te::Registry reg = [&] {
        std::filesystem::remove(f.path);
        te::Registry made(f.path, {"tok"});
        check(made.join("{\"token\":\"tok\",\"pubkey\":\"" + f.keyText + "\"}").status == 200);
        return made;
    }();
    te::TunnelGate gate(reg, std::chrono::seconds(window));
    const auto now = system_clock::time_point(std::chrono::seconds(nowSec));
    const te::TunnelVerdict v = gate.check(r, now);
    const auto [status, reason] = expected(r);
    check(v.accepted == (status == 0) && v.status == status && v.reason == reason);
    if (!v.accepted)
        return;
    check(v.agent == 1);
    const te::TunnelVerdict again = gate.check(r, now);
    check(!again.accepted && again.status == 401 && again.reason == "nonce reused");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        checkTunnel(rest);
    else
        checkJoin(rest);
    return 0;
}
