/*
 * Checks the datagrams a Notifier sends by pointing it at a FakeManager's socket and reading them
 * back in order. Other tests cover addresses that leave it inactive, a socket that has vanished,
 * and construction from environment variables, which are shared by the whole process and so
 * cleared between rows. The keepWatchdog tests run the coroutine on an io_context for a bounded
 * time, then count the pings that queued up in the socket meanwhile.
 */
#include "service/notify.hpp"
#include "service/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using kw::service::Notifier;

TEST(Notifier, SendsReadinessStatusAndWatchdogToThePath) {
    kwtest::FakeManager manager;
    Notifier n(manager.path(), 0us);
    ASSERT_TRUE(n.active());
    n.ready();
    // The line break must arrive as a space: in the notification protocol a newline separates
    // assignments, so the rest of the text would read as another one.
    n.status("tunnel down: connection refused\nnext; retrying in 2s");
    n.watchdog();
    EXPECT_EQ(manager.next(2s), "READY=1");
    EXPECT_EQ(manager.next(2s), "STATUS=tunnel down: connection refused next; retrying in 2s");
    EXPECT_EQ(manager.next(2s), "WATCHDOG=1");
}

TEST(Notifier, WithoutAnAddressNothingIsSent) {
    // A lone "@" has no abstract name behind it, and the other strings are not absolute paths.
    for (const char* address : {"", "relative/path", "@", "x"}) {
        Notifier n(address, 1s);
        EXPECT_FALSE(n.active()) << address;
        n.ready(); // must not crash or block
    }
    Notifier none;
    EXPECT_FALSE(none.active());
    none.status("ignored");
}

TEST(Notifier, AGoneManagerIsNotAnError) {
    std::string path;
    {
        // Leaving this scope closes the socket and removes its directory, so the path names
        // nothing by the time of the sends. The test passes if they simply return.
        kwtest::FakeManager manager;
        path = manager.path();
    }
    Notifier n(path, 0us);
    n.ready();
    n.watchdog();
}

class NotifierEnvironment : public ::testing::Test {
protected:
    // Also called at the start of each row below, so that a variable set by one row cannot leak
    // into the next.
    void TearDown() override {
        for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
            ::unsetenv(v);
    }
};

TEST_F(NotifierEnvironment, ReadsSocketAndWatchdog) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* socket;
        const char* usec;
        const char* pid; // nullptr: unset
        bool active;
        std::chrono::microseconds watchdog;
    };
    // The limit is in microseconds: "1000000" gives 1 s. Zero, trailing letters or a minus sign
    // give no limit but leave the notifier active, while a missing socket drops even a valid
    // limit.
    const Case cases[] = {
        {nullptr, "1000000", nullptr, false, 0us},
        {"/run/x", nullptr, nullptr, true, 0us},
        {"/run/x", "1000000", nullptr, true, 1s},
        {"/run/x", "1000000", self.c_str(), true, 1s},
        {"/run/x", "1000000", "1", true, 0us}, // meant for another process
        {"/run/x", "0", nullptr, true, 0us},
        {"/run/x", "12abc", nullptr, true, 0us},
        {"/run/x", "-5", nullptr, true, 0us},
        {"@abstract", "500000", nullptr, true, 500ms},
    };
    for (const auto& c : cases) {
        TearDown();
        if (c.socket)
            ::setenv("NOTIFY_SOCKET", c.socket, 1);
        if (c.usec)
            ::setenv("WATCHDOG_USEC", c.usec, 1);
        if (c.pid)
            ::setenv("WATCHDOG_PID", c.pid, 1);
        const Notifier n = Notifier::fromEnvironment();
        EXPECT_EQ(n.active(), c.active) << (c.socket ? c.socket : "-") << " " << (c.usec ? c.usec : "-");
        EXPECT_EQ(n.watchdogLimit(), c.watchdog) << (c.usec ? c.usec : "-") << " pid " << (c.pid ? c.pid : "-");
    }
}

TEST(KeepWatchdog, PingsEveryHalfLimitUntilCancelled) {
    kwtest::FakeManager manager;
    Notifier n(manager.path(), 100ms);
    boost::asio::io_context ioc;
    kw::Context ctx(ioc.get_executor());
    bool ended = false;
    boost::asio::co_spawn(ioc, kw::service::keepWatchdog(n, ctx), [&](std::exception_ptr) { ended = true; });
    // With a 100 ms limit the pings fall at 0, 50, and so on up to 500 ms, 11 in all; stopping at
    // 520 ms keeps clear of the next one.
    ioc.run_for(520ms);
    EXPECT_FALSE(ended);
    int pings = 0;
    // A zero wait returns "" once the queue is empty, which ends the count.
    while (manager.next(0ms) == "WATCHDOG=1")
        ++pings;
    // one at once, then every 50 ms; a loaded machine may lose a few, never gain
    EXPECT_GE(pings, 3);
    EXPECT_LE(pings, 12);
    ctx.cancel();
    // The first run ended by its time limit with work pending, so the io_context can run on
    // without a restart and deliver the cancellation.
    ioc.run_for(2s);
    EXPECT_TRUE(ended);
}

TEST(KeepWatchdog, NoLimitMeansNoPings) {
    kwtest::FakeManager manager;
    Notifier n(manager.path(), 0us);
    boost::asio::io_context ioc;
    kw::Context ctx(ioc.get_executor());
    bool ended = false;
    boost::asio::co_spawn(ioc, kw::service::keepWatchdog(n, ctx), [&](std::exception_ptr) { ended = true; });
    ioc.run_for(1s);
    // Nothing cancelled the context, so the coroutine returned by itself.
    EXPECT_TRUE(ended);
    EXPECT_EQ(manager.next(0ms), "");
}

} // namespace
