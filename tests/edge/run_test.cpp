// The reconnect loop with a fake tunnel, a fake clock and a fake wait.
#include "agent/agent.hpp"
#include "base/file.hpp"
#include "edge/client.hpp"
#include "support/coro.hpp"
#include "support/process.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Drives Client::Run without a network or real delays. In each round the serve hook moves the fake
// clock by the attempt's length and fails, then the wait hook records the delay and moves the
// clock by it. Cancelling the context after maxWaits waits is what ends the loop.
struct RunFixture : ::testing::Test {
    net::io_context ioc;
    std::vector<std::string> lines;
    // Declared after lines, which it writes to, and before agent, whose initializer uses it.
    kw::Logger log{[this](std::string_view l) { lines.emplace_back(l.substr(29, l.size() - 30)); }};
    std::unique_ptr<kw::agent::Agent> agent = kw::agent::Agent::NewAgent({}, log);
    kw::edge::Client client;
    kw::Context ctx{ioc.get_executor()};
    std::string dir = kwtest::makeTempDir();

    std::chrono::steady_clock::time_point clock{};
    // Once this is empty, attempts take no time.
    std::deque<std::chrono::seconds> attemptLengths; // how long each fake attempt takes
    std::vector<std::chrono::seconds> waits;
    std::size_t maxWaits = 8;
    int attempts = 0;

    RunFixture() {
        client.edge = "edge.test";
        client.state = dir;
        client.agent = agent.get();
        client.log = &log;
        // With a join record in place no token is needed. Its edge differs from client.edge in
        // letter case only and must still match.
        kw::writeFile(dir + "/joined.json", R"({"id":3,"edge":"EDGE.test"})", 0600);
        client.hooks.now = [this] { return clock; };
        // A coroutine lambda reaches its captures through the lambda object, which therefore has
        // to outlive the coroutine; client.hooks holds it.
        client.hooks.serve = [this](kw::Context&) -> net::awaitable<kw::Error> {
            ++attempts;
            if (!attemptLengths.empty()) {
                clock += attemptLengths.front();
                attemptLengths.pop_front();
            }
            co_return kw::Error("edge answered 503: busy");
        };
        client.hooks.wait = [this](std::chrono::seconds d, kw::Context& c) -> net::awaitable<void> {
            waits.push_back(d);
            clock += d;
            if (waits.size() >= maxWaits)
                c.cancel();
            co_return;
        };
    }
    ~RunFixture() override { kwtest::removeTree(dir); }

    kw::Status run() { return kwtest::runCo(ioc, client.Run(ctx), 10s); }

    std::vector<std::string> downLines() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind("tunnel down: ", 0) == 0)
                out.push_back(l);
        return out;
    }
};

TEST_F(RunFixture, QuickFailuresBackOffToThirtySeconds) {
    const auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "context canceled");
    // The delay doubles from 1s, and 32s is cut to 30s. The waits before the last one add up to
    // 91s without a restart, so time spent waiting does not count as tunnel time.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
    ASSERT_FALSE(downLines().empty());
    EXPECT_EQ(downLines()[0], "tunnel down: edge answered 503: busy; retrying in 1s");
    EXPECT_EQ(downLines()[5], "tunnel down: edge answered 503: busy; retrying in 30s");
    EXPECT_EQ(lines[0], "joined as agent 3");
    EXPECT_EQ(attempts, 8);
}

TEST_F(RunFixture, OnlyAnAttemptLongerThanSixtySecondsRestarts) {
    // 1s, 2s, 4s; then an attempt of exactly 60 s (no restart: 8s), one of 61 s (restart: 1s).
    attemptLengths = {0s, 0s, 0s, 60s, 61s, 0s};
    maxWaits = 6;
    run();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 1s, 2s}));
}

TEST_F(RunFixture, LongTunnelAfterTheCapBringsTheDelayBack) {
    // The eighth attempt lasts an hour, so the eighth delay falls from 30s to 1s, and the ninth
    // shows the doubling starting over.
    attemptLengths = {0s, 0s, 0s, 0s, 0s, 0s, 0s, 3600s, 0s};
    maxWaits = 9;
    run();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s}));
}

TEST_F(RunFixture, RemoteFlagIsCopiedBeforeAnyTunnel) {
    client.remote = false;
    // Starts as true, so false can only come from the agent's flag as read inside the first
    // attempt.
    bool seen = true;
    client.hooks.serve = [&](kw::Context& c) -> net::awaitable<kw::Error> {
        seen = agent->isRemote();
        c.cancel();
        co_return kw::Error("stop");
    };
    run();
    EXPECT_FALSE(seen);
}

TEST_F(RunFixture, KeyAndJoinErrorsEndRunWithoutATunnel) {
    // The join record is still valid here, so the key alone stops Run.
    kw::writeFile(dir + "/agent.key", "not a key", 0600);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), dir + "/agent.key is not an agent key");
    EXPECT_EQ(attempts, 0);
    EXPECT_TRUE(downLines().empty());

    kwtest::removeTree(dir + "/agent.key");
    kwtest::removeTree(dir + "/joined.json");
    // An io_context that has run out of work stays stopped until it is restarted.
    ioc.restart();
    st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "not joined yet: set KW_JOIN to a join token from the console (it is used once)");
    EXPECT_EQ(attempts, 0);
}

TEST(Backoff, PureRules) {
    EXPECT_EQ(kw::edge::nextDelay(16s), 30s);
    EXPECT_EQ(kw::edge::nextDelay(30s), 30s);
    EXPECT_EQ(kw::edge::delayAfter(30s, 60s), 30s);
    // The limit is strict: exactly 60s keeps the delay, one nanosecond more resets it.
    EXPECT_EQ(kw::edge::delayAfter(30s, 60s + 1ns), 1s);
}

} // namespace
