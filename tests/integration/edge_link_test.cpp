// The edge link end to end: the real kw-agent against the real kw-trial-edge on loopback.
// Joining and the state files, the signed tunnel and its headers, redialing after a dropped
// session, back-off after a refused upgrade, the console and viewers through the public front,
// and TLS refusals.
#include "base/file.hpp"
#include "scripted_edge.hpp"
#include "support/process.hpp"
#include "support/road.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using kwtest::curl;
using kwtest::CurlAnswer;
using kwtest::Env;
using kwtest::Process;

// Compared whole with the agent's last log line in the no_token case, so a change of wording in
// the agent has to be made here too.
const std::string notJoined =
    "not joined yet: set KW_JOIN to a join token from the console (it is used once)";

// Splits at each newline and keeps blank lines inside the text: "a\n\nb\n" gives "a", "" and "b".
// A newline at the very end adds no empty entry, and empty text gives no lines. A last line still
// being written comes back as far as it has got.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // The rest of the text counts as a line; start then becomes size + 1, which ends the loop.
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Keeps the order of the lines. rfind with position 0 tests only the start of each line, so a
// prefix that turns up later in a line does not count.
std::vector<std::string> withPrefix(const std::vector<std::string>& all, const std::string& p) {
    std::vector<std::string> out;
    for (const auto& l : all)
        if (l.rfind(p, 0) == 0)
            out.push_back(l);
    return out;
}

// Permission bits only: the mask drops the file type. stat follows symbolic links. If it fails,
// the test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// One trial edge and any number of agents, all keeping their state under one temporary directory.
// startEdge() has to come before agentEnv(), which copies the edge's port into the agent's
// settings.
class EdgeLink : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kwtest::makeTempDir();
    }
    // The agents are let go before the edge is stopped, and the directory that holds the state of
    // both is removed last. The edge is null if a test never started one.
    void TearDown() override {
        agents.clear();
        if (edge)
            edge->stop();
        kwtest::removeTree(dir);
    }

    // Returns void because the ASSERT macros need it. The two tokens are the only ones this edge
    // is told of; the tests rely on "tok-1" being good for one join and on "tok-9" being unknown.
    void startEdge(const std::string& name = "edge.test") {
        edge = std::make_unique<Process>(
            kwtest::edgeBinary(),
            std::vector<std::string>{"--state", dir + "/edge", "--name", name, "--listen",
                                     "127.0.0.1:0", "--public", "127.0.0.1:0", "--token", "tok-1",
                                     "--token", "tok-2"},
            Env{});
        // The ports below are parsed from the output gathered so far, so this wait has to come
        // first.
        ASSERT_TRUE(edge->waitFor("ready ", 10s)) << edge->output();
        // The edge listens on ports of the system's choosing and reports them.
        agentPort = kwtest::reportedPort(edge->output(), "agents=");
        publicPort = kwtest::reportedPort(edge->output(), "public=");
        ASSERT_TRUE(agentPort && publicPort) << edge->output();
        pub = "http://127.0.0.1:" + std::to_string(publicPort);
    }

    // Settings that work as they stand; tests erase or replace single entries. The names are
    // unsorted and one has a capital so that the tests can see the agent normalise them. A new
    // state name gives a fresh agent, while the same name again finds the key and record of the
    // earlier run.
    Env agentEnv(const std::string& state = "agent") {
        return Env{{"KW_ALLOW", "b.example.com,A.example.com,*.dev.example.com"},
                   {"KW_UPSTREAM", "127.0.0.1:9"},
                   {"KW_ALLOW_TCP", "db:5432=127.0.0.1:9,cache:6379=127.0.0.1:9"},
                   {"KW_EDGE", "edge.test"},
                   {"KW_EDGE_IP", "127.0.0.1:" + std::to_string(agentPort)},
                   {"KW_STATE", dir + "/" + state},
                   {"KW_JOIN", "tok-1"},
                   {"KW_CA_FILE", dir + "/edge/ca.pem"}};
    }

    // Returns without waiting for any output. The reference stays good when more agents are
    // started, because the vector holds pointers and only those move when it grows.
    Process& startAgent(const Env& env) {
        agents.push_back(
            std::make_unique<Process>(kwtest::agentBinary(), std::vector<std::string>{}, env));
        return *agents.back();
    }

    // Starts an agent and waits until its tunnel is up.
    Process& connectedAgent(const Env& env) {
        Process& a = startAgent(env);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a timeout
        // the test is marked failed but goes on with the agent.
        EXPECT_TRUE(a.waitFor("connected to edge.test", 10s)) << a.output() << edge->output();
        return a;
    }

    // A state directory that already holds a membership record for `edgeName` (and a key the
    // agent creates on start).
    Env joinedState(const std::string& edgeName) {
        EXPECT_TRUE(kw::makeDirs(dir + "/joined", 0700));
        EXPECT_TRUE(kw::writeFile(dir + "/joined/joined.json",
                                  "{\"id\":1,\"edge\":\"" + edgeName + "\"}", 0600));
        // With no token the agent has only the record to go on; without that it would end with the
        // notJoined message.
        Env env = agentEnv("joined");
        env.erase("KW_JOIN");
        return env;
    }

    // Splits the output anew on every call, so a loop that waits for a line has to call it again
    // each round.
    std::vector<std::string> edgeLines() { return lines(edge->output()); }

    std::string dir;
    int agentPort = 0;
    int publicPort = 0;
    std::string pub;
    std::unique_ptr<Process> edge;
    std::vector<std::unique_ptr<Process>> agents;
};

TEST_F(EdgeLink, FirstStartJoinsAndOpensASignedTunnel) {
    startEdge();
    Process& a = connectedAgent(agentEnv());
    const auto log = kwtest::logMessages(a.output());
    // The whole log is compared, so an extra line fails too.
    // "b.example.com,A.example.com,*.dev.example.com" comes out in lower case and sorted, with '*'
    // ahead of the letters, and the TCP services are sorted the same way.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "version 0.1.0, edge edge.test, forwarding *.dev.example.com a.example.com "
                       "b.example.com",
                       "TCP services: cache:6379 db:5432",
                       "joined as agent 1; KW_JOIN is no longer needed", "connected to edge.test"}))
        << a.output();
    EXPECT_EQ(a.output().find("tok-1"), std::string::npos) << "the join token reached the log";

    const std::string state = dir + "/agent";
    // Compared byte for byte. joinedState() writes a record of this same form by hand, so the two
    // have to change together.
    EXPECT_EQ(*kw::readFile(state + "/joined.json"), "{\"id\":1,\"edge\":\"edge.test\"}");
    EXPECT_EQ(modeOf(state + "/joined.json"), 0600u);
    EXPECT_EQ(modeOf(state + "/agent.key"), 0600u);
    EXPECT_EQ(modeOf(state), 0700u);
    const std::string key = *kw::readFile(state + "/agent.key");
    // 44 characters with '=' at the end fit the base64 form of 32 bytes: 30 bytes make 40
    // characters, and the last 2 make three more and one '='. The exact size also rules out a
    // newline at the end of the file.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');

    const auto out = edgeLines();
    EXPECT_EQ(withPrefix(out, "joined "), std::vector<std::string>{"joined agent=1"});
    const auto tunnels = withPrefix(out, "tunnel agent=");
    ASSERT_EQ(tunnels.size(), 1u) << edge->output();
    // Matches the whole line, so a new field in the edge's report has to be added here. The edge
    // lists the names with commas where the agent's log has spaces. The nonce is 24 characters of
    // the URL-safe base64 alphabet, and the time is captured for the check below.
    static const std::regex line(
        "tunnel agent=1 hosts=\\*\\.dev\\.example\\.com,a\\.example\\.com,b\\.example\\.com "
        "tcp=cache:6379,db:5432 version=0\\.1\\.0 nonce=[A-Za-z0-9_-]{24} time=([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tunnels[0], m, line)) << tunnels[0];
    const long long t = std::stoll(m[1]);
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The two clock readings are taken at different moments, in different processes; 30 s either
    // way leaves room for a slow machine.
    EXPECT_LE(std::llabs(now - t), 30);
}

TEST_F(EdgeLink, SecondStartDoesNotJoin) {
    startEdge();
    {
        Process& first = connectedAgent(agentEnv());
        // Stopped before the second agent starts, so the two never use the same state directory at
        // once.
        first.stop();
    }
    const std::string key = *kw::readFile(dir + "/agent/agent.key");
    Process& second = connectedAgent(agentEnv()); // KW_JOIN still holds the used token
    const auto log = kwtest::logMessages(second.output());
    ASSERT_GE(log.size(), 4u) << second.output();
    // Entries 0 and 1 are the version and TCP lines. This one lacks "; KW_JOIN is no longer
    // needed", which the agent adds only in the run that joins.
    EXPECT_EQ(log[2], "joined as agent 1");
    EXPECT_EQ(log[3], "connected to edge.test");
    EXPECT_EQ(*kw::readFile(dir + "/agent/agent.key"), key);
    EXPECT_EQ(withPrefix(edgeLines(), "joined ").size(), 1u);
    // A second join attempt with the used token would have been refused and logged here, so no
    // such line means that none was made.
    EXPECT_EQ(withPrefix(edgeLines(), "join refused").size(), 0u);
    // The space after the 1 keeps an agent 10 or 11 from matching.
    EXPECT_EQ(withPrefix(edgeLines(), "tunnel agent=1 ").size(), 2u);
}

TEST_F(EdgeLink, JoinFailuresEndTheAgent) {
    startEdge();
    // Spends tok-1, which the used_token case below depends on.
    connectedAgent(agentEnv("first")).stop();

    struct Case {
        std::string name;
        std::string token; // empty: KW_JOIN unset
        std::string message;
    };
    const Case cases[] = {
        {"used_token", "tok-1", "join refused (403): token expired"},
        {"unknown_token", "tok-9", "join refused (403): unknown token"},
        {"no_token", "", notJoined},
    };
    for (const auto& c : cases) {
        // A state directory for each case, so that no agent finds a record left by another and
        // skips the join.
        Env env = agentEnv("state-" + c.name);
        if (c.token.empty())
            env.erase("KW_JOIN");
        else
            env["KW_JOIN"] = c.token;
        Process& a = startAgent(env);
        // A refused or impossible join ends the process with status 1, unlike a refused tunnel,
        // which is retried.
        EXPECT_EQ(a.wait(10s), 1) << c.name << ": " << a.output();
        const auto log = kwtest::logMessages(a.output());
        ASSERT_FALSE(log.empty()) << c.name;
        EXPECT_EQ(log.back(), c.message) << c.name;
        EXPECT_EQ(a.output().find("tunnel down"), std::string::npos) << c.name;
        EXPECT_FALSE(kw::readFile(dir + "/state-" + c.name + "/joined.json")) << c.name;
    }
    // The edge's lines may be read later than the agent's exit is seen, so they are waited for and
    // not looked up at once.
    EXPECT_TRUE(edge->waitFor("join refused: token expired", 10s));
    EXPECT_TRUE(edge->waitFor("join refused: unknown token", 10s));
}

TEST_F(EdgeLink, DroppedSessionIsRedialedWithANewNonce) {
    startEdge();
    Process& a = connectedAgent(agentEnv());
    CurlAnswer drop = curl({"-X", "POST", pub + "/__trial/drop"});
    EXPECT_EQ(drop.status, 200) << drop.head;
    // Both ends have to report the drop before the redial is looked for; the agent then waits 1 s,
    // well inside the 8 s allowed below.
    ASSERT_TRUE(edge->waitFor("tunnel ended: session shutdown", 10s)) << edge->output();
    ASSERT_TRUE(a.waitFor("retrying in 1s", 10s)) << a.output();

    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (withPrefix(edgeLines(), "tunnel agent=").size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        edge->waitFor("\n\n", 100ms); // only drains the output
    const auto tunnels = withPrefix(edgeLines(), "tunnel agent=");
    ASSERT_EQ(tunnels.size(), 2u) << edge->output();
    // "nonce=" is 6 characters and the value 24, so 30 characters take in the field and nothing of
    // the time after it, which could differ by itself.
    auto nonce = [](const std::string& l) { return l.substr(l.find("nonce="), 30); };
    EXPECT_NE(nonce(tunnels[0]), nonce(tunnels[1]));

    const auto log = kwtest::logMessages(a.output());
    const auto down = withPrefix(log, "tunnel down: ");
    ASSERT_EQ(down.size(), 1u) << a.output();
    // Only the ending is compared; the reason the agent gives for the drop is left open here.
    EXPECT_EQ(down[0].substr(down[0].size() - std::string("; retrying in 1s").size()),
              "; retrying in 1s");
    // The edge logs the tunnel before the agent has read the answer and logged it.
    auto connections = [&a] {
        const auto l = kwtest::logMessages(a.output());
        return std::count(l.begin(), l.end(), "connected to edge.test");
    };
    // 200 rounds of at most 50 ms: gives up after about 10 s.
    for (int i = 0; i < 200 && connections() < 2; ++i)
        a.waitFor("\n\n", 50ms); // only drains the output
    EXPECT_EQ(connections(), 2);
}

TEST_F(EdgeLink, RefusedUpgradeBacksOff) {
    startEdge();
    // Set before the agent starts, so that its very first upgrade is refused and the back-off is
    // seen from its first step.
    CurlAnswer refuse = curl({"-X", "POST", pub + "/__trial/refuse?status=503"});
    ASSERT_EQ(refuse.status, 200) << refuse.head;
    Process& a = startAgent(agentEnv()); // joining is not affected
    // This line comes with the second refusal: the first attempt fails and waits 1 s, the next
    // fails and announces 2 s. Both are then in the log.
    ASSERT_TRUE(a.waitFor("retrying in 2s", 8s)) << a.output();
    const auto down = withPrefix(kwtest::logMessages(a.output()), "tunnel down: ");
    ASSERT_EQ(down.size(), 2u) << a.output();
    EXPECT_EQ(down[0], "tunnel down: edge answered 503: trial edge refuses tunnels for now; "
                       "retrying in 1s");
    EXPECT_EQ(down[1], "tunnel down: edge answered 503: trial edge refuses tunnels for now; "
                       "retrying in 2s");
    EXPECT_EQ(withPrefix(edgeLines(), "tunnel refused: status 503").size(), 2u);

    // Accepting again: the attempt after the 2 s wait gets through.
    ASSERT_EQ(curl({"-X", "POST", pub + "/__trial/refuse?status=0"}).status, 200);
    EXPECT_TRUE(a.waitFor("connected to edge.test", 6s)) << a.output();
}

TEST_F(EdgeLink, ConsoleReachesTheControlEndpoint) {
    startEdge();
    Process& a = connectedAgent(agentEnv());
    // One name for each outcome: the first matches *.dev.example.com once its capital and trailing
    // space are gone, the second is outside KW_ALLOW, and the third is already shared without the
    // console.
    CurlAnswer c = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data",
                         R"({"hosts":["X.dev.example.com ","other.net","a.example.com"]})",
                         pub + "/__trial/console"});
    EXPECT_EQ(c.exit, 0);
    EXPECT_EQ(c.status, 200) << c.head;
    EXPECT_NE(c.head.find("\r\nContent-Type: application/json"), std::string::npos) << c.head;
    EXPECT_EQ(c.body, "{\"active\":[\"a.example.com\",\"b.example.com\",\"x.dev.example.com\"],"
                      "\"ignored\":[\"other.net\"]}\n");
    // One and not two, since a.example.com was active before the request.
    ASSERT_TRUE(a.waitFor("console turned on 1 names", 10s)) << a.output();
    const auto log = kwtest::logMessages(a.output());
    // The line for the names turned on and the one for those ignored.
    EXPECT_EQ(withPrefix(log, "console ").size(), 2u);
    EXPECT_NE(
        std::find(log.begin(), log.end(), "console names outside KW_ALLOW ignored: other.net"),
        log.end());

    // The console command sends the same request and prints the answer.
    Process cmd(kwtest::edgeBinary(),
                {"console", "--public", "127.0.0.1:" + std::to_string(publicPort)}, Env{});
    EXPECT_EQ(cmd.wait(10s), 0) << cmd.output();
    // x.dev.example.com is gone again: a request replaces the names of the one before it, and this
    // one names none. The names written out in KW_ALLOW stay active. With nothing ignored the
    // field is null, not an empty list.
    EXPECT_EQ(cmd.output(),
              "{\"active\":[\"a.example.com\",\"b.example.com\"],\"ignored\":null}\n");
}

// Control characters in the console's names are escaped in the agent's log: every line the
// agent writes is still one line of its own.
TEST_F(EdgeLink, ConsoleNamesReachTheLogEscaped) {
    startEdge();
    Process& a = connectedAgent(agentEnv());
    CurlAnswer c = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data",
                         R"({"hosts":["evil\n\u001b[2Jkw-agent 2025/01/01 00:00:00 forged.net"]})",
                         pub + "/__trial/console"});
    EXPECT_EQ(c.status, 200) << c.head;
    ASSERT_TRUE(a.waitFor("console turned on 0 names", 10s)) << a.output();
    const auto log = kwtest::logMessages(a.output());
    // The name is logged in lower case like any other, hence "[2j" for the "[2J" that was sent.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "console names outside KW_ALLOW ignored: evil\\n\\x1b[2jkw-agent "
                        "2025/01/01 00:00:00 forged.net"),
              log.end())
        << a.output();
    // Checks the raw output, not the parsed messages: had the newline got through, the part after
    // it would be a line that does not start with "kw-agent ".
    for (const auto& l : lines(a.output())) {
        if (!l.empty()) {
            EXPECT_EQ(l.rfind("kw-agent ", 0), 0u) << l;
        }
    }
    EXPECT_EQ(a.output().find('\x1b'), std::string::npos);
}

// State files are never used through a symbolic link; a link where joined.json belongs stops the
// agent before it spends the single-use token.
TEST_F(EdgeLink, LinkedStateFilesStopTheAgent) {
    startEdge();
    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_TRUE(kw::makeDirs(elsewhere, 0700));
    // A valid record, so an agent that followed the link would start as already joined and not
    // fail by chance.
    ASSERT_TRUE(kw::writeFile(elsewhere + "/joined.json", R"({"id":1,"edge":"edge.test"})", 0600));

    struct Case {
        std::string state;
        std::string file;
        std::string target;
    };
    // The key link points to a file that does not exist, which tests creating through a link; the
    // record link points to one that does, which tests reading through it.
    const Case cases[] = {{"link-key", "agent.key", elsewhere + "/agent.key"},
                          {"link-record", "joined.json", elsewhere + "/joined.json"}};
    for (const auto& c : cases) {
        const std::string state = dir + "/" + c.state;
        ASSERT_TRUE(kw::makeDirs(state, 0700));
        const std::string path = state + "/" + c.file;
        ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
        Process& a = startAgent(agentEnv(c.state));
        EXPECT_EQ(a.wait(10s), 1) << c.file << ": " << a.output();
        const auto log = kwtest::logMessages(a.output());
        ASSERT_FALSE(log.empty()) << c.file;
        EXPECT_EQ(log.back(), "open " + path + ": is a symbolic link") << c.file;
    }
    EXPECT_FALSE(kw::readFile(elsewhere + "/agent.key")) << "a key was written through the link";
    EXPECT_EQ(*kw::readFile(elsewhere + "/joined.json"), R"({"id":1,"edge":"edge.test"})");
    // Neither agent got as far as joining, so tok-1 is still unspent for the start below.
    EXPECT_TRUE(withPrefix(edgeLines(), "joined ").empty()) << edge->output();

    // The token was not spent: with the link gone, the same state directory joins with it.
    ASSERT_EQ(::unlink((dir + "/link-record/joined.json").c_str()), 0);
    // Unlinking removed the link and not its target, so this directory has no record and the agent
    // has to join.
    Process& a = connectedAgent(agentEnv("link-record"));
    const auto log = kwtest::logMessages(a.output());
    EXPECT_NE(std::find(log.begin(), log.end(), "joined as agent 1; KW_JOIN is no longer needed"),
              log.end())
        << a.output();
}

TEST_F(EdgeLink, NameNotSharedGets421) {
    startEdge();
    Process& a = connectedAgent(agentEnv());
    // Mixed case and a port, to show that the log quotes the Host header just as the viewer sent
    // it.
    CurlAnswer c = curl({"-H", "Host: Nope.example.org:8080", pub + "/some/path"});
    EXPECT_EQ(c.status, 421) << c.head;
    EXPECT_EQ(c.body, "Keldarwick agent: this hostname is not shared.\n");
    EXPECT_NE(c.head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_TRUE(a.waitFor("refused host \"Nope.example.org:8080\"", 10s)) << a.output();

    // A wildcard name stays unshared until the console turns it on.
    CurlAnswer off = curl({"-H", "Host: y.dev.example.com", pub + "/"});
    EXPECT_EQ(off.status, 421);
}

TEST_F(EdgeLink, NoAgentMeans502) {
    startEdge();
    // With no tunnel the edge answers by itself. The 502 tells this apart from the 421 that an
    // agent gives for a name it does not share.
    CurlAnswer c = curl({pub + "/"});
    EXPECT_EQ(c.status, 502);
    EXPECT_EQ(c.body, "no agent connected\n");
}

struct TlsCase {
    std::string name;
    std::string edgeName;   // the name in the edge's certificate
    bool caFile;            // whether the agent gets KW_CA_FILE
    std::string joinedEdge; // KW_EDGE and the name in joined.json
    std::string reason;     // what the handshake reports
    bool oldTls = false;    // instead a scripted edge, trusted, that offers TLS 1.1 at most
};

class EdgeLinkTls : public EdgeLink, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(EdgeLinkTls, RefusedInTheHandshake) {
    const auto& c = GetParam();
    startEdge(c.edgeName);
    // Starting from a record skips the join, so the handshake that fails is the one for the
    // tunnel.
    Env env = joinedState(c.joinedEdge);
    env["KW_EDGE"] = c.joinedEdge;
    if (!c.caFile)
        env.erase("KW_CA_FILE");
    std::unique_ptr<kwroad::ScriptedEdge> old;
    if (c.oldTls) {
        old = std::make_unique<kwroad::ScriptedEdge>(
            dir, kwroad::ScriptedEdge::Options{.tls11Only = true});
        // Lays the scripted edge's settings over those for the real one, so the agent dials the
        // scripted edge. The real edge keeps running and should see nothing.
        for (const auto& [k, v] : old->agentEnv("old"))
            env[k] = v;
    }
    Process& a = startAgent(env);
    if (old) {
        auto conn = old->accept();
        ASSERT_TRUE(conn) << a.output();
        // The test plays the server's side here, and its handshake has to fail too.
        EXPECT_FALSE(conn->handshake());
    }
    ASSERT_TRUE(a.waitFor("retrying in 1s", 8s)) << a.output();
    const auto down = withPrefix(kwtest::logMessages(a.output()), "tunnel down: ");
    ASSERT_EQ(down.size(), 1u) << a.output();
    // The text before the reason is left open; the reason itself has to be complete up to the ";
    // retrying".
    EXPECT_NE(down[0].find(": " + c.reason + "; retrying in 1s"), std::string::npos) << down[0];
    EXPECT_TRUE(a.running());
    // The short prefix covers both "tunnel agent=" and "tunnel refused": the agent gave up before
    // it sent an upgrade request.
    EXPECT_EQ(withPrefix(edgeLines(), "tunnel").size(), 0u) << edge->output();
}

// In name_mismatch the certificate is for edge.test while the agent expects other.test, though it
// has the right CA file. In system_roots_only the name is right but the issuer is unknown to the
// agent.
INSTANTIATE_TEST_SUITE_P(
    all,
    EdgeLinkTls,
    ::testing::Values(TlsCase{"name_mismatch", "edge.test", true, "other.test",
                              "certificate verify failed: hostname mismatch"},
                      TlsCase{"system_roots_only", "edge.test", false, "edge.test",
                              "certificate verify failed: unable to get local issuer certificate"},
                      TlsCase{"tls_1_1_only", "edge.test", true, "edge.test",
                              "tlsv1 alert protocol version (SSL routines)", true}),
    [](const auto& p) { return p.param.name; });

TEST_F(EdgeLink, UnregisteredKeyIsRefusedByTheEdge) {
    startEdge();
    Process& a = startAgent(joinedState("edge.test")); // a record, but the edge never saw the key
    ASSERT_TRUE(a.waitFor("retrying in 1s", 8s)) << a.output();
    const auto down = withPrefix(kwtest::logMessages(a.output()), "tunnel down: ");
    ASSERT_EQ(down.size(), 1u) << a.output();
    // The same status as a refused join, but here the agent keeps running and tries again after
    // the usual first wait.
    EXPECT_EQ(down[0], "tunnel down: edge answered 403: unknown agent key; retrying in 1s");
    EXPECT_TRUE(edge->waitFor("tunnel refused: unknown agent key", 10s));
}

} // namespace
