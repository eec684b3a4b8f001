/*
 * Checks the path from a Host value to a routing decision: the name is lower-cased and freed of
 * its port, matched to a fixed entry or to the one pattern that covers it, and reported as an
 * address plus a routed flag. Two tables of strings exercise the free functions, and a fixture
 * with one fixed name and one pattern exercises the agent. The set given to replaceActive is the
 * state that changes the answers, so the order of calls within a test matters. The last test swaps
 * that set while other threads read it.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kw::agent::Agent;
using kw::agent::hostOnly;
using kw::agent::Route;
using kw::agent::wildcardFor;
using Names = std::vector<std::string>;

struct MapCase {
    const char* name;
    std::string in;
    // nullopt means that the name has no pattern, which differs from an empty result.
    std::optional<std::string> want;
};
// Becomes part of the test's name, so a row's name must be unique within its table and use only
// letters, digits and underscores.
std::string mapName(const ::testing::TestParamInfo<MapCase>& p) { return p.param.name; }

class HostOnlyTest : public ::testing::TestWithParam<MapCase> {};
// want is dereferenced without a check, so each row of this table must hold a value.
TEST_P(HostOnlyTest, reduces) { EXPECT_EQ(hostOnly(GetParam().in), *GetParam().want); }
// Brackets go only together with a port: [::1]:443 gives ::1, but [::1] stays whole. Input that
// does not split into host and port, such as a:b:c or A]b:1, keeps its colons yet is still
// lower-cased. In the unicode row the literals are broken after the escape because b and e are hex
// digits and would be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    Routing, HostOnlyTest,
    ::testing::Values(MapCase{"port_removed", "App.Example.com:8443", "app.example.com"},
                      MapCase{"no_port", "App.Example.com", "app.example.com"},
                      MapCase{"upper_with_port", "APP.Example.COM:443", "app.example.com"},
                      MapCase{"empty_port", "app.example.com:", "app.example.com"},
                      MapCase{"ipv6", "[::1]:443", "::1"},
                      MapCase{"ipv6_upper", "[FD00::A]:443", "fd00::a"},
                      MapCase{"ipv6_no_port", "[::1]", "[::1]"},
                      MapCase{"trailing_dot", "example.com.", "example.com."},
                      MapCase{"too_many_colons", "a:b:c", "a:b:c"},
                      MapCase{"stray_bracket", "A]b:1", "a]b:1"},
                      MapCase{"no_trimming", " App.example.com ", " app.example.com "},
                      MapCase{"unicode", "\xc3\x9c" "ber.example:1", "\xc3\xbc" "ber.example"},
                      MapCase{"invalid_utf8_kept", "A\xff:1", "a\xff"},
                      MapCase{"empty", "", ""}),
    mapName);

class WildcardForTest : public ::testing::TestWithParam<MapCase> {};
TEST_P(WildcardForTest, finds) { EXPECT_EQ(wildcardFor(GetParam().in), GetParam().want); }
// The first label is swapped for a star, which takes a non-empty first label and at least two
// dots. So a..com gives *..com despite its empty middle label, while .example.com has two dots but
// nothing before the first, and x.y has only one dot.
INSTANTIATE_TEST_SUITE_P(
    Routing, WildcardForTest,
    ::testing::Values(MapCase{"three_labels", "a.example.com", "*.example.com"},
                      MapCase{"first_label_only", "a.b.example.com", "*.b.example.com"},
                      MapCase{"x_y_z", "x.y.z", "*.y.z"},
                      MapCase{"pattern_gives_itself", "*.example.com", "*.example.com"},
                      MapCase{"empty_label", "a..com", "*..com"},
                      MapCase{"two_labels", "example.com", std::nullopt},
                      MapCase{"x_y", "x.y", std::nullopt},
                      MapCase{"leading_dot", ".example.com", std::nullopt},
                      MapCase{"no_dot", "localhost", std::nullopt},
                      MapCase{"empty", "", std::nullopt}),
    mapName);

class RoutingTest : public ::testing::Test {
protected:
    // Must stay declared before agent: the agent refers to this logger, and members are built in
    // order and destroyed in reverse.
    kw::Logger log{[](std::string_view) {}};
    std::unique_ptr<Agent> agent = Agent::NewAgent(
        {{"app.example.com", "10.0.0.5:443"}, {"*.example.com", "10.0.0.9:443"}}, log);

    void expectRoute(std::string_view host, const std::string& address, bool routed) {
        const Route r = agent->route(host);
        EXPECT_EQ(r.address, address) << host;
        EXPECT_EQ(r.routed, routed) << host;
    }
};

TEST_F(RoutingTest, FixedNameIsAlwaysRouted) {
    expectRoute("app.example.com", "10.0.0.5:443", true);
    // A fixed name wins over the pattern that also covers it, whether or not it is turned on.
    agent->replaceActive({"app.example.com"});
    expectRoute("app.example.com", "10.0.0.5:443", true);
}

TEST_F(RoutingTest, CoveredNameNeedsActivation) {
    // The pattern already supplies the address; only the flag waits for activation.
    expectRoute("dev.example.com", "10.0.0.9:443", false);
    agent->replaceActive({"dev.example.com"});
    expectRoute("dev.example.com", "10.0.0.9:443", true);
    // Activation counts per name, so turning on dev does nothing for qa under the same pattern.
    expectRoute("qa.example.com", "10.0.0.9:443", false);
    // A new list replaces the old one whole.
    agent->replaceActive({"qa.example.com"});
    expectRoute("dev.example.com", "10.0.0.9:443", false);
    expectRoute("qa.example.com", "10.0.0.9:443", true);
}

TEST_F(RoutingTest, NamesNoPatternCovers) {
    // Turning a name on is not enough: without a table entry or pattern that covers it, there is
    // no address to route to.
    agent->replaceActive({"a.dev.example.com", "example.com", "dev.other.com"});
    expectRoute("a.dev.example.com", "", false); // its pattern would be *.dev.example.com
    expectRoute("example.com", "", false);
    expectRoute("dev.other.com", "", false);
    expectRoute("", "", false);
    // Names are compared as given (route expects hostOnly's result): an upper-case spelling of
    // the fixed name is only a name the pattern covers, and it is not turned on.
    expectRoute("App.example.com", "10.0.0.9:443", false);
}

TEST_F(RoutingTest, PatternIsRoutedOnlyWhenItselfActive) {
    // Though it is a key of the table, a pattern is not treated as a fixed name, so it starts
    // unrouted.
    expectRoute("*.example.com", "10.0.0.9:443", false);
    agent->replaceActive({"dev.example.com"});
    expectRoute("*.example.com", "10.0.0.9:443", false);
    agent->replaceActive({"*.example.com"});
    expectRoute("*.example.com", "10.0.0.9:443", true);
}

TEST_F(RoutingTest, ActiveListsFixedAndTurnedOnNames) {
    EXPECT_EQ(agent->Active(), (Names{"app.example.com"}));
    agent->replaceActive({"dev.example.com", "app.example.com"});
    // The fixed name appears twice, once from the table and once from the turned-on set: the list
    // is sorted but duplicates stay.
    EXPECT_EQ(agent->Active(), (Names{"app.example.com", "app.example.com", "dev.example.com"}));
    agent->replaceActive({"*.example.com", "b.example.com"});
    // The star sorts before letters in byte order.
    EXPECT_EQ(agent->Active(), (Names{"*.example.com", "app.example.com", "b.example.com"}));
    agent->replaceActive({});
    EXPECT_EQ(agent->Active(), (Names{"app.example.com"}));
}

TEST(Routing, NewAgentLowerCasesKeysAndStartsEmpty) {
    kw::Logger log{[](std::string_view) {}};
    const auto agent = Agent::NewAgent({{"App.Example.COM", "10.0.0.5:443"}}, log);
    EXPECT_EQ(agent->allowedTable(), (kw::config::Table{{"app.example.com", "10.0.0.5:443"}}));
    EXPECT_TRUE(agent->tcpTable().empty());
    EXPECT_TRUE(agent->TCPTargets().empty());
    EXPECT_TRUE(agent->isRemote());
    // Comparing addresses shows that the agent uses the caller's logger, not a copy.
    EXPECT_EQ(&agent->logger(), &log);
    agent->setRemote(false);
    EXPECT_FALSE(agent->isRemote());
}

TEST(Routing, EmptyAllowListRoutesNothing) {
    kw::Logger log{[](std::string_view) {}};
    const auto agent = Agent::NewAgent({}, log);
    agent->replaceActive({"dev.example.com"});
    for (const char* host : {"dev.example.com", "app.example.com", "*.example.com", ""}) {
        const Route r = agent->route(host);
        EXPECT_FALSE(r.routed) << host;
        EXPECT_EQ(r.address, "") << host;
    }
    agent->replaceActive({});
    EXPECT_TRUE(agent->Active().empty());
}

TEST(Routing, TCPTargetsInByteOrder) {
    kw::Logger log{[](std::string_view) {}};
    const auto agent = Agent::NewAgent({}, log);
    Agent& same = agent->WithTCP(
        {{"redis:6379", "r:6379"}, {"db:5432", "d:5432"}, {"a:9", "x:9"}, {"a:10", "x:10"}});
    EXPECT_EQ(&same, agent.get());
    auto targets = agent->TCPTargets();
    // Keys sort as text, not by port number: a:10 precedes a:9 because '1' is less than '9'.
    EXPECT_EQ(targets, (Names{"a:10", "a:9", "db:5432", "redis:6379"}));
    // Each call gives a fresh list.
    targets.clear();
    EXPECT_EQ(agent->TCPTargets().size(), 4u);
    EXPECT_EQ(agent->tcpTable().at("a:10"), "x:10");
}

// One thread replaces the turned-on set while others route and list. Every reader must see one
// whole set: dev and qa are always on or off together, and never both missing from Active.
TEST(Routing, ReplaceWhileReading) {
    kw::Logger log{[](std::string_view) {}};
    const auto agent = Agent::NewAgent(
        {{"app.example.com", "10.0.0.5:443"}, {"*.example.com", "10.0.0.9:443"}}, log);
    const std::set<std::string> first{"dev.example.com", "qa.example.com"};
    const std::set<std::string> second{"ops.example.com"};
    // Needed before the readers start, or they could see the fixed name alone, which matches
    // neither set and would count as torn.
    agent->replaceActive(first);

    constexpr int rounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // The bound of 20000 passes ends a reader even if done is never seen.
            for (int i = 0; i < rounds * 10 && !done.load(); ++i) {
                if (!agent->route("app.example.com").routed)
                    torn.fetch_add(1);
                const Names names = agent->Active();
                const bool a = names == Names{"app.example.com", "dev.example.com",
                                              "qa.example.com"};
                const bool b = names == Names{"app.example.com", "ops.example.com"};
                if (!a && !b)
                    torn.fetch_add(1);
                // Covered names take the locked path; the address never depends on the set.
                if (agent->route("dev.example.com").address != "10.0.0.9:443")
                    torn.fetch_add(1);
            }
        });
    }
    // Odd passes install first, and the last pass is 1999, so first is what remains for the final
    // check. An odd number of rounds would leave second instead.
    for (int i = 0; i < rounds; ++i)
        agent->replaceActive(i % 2 ? first : second);
    done.store(true);
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(agent->Active(), (Names{"app.example.com", "dev.example.com", "qa.example.com"}));
}

} // namespace
