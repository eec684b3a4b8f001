// Join tokens and the checks of a signed tunnel request.
#include "base/file.hpp"
#include "support/process.hpp"
#include "trial-edge/registry.hpp"
#include "tunnelproto/proto.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace kw;
using namespace std::chrono_literals;
namespace te = kw::trialedge;
namespace proto = kw::tunnelproto;
using SysClock = std::chrono::system_clock;

// text is the encoded public half of priv, the form in which a key is sent when joining and looked
// up in the registry.
struct Key {
    std::array<unsigned char, 64> priv{};
    std::string text;
};

Key newKey() {
    Key k;
    auto r = proto::newKey();
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a Key.
    EXPECT_TRUE(r);
    k.priv = *r;
    // The public key is the last 32 of the 64 private key bytes, so it is cut out of priv and not
    // generated separately.
    k.text = proto::EncodeKey(std::span<const unsigned char, 32>(k.priv.data() + 32, 32));
    return k;
}

std::string joinBody(const std::string& token, const std::string& pub) {
    return proto::encode(proto::JoinRequest{token, pub});
}

// Every test gets its own directory, and agents.json does not exist in it until a join or the test
// itself writes it. Inside this namespace plain Registry means this fixture; the class under test
// has to be written te::Registry.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kwtest::makeTempDir();
        path = dir + "/agents.json";
    }
    void TearDown() override { kwtest::removeTree(dir); }
    std::string dir, path;
};

TEST_F(Registry, TokenWorksOnce) {
    te::Registry reg(path, {"t1", "t2"});
    // No file has been written yet, so this also shows that loading a missing file succeeds and
    // gives an empty registry.
    ASSERT_TRUE(reg.load());
    const Key a = newKey(), b = newKey();

    auto first = reg.join(joinBody("t1", a.text));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, "{\"id\":1}");
    EXPECT_EQ(first.id, 1);

    // A different key is used so that the refusal can only come from the spent token. The answer
    // is "token expired", not "unknown token", so the registry remembers used tokens apart from
    // those it never had. The refused join takes no id: b gets 2 on its next try.
    auto again = reg.join(joinBody("t1", b.text));
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(again.body, "{\"error\":\"token expired\"}");

    auto second = reg.join(joinBody("t2", b.text));
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "{\"id\":2}");
    EXPECT_EQ(reg.find(a.text), 1);
    EXPECT_EQ(reg.find(b.text), 2);
}

TEST_F(Registry, KnownKeyKeepsItsId) {
    te::Registry reg(path, {"t1", "t2"});
    const Key a = newKey();
    EXPECT_EQ(reg.join(joinBody("t1", a.text)).id, 1);
    // The second join offers a fresh token, yet a key that is already registered gets its old id
    // back and no second entry is added.
    EXPECT_EQ(reg.join(joinBody("t2", a.text)).id, 1);
    EXPECT_EQ(reg.agents().size(), 1u);
}

// name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct RefusalCase {
    std::string name;
    std::string body;
    unsigned status;
    std::string answer;
};

class JoinRefusals : public Registry, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(JoinRefusals, AnswerAndNothingRegistered) {
    te::Registry reg(path, {"good"});
    auto a = reg.join(GetParam().body);
    EXPECT_EQ(a.status, GetParam().status);
    EXPECT_EQ(a.body, GetParam().answer);
    // A refusal must leave no trace: no agent is added and the token "good" can still be used, so
    // an agent that sent a malformed body can try again with the same token.
    EXPECT_TRUE(reg.agents().empty());
    EXPECT_FALSE(reg.used("good"));
}

// 43 characters is the length of 32 bytes in base64 without padding, so the token cases are not
// refused for the key's length.
const std::string somePub = std::string(42, 'A') + "A";

// A body that cannot be read, lacks a field or has one of the wrong type gets 400, as does a
// malformed key, while a token that is not on the list gets 403. Tokens are compared exactly, so
// "GOOD" does not match "good".
INSTANTIATE_TEST_SUITE_P(
    all,
    JoinRefusals,
    ::testing::Values(
        RefusalCase{"unknown_token", joinBody("nope", somePub), 403,
                    R"({"error":"unknown token"})"},
        RefusalCase{"empty_token", joinBody("", somePub), 403, R"({"error":"unknown token"})"},
        RefusalCase{"token_case_matters", joinBody("GOOD", somePub), 403,
                    R"({"error":"unknown token"})"},
        RefusalCase{"short_key", joinBody("good", "abc"), 400, R"({"error":"bad public key"})"},
        RefusalCase{"padded_key", joinBody("good", somePub + "="), 400,
                    R"({"error":"bad public key"})"},
        RefusalCase{"not_json", "token=good", 400, R"({"error":"bad join request"})"},
        RefusalCase{"no_pubkey", R"({"token":"good"})", 400, R"({"error":"bad join request"})"},
        RefusalCase{"number_token", R"({"token":5,"pubkey":"x"})", 400,
                    R"({"error":"bad join request"})"}),
    [](const auto& p) { return p.param.name; });

TEST_F(Registry, AgentsAndUsedTokensSurviveARestart) {
    const Key a = newKey();
    {
        // The inner scope destroys this registry before the second one is built, so whatever the
        // second one knows must have come from the file.
        te::Registry reg(path, {"t1"});
        ASSERT_TRUE(reg.load());
        ASSERT_EQ(reg.join(joinBody("t1", a.text)).status, 200u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in st_mode and leaves the permissions: the
    // owner may read and write, others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The whole file is compared, so a change to its keys or their order shows up here, as it
    // would matter for files written earlier.
    EXPECT_EQ(*readFile(path),
              "{\"agents\":[{\"id\":1,\"pubkey\":\"" + a.text + "\"}],\"used\":[\"t1\"]}");

    // The token is still on the command line after the restart: it stays used.
    te::Registry reg(path, {"t1"});
    ASSERT_TRUE(reg.load());
    EXPECT_EQ(reg.find(a.text), 1);
    auto again = reg.join(joinBody("t1", newKey().text));
    EXPECT_EQ(again.reason, "token expired");
}

TEST_F(Registry, BrokenFileIsAnError) {
    ASSERT_TRUE(writeFile(path, "[1,2", 0600));
    te::Registry reg(path, {});
    auto r = reg.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), path + " is not an agents file");
}

TEST_F(Registry, UnwritableFileRefusesTheJoinAndKeepsTheToken) {
    // The parent directory does not exist, so saving fails. The join must then undo or withhold
    // its change in memory as well; otherwise the agent would be known until the next restart and
    // then vanish, with its token spent.
    te::Registry reg(dir + "/missing/agents.json", {"t1"});
    auto a = reg.join(joinBody("t1", newKey().text));
    EXPECT_EQ(a.status, 500u);
    EXPECT_TRUE(reg.agents().empty());
    EXPECT_FALSE(reg.used("t1"));
}

// ---- tunnel requests ------------------------------------------------------------------------

class Gate : public Registry {
protected:
    void SetUp() override {
        // The base set-up has to run first, because it creates the directory and fills in path,
        // which the registry below is built with.
        Registry::SetUp();
        reg = std::make_unique<te::Registry>(path, std::vector<std::string>{"t"});
        agent = newKey();
        // This is the first join on an empty registry, so the agent's id is 1, which the accepted
        // request is later checked against.
        ASSERT_EQ(reg->join(joinBody("t", agent.text)).status, 200u);
        gate = std::make_unique<te::TunnelGate>(*reg, 300s);
    }

    // A request signed by `k` for `signedHost` at `when`, sent with Host `host`.
    te::TunnelRequest request(const Key& k,
                              SysClock::time_point when,
                              const std::string& host = "edge.test",
                              const std::string& signedHost = "edge.test",
                              std::string nonce = "") {
        // An empty nonce asks for a fresh one, so two calls never collide by accident; a test of
        // reuse passes the earlier nonce explicitly.
        if (nonce.empty())
            nonce = *proto::newNonce();
        // The signature covers the host, the time and the nonce. The Host header and the key text
        // are filled in separately below, which lets a test send a host or key that differs from
        // what was signed.
        auto s = proto::Sign(std::span<const unsigned char, 64>(k.priv), signedHost, when, nonce);
        te::TunnelRequest r;
        r.host = host;
        r.connection = "Upgrade";
        r.upgrade = "keldarwick-tunnel/1";
        r.key = k.text;
        r.time = s.timestamp;
        r.nonce = nonce;
        r.sig = s.signature;
        return r;
    }

    std::unique_ptr<te::Registry> reg;
    // Declared after reg, so it is destroyed before the registry it was built from.
    std::unique_ptr<te::TunnelGate> gate;
    Key agent;
    // Read once for each test and passed to both signing and checking, so time differences are
    // exact and no test has to sleep.
    SysClock::time_point now = SysClock::now();
};

TEST_F(Gate, GoodRequestIsAccepted) {
    auto v = gate->check(request(agent, now), now);
    EXPECT_TRUE(v.accepted) << v.reason;
    EXPECT_EQ(v.agent, 1);
}

TEST_F(Gate, HostIsSignedLowerCasedWithoutPort) {
    // The agent signs its configured edge name lower-cased; the Host header carries it as
    // configured, possibly with a port.
    auto v = gate->check(request(agent, now, "Edge.TEST:8443", "EDGE.test"), now);
    // Both sides come down to "edge.test": the port and capitals of "Edge.TEST:8443" are dropped,
    // and "EDGE.test" is lower-cased for signing.
    EXPECT_TRUE(v.accepted) << v.reason;
}

// The window includes its ends and reaches both ways: 300s early or late passes, and 301s is
// refused in the table of refusals below.
TEST_F(Gate, ClockDifferenceUpToTheWindowIsAccepted) {
    EXPECT_TRUE(gate->check(request(agent, now - 300s), now).accepted);
    EXPECT_TRUE(gate->check(request(agent, now + 300s), now).accepted);
}

struct GateRefusal {
    std::string name;
    unsigned status;
    std::string reason;
};

// Each case starts from a request that would be accepted and spoils one thing, so the expected
// reason points to the one check that caught it. An unknown key gets 403, a failed signature or
// time check 401, and a request that is no tunnel upgrade 400.
TEST_F(Gate, Refusals) {
    const Key stranger = newKey();
    std::vector<std::pair<GateRefusal, te::TunnelRequest>> cases;
    auto add = [&](GateRefusal g, te::TunnelRequest r) { cases.emplace_back(g, r); };

    add({"unregistered_key", 403, "unknown agent key"}, request(stranger, now));
    {
        auto r = request(stranger, now);
        // The key named here is registered, so the lookup succeeds and the refusal has to come
        // from the signature.
        r.key = agent.text; // signed by another key
        add({"wrong_key", 401, "bad signature"}, r);
    }
    add({"other_host", 401, "bad signature"}, request(agent, now, "edge.test", "other.test"));
    {
        auto r = request(agent, now);
        // Picks 'B' if the character is already 'A' and 'A' otherwise, so the signature really
        // changes whatever it was.
        r.sig[10] = r.sig[10] == 'A' ? 'B' : 'A';
        add({"tampered_signature", 401, "bad signature"}, r);
    }
    {
        auto r = request(agent, now);
        r.nonce = *proto::newNonce(); // not what was signed
        add({"nonce_swapped", 401, "bad signature"}, r);
    }
    {
        auto r = request(agent, now);
        // One second more is still well inside the 300s window, so the request is refused for its
        // signature and not for its time.
        r.time = std::to_string(std::stoll(r.time) + 1); // not what was signed
        add({"time_changed", 401, "bad signature"}, r);
    }
    add({"old_time", 401, "timestamp outside the allowed window"}, request(agent, now - 301s));
    add({"future_time", 401, "timestamp outside the allowed window"}, request(agent, now + 301s));
    {
        auto r = request(agent, now);
        r.time = "12x";
        add({"bad_time", 401, "bad timestamp"}, r);
    }
    {
        auto r = request(agent, now);
        // The smallest 64-bit value parses as a number, so the answer is about the window and not
        // "bad timestamp". A plain subtraction from the current time would overflow a signed
        // 64-bit integer.
        r.time = "-9223372036854775808"; // its distance to now does not fit 64 bits
        add({"earliest_time", 401, "timestamp outside the allowed window"}, r);
    }
    {
        auto r = request(agent, now);
        r.sig.clear();
        add({"no_signature", 401, "bad signature"}, r);
    }
    {
        auto r = request(agent, now);
        r.upgrade = "websocket";
        add({"wrong_upgrade", 400, "not an upgrade to keldarwick-tunnel/1"}, r);
    }
    {
        auto r = request(agent, now);
        r.connection = "keep-alive";
        add({"no_connection_upgrade", 400, "not an upgrade to keldarwick-tunnel/1"}, r);
    }

    // All cases go through the same gate, one after another, so the count after the loop covers
    // every refusal together.
    for (const auto& [want, req] : cases) {
        auto v = gate->check(req, now);
        EXPECT_FALSE(v.accepted) << want.name;
        EXPECT_EQ(v.status, want.status) << want.name;
        EXPECT_EQ(v.reason, want.reason) << want.name;
    }
    EXPECT_EQ(gate->remembered(), 0u); // refused requests use up no nonce
}

TEST_F(Gate, NonceWorksOnce) {
    auto r = request(agent, now);
    EXPECT_TRUE(gate->check(r, now).accepted);
    // One second later the time and signature still hold, so only the remembered nonce can refuse
    // this request.
    auto again = gate->check(r, now + 1s);
    EXPECT_FALSE(again.accepted);
    EXPECT_EQ(again.status, 401u);
    EXPECT_EQ(again.reason, "nonce reused");
    // The same nonce signed afresh is still a reuse.
    auto resigned =
        gate->check(request(agent, now + 2s, "edge.test", "edge.test", r.nonce), now + 2s);
    EXPECT_EQ(resigned.reason, "nonce reused");
}

TEST_F(Gate, NoncesAreForgottenOnceTheirTimeIsOutOfTheWindow) {
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(gate->check(request(agent, now), now).accepted);
    // Each request drew its own nonce, so five accepted requests leave five entries.
    EXPECT_EQ(gate->remembered(), 5u);
    // At 301s the five earlier requests are too old to pass the time check, so their nonces need
    // not be kept to stop a replay. The next accepted request clears them and adds its own, which
    // leaves one.
    const auto later = now + 301s;
    EXPECT_TRUE(gate->check(request(agent, later), later).accepted);
    EXPECT_EQ(gate->remembered(), 1u);
}

} // namespace
