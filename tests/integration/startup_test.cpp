// Start-up of the real binary: environments in, exit status and exact log lines out.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

class Startup : public ::testing::Test {
protected:
    void SetUp() override { dir = kwtest::makeTempDir(); }
    void TearDown() override { kwtest::removeTree(dir); }

    // Runs the agent to its exit; returns its log messages.
    std::vector<std::string> run(Env env, int wantStatus = 1) {
        if (!env.count("KW_STATE"))
            env["KW_STATE"] = dir + "/state";
        kwtest::Process p(kwtest::agentBinary(), {}, env);
        const int status = p.wait(20s);
        EXPECT_EQ(status, wantStatus) << p.output();
        output = p.output();
        return kwtest::logMessages(output);
    }

    std::string dir;
    std::string output;
};

const std::string notJoined =
    "not joined yet: set KW_JOIN to a join token from the console (it is used once)";

TEST_F(Startup, NeitherListIsFatal) {
    auto lines = run({});
    EXPECT_EQ(lines, std::vector<std::string>{"KW_ALLOW lists no hostnames"});
}

TEST_F(Startup, EmptyValuesCountAsUnset) {
    auto lines = run({{"KW_ALLOW", ""}, {"KW_ALLOW_TCP", ""}});
    EXPECT_EQ(lines, std::vector<std::string>{"KW_ALLOW lists no hostnames"});
}

TEST_F(Startup, TcpOnlyRunsWithNoWebNames) {
    auto lines = run({{"KW_ALLOW_TCP", "DB:5432 = 10.0.0.7:5432"}, {"KW_UPSTREAM", "x"}});
    ASSERT_EQ(lines.size(), 3u) << output;
    EXPECT_EQ(lines[0], "version 0.1.0, edge edge.keldarwick.net, forwarding ");
    EXPECT_EQ(lines[1], "TCP services: db:5432");
    EXPECT_EQ(lines[2], notJoined);
}

TEST_F(Startup, BlankTcpListLogsOnlyTheVersionLine) {
    auto lines = run({{"KW_ALLOW_TCP", " , ,, "}, {"KW_EDGE", ""}});
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_EQ(lines[0], "version 0.1.0, edge edge.keldarwick.net, forwarding ");
    EXPECT_EQ(lines[1], notJoined);
}

TEST_F(Startup, NamesAreSortedAndLowerCased) {
    auto lines = run({{"KW_ALLOW", "b.example.com,*.Example.com,App.Example.COM=10.0.0.5:8080"},
                      {"KW_UPSTREAM", "10.0.0.9:443"},
                      {"KW_EDGE", "Edge.Test"}});
    ASSERT_GE(lines.size(), 1u) << output;
    EXPECT_EQ(lines[0],
              "version 0.1.0, edge Edge.Test, forwarding *.example.com app.example.com b.example.com");
}

TEST_F(Startup, WebListErrorWinsOverTcpListError) {
    auto lines = run({{"KW_ALLOW", "*.com=1.2.3.4:5"}, {"KW_ALLOW_TCP", "db"}});
    EXPECT_EQ(lines, std::vector<std::string>{"*.com is too broad; use *.domain.tld or deeper"});
}

TEST_F(Startup, TcpListErrorIsFatal) {
    auto lines = run({{"KW_ALLOW", "a.example.com=1.2.3.4:5"}, {"KW_ALLOW_TCP", "db"}});
    EXPECT_EQ(lines,
              std::vector<std::string>{"KW_ALLOW_TCP entry \"db\" needs name:port=address:port"});
}

TEST_F(Startup, CaFileCases) {
    const std::string keyOnly = dir + "/key.pem";
    std::ofstream(keyOnly) << "-----BEGIN PRIVATE KEY-----\n"
                              "MC4CAQAwBQYDK2VwBCIEIB5nQ9qxr3Hh3h8hX1kXo9m0r4S3PzHcS0UwbQpI0cQ5\n"
                              "-----END PRIVATE KEY-----\n";
    auto lines = run({{"KW_ALLOW", "a.example.com=1.2.3.4:5"}, {"KW_CA_FILE", keyOnly}});
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_EQ(lines[0], "version 0.1.0, edge edge.keldarwick.net, forwarding a.example.com");
    EXPECT_EQ(lines[1], keyOnly + " holds no certificates");

    lines = run({{"KW_ALLOW", "a.example.com=1.2.3.4:5"}, {"KW_CA_FILE", dir + "/missing.pem"}});
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_EQ(lines[1], "open " + dir + "/missing.pem: no such file or directory");
}

TEST_F(Startup, KeyErrorIsFatalBeforeAnyTunnel) {
    const std::string blocker = dir + "/file";
    std::ofstream(blocker) << "x";
    auto lines = run({{"KW_ALLOW", "a.example.com=1.2.3.4:5"}, {"KW_STATE", blocker + "/state"}});
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_NE(lines[1].find(blocker), std::string::npos) << lines[1];
    for (const auto& l : lines)
        EXPECT_EQ(l.find("tunnel down"), std::string::npos);
}

} // namespace
