// The command line of kw-trial-edge.
#include "trial-edge/edge.hpp"
#include "trial-edge/options.hpp"

#include <gtest/gtest.h>

namespace {

namespace te = kw::trialedge;
using Args = std::vector<std::string>;

// With no arguments at all the parser still succeeds and picks serve, so running the bare program
// starts an edge reachable from this machine only. No token is invented: the list stays empty.
TEST(Options, DefaultsServeOnLoopback) {
    auto o = te::parseOptions({});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->command, te::Options::Command::serve);
    EXPECT_EQ(o->listen, "127.0.0.1:8443");
    EXPECT_EQ(o->publicAddr, "127.0.0.1:8080");
    EXPECT_EQ(o->name, "edge.test");
    EXPECT_TRUE(o->tokens.empty());
    EXPECT_TRUE(o->tcp.empty());
}

TEST(Options, ServeFlagsInBothForms) {
    auto o =
        te::parseOptions(Args{"serve", "--listen=127.0.0.1:1", "--public", "[::1]:2", "--state",
                              "/s", "--name=Edge.Local", "--token", "a", "--token=b", "--tcp",
                              "127.0.0.1:3=db:5432", "--tcp=127.0.0.1:4=cache:6379"});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->listen, "127.0.0.1:1");
    EXPECT_EQ(o->publicAddr, "[::1]:2");
    EXPECT_EQ(o->state, "/s");
    // The name is kept as typed; parsing does not lower-case it.
    EXPECT_EQ(o->name, "Edge.Local");
    EXPECT_EQ(o->tokens, (Args{"a", "b"}));
    ASSERT_EQ(o->tcp.size(), 2u);
    EXPECT_EQ(o->tcp[0].local, "127.0.0.1:3");
    EXPECT_EQ(o->tcp[0].target, "db:5432");
    EXPECT_EQ(o->tcp[1].target, "cache:6379");
}

TEST(Options, ConsoleTakesNames) {
    auto o = te::parseOptions(Args{"console", "--public", "127.0.0.1:9", "a.example.com", "b"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->command, te::Options::Command::console);
    EXPECT_EQ(o->publicAddr, "127.0.0.1:9");
    EXPECT_EQ(o->hosts, (Args{"a.example.com", "b"}));
}

TEST(Options, Help) {
    for (const Args& a : {Args{"--help"}, Args{"-h"}, Args{"serve", "--help"}}) {
        auto o = te::parseOptions(a);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->command, te::Options::Command::help);
    }
    EXPECT_NE(te::usage().find("--tcp LOCAL=TARGET"), std::string::npos);
}

TEST(Options, Errors) {
    // The texts are compared whole, so a change of wording breaks this table. An empty value
    // counts as a missing one ("--token="), and "=db:1" is refused although it has the separator,
    // because its local side is empty.
    const std::pair<Args, std::string> cases[] = {
        {{"--bogus"}, "unknown flag --bogus"},
        {{"--listen"}, "--listen needs a value"},
        {{"--tcp", "127.0.0.1:3"}, "--tcp needs LOCALADDR=TARGET, got \"127.0.0.1:3\""},
        {{"--tcp", "=db:1"}, "--tcp needs LOCALADDR=TARGET, got \"=db:1\""},
        {{"--token="}, "--token needs a value"},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"console", "--token", "x"}, "--token is not a flag of console"},
    };
    for (const auto& [args, text] : cases) {
        auto o = te::parseOptions(args);
        // Stops here on an unexpected success, since error() below is only meaningful for a failed
        // parse.
        ASSERT_FALSE(o) << text;
        EXPECT_EQ(o.error().text(), text);
    }
}

TEST(Endpoints, Parse) {
    EXPECT_EQ(te::endpointText(*te::parseEndpoint("127.0.0.1:80")), "127.0.0.1:80");
    EXPECT_EQ(te::endpointText(*te::parseEndpoint("localhost:81")), "127.0.0.1:81");
    EXPECT_EQ(te::endpointText(*te::parseEndpoint("[::1]:82")), "[::1]:82");
    // A port is required, must be a number and must fit 16 bits, so 70000 fails. Host names other
    // than localhost are refused rather than looked up.
    for (const char* bad :
         {"127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "example.com:80"})
        EXPECT_FALSE(te::parseEndpoint(bad)) << bad;
}

} // namespace
