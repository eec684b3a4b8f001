// Dialing and name resolution. The HangingResolver cases need a name server that never answers:
// run_with_dns_sink.sh starts them in private user, mount and network namespaces where
// /etc/resolv.conf names 127.0.0.1 and the test itself holds the name server's port, reading
// queries and answering none. Without that setting they are skipped.
#include "net/dial.hpp"
#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using kw::DialOptions;
using kw::HostLookup;

// What one dial came to, and when.
struct Outcome {
    bool done = false;
    std::string error; // empty on success
    std::chrono::steady_clock::time_point at;
};

void spawnDial(net::io_context& ioc, std::string address, DialOptions opts, Outcome& out) {
    auto run = [](std::string address, DialOptions opts, Outcome* out) -> net::awaitable<void> {
        auto r = co_await kw::dialTcp(address, opts);
        out->error = r ? std::string() : r.error().text();
        out->done = true;
        out->at = std::chrono::steady_clock::now();
    };
    net::co_spawn(ioc, run(std::move(address), opts, &out), [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    });
}

TEST(Dial, IpLiteralConnectsAndRefusalKeepsItsText) {
    net::io_context ioc;
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(acc.local_endpoint().port());
    Outcome ok, v6, refused, bad;
    spawnDial(ioc, "127.0.0.1:" + port, {}, ok);
    spawnDial(ioc, "[::1]:1", {}, v6);
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return ok.done; }, 10s));
    acc.close();
    spawnDial(ioc, "127.0.0.1:" + port, {}, refused);
    spawnDial(ioc, "127.0.0.1", {}, bad);
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return ok.done && v6.done && refused.done && bad.done; }, 10s));
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(refused.error, "dial tcp 127.0.0.1:" + port + ": connection refused");
    EXPECT_EQ(bad.error, "dial tcp 127.0.0.1: missing port in address");
    EXPECT_NE(v6.error, ""); // nothing listens there (or IPv6 is off): a failure either way
}

// Sockets are opened partly on a helper thread, which also opens and closes batches of them on
// the dialer's context: bursts of dials on contexts that end right after must neither fail a dial
// nor touch a context that is gone (the sanitizer builds watch the latter).
TEST(Dial, BurstsOnContextsThatComeAndGo) {
    for (int round = 0; round < 20; ++round) {
        net::io_context ioc;
        tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
        const auto port = std::to_string(acc.local_endpoint().port());
        std::vector<Outcome> out(40);
        for (auto& o : out)
            spawnDial(ioc, "127.0.0.1:" + port, {}, o);
        ASSERT_TRUE(kwtest::runUntil(
            ioc, [&] { return std::all_of(out.begin(), out.end(), [](auto& o) { return o.done; }); },
            10s));
        for (const auto& o : out)
            EXPECT_EQ(o.error, "");
    }
}

TEST(Dial, LookupOfANameInHostsFile) {
    net::io_context ioc;
    HostLookup lookup(ioc.get_executor());
    std::optional<std::pair<kw::error_code, HostLookup::Endpoints>> got;
    auto run = [](HostLookup* l, decltype(got)* out) -> net::awaitable<void> {
        *out = co_await l->resolve("localhost", "8080");
    };
    net::co_spawn(ioc, run(&lookup, &got), net::detached);
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return got.has_value(); }, 30s));
    ASSERT_FALSE(got->first) << got->first.message();
    ASSERT_FALSE(got->second.empty());
    for (const auto& ep : got->second) {
        EXPECT_TRUE(ep.address().is_loopback()) << ep;
        EXPECT_EQ(ep.port(), 8080);
    }
}

// The name server of the namespace: 127.0.0.1:53 over UDP, reading queries, answering none.
class HangingResolver : public ::testing::Test {
protected:
    void SetUp() override {
        const char* sink = std::getenv("KW_TEST_DNS_SINK");
        if (sink == nullptr || std::string(sink) != "1")
            GTEST_SKIP() << "needs run_with_dns_sink.sh (private namespaces)";
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (fd >= 0)
            ::close(fd);
    }
    // Reads the queries that arrived; true when at least one did.
    bool queried() {
        char buf[1500];
        while (::recv(fd, buf, sizeof buf, 0) > 0)
            ++queries;
        return queries > 0;
    }

    int fd = -1;
    int queries = 0;
    net::io_context ioc;
};

TEST_F(HangingResolver, OtherDialsAndLookupsGoOn) {
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(acc.local_endpoint().port());

    const auto start = std::chrono::steady_clock::now();
    Outcome hung, literal, named;
    spawnDial(ioc, "hangs.example:" + port, DialOptions{2s, 0s}, hung);
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return queried() || hung.done; }, 20s));
    ASSERT_FALSE(hung.done) << hung.error;

    // While that lookup waits for its answer, an address and a name from the hosts file dial.
    spawnDial(ioc, "127.0.0.1:" + port, {}, literal);
    spawnDial(ioc, "localhost:" + port, {}, named);
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return literal.done && named.done; }, 60s));
    EXPECT_FALSE(hung.done) << "the other dials waited for the hanging lookup";
    EXPECT_EQ(literal.error, "");
    EXPECT_EQ(named.error, "");

    // The hanging one still ends at its own limit of 2 s, before the resolver gives up (30 s).
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return hung.done; }, 60s));
    EXPECT_EQ(hung.error, "dial tcp hangs.example:" + port + ": i/o timeout");
    EXPECT_LT(hung.at - start, 20s);
}

TEST_F(HangingResolver, CancelEndsTheWaitAndTheLateAnswerIsDropped) {
    std::optional<std::pair<kw::error_code, HostLookup::Endpoints>> got;
    auto run = [](HostLookup* l, decltype(got)* out) -> net::awaitable<void> {
        *out = co_await l->resolve("late.example", "80");
    };
    {
        HostLookup cancelled(ioc.get_executor());
        net::co_spawn(ioc, run(&cancelled, &got), net::detached);
        ASSERT_TRUE(kwtest::runUntil(
            ioc, [&] { return queried(); }, 20s));
        cancelled.cancel();
        ASSERT_TRUE(kwtest::runUntil(
            ioc, [&] { return got.has_value(); }, 10s));
        EXPECT_EQ(got->first, net::error::operation_aborted);
    }
    {
        // A lookup whose owner goes away while the coroutine waits: the frame is destroyed
        // with the io_context below, before the pool thread answers.
        net::io_context other;
        auto abandoned = std::make_unique<HostLookup>(other.get_executor());
        std::optional<std::pair<kw::error_code, HostLookup::Endpoints>> never;
        net::co_spawn(other, run(abandoned.get(), &never), net::detached);
        other.run_for(50ms);
        abandoned.reset();
        EXPECT_FALSE(never.has_value());
    }
    // More hanging lookups than pool threads: the queue still drains; answers of the waiters
    // that gave up go nowhere. A name from the hosts file answers once a thread is free.
    constexpr int manyCount = HostLookup::maxConcurrentLookups + 2;
    std::vector<std::unique_ptr<HostLookup>> many;
    std::vector<std::optional<std::pair<kw::error_code, HostLookup::Endpoints>>> gaveUp(manyCount);
    for (int i = 0; i < manyCount; ++i) {
        many.push_back(std::make_unique<HostLookup>(ioc.get_executor()));
        net::co_spawn(ioc, run(many.back().get(), &gaveUp[i]), net::detached);
    }
    ioc.restart();
    ioc.run_for(50ms);
    for (auto& l : many)
        l->cancel();
    HostLookup local(ioc.get_executor());
    std::optional<std::pair<kw::error_code, HostLookup::Endpoints>> answer;
    auto runLocal = [](HostLookup* l, decltype(answer)* out) -> net::awaitable<void> {
        *out = co_await l->resolve("localhost", "80");
    };
    net::co_spawn(ioc, runLocal(&local, &answer), net::detached);
    ASSERT_TRUE(kwtest::runUntil(
        ioc, [&] { return answer.has_value(); }, 120s));
    EXPECT_FALSE(answer->first) << answer->first.message();
    for (const auto& o : gaveUp) {
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->first, net::error::operation_aborted);
    }
}

} // namespace
