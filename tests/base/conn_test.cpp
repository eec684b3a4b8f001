#include "base/conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TcpPair {
    net::io_context ioc;
    kw::ConnPtr a;
    tcp::socket b{ioc};
    TcpPair() {
        tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
        tcp::socket s(ioc);
        s.connect(acc.local_endpoint());
        acc.accept(b);
        a = kw::makeTcpConn(std::move(s));
    }
};

TEST(TcpConn, ReadDeadlineReportsTimeout) {
    TcpPair p;
    kw::error_code got;
    p.a->setReadDeadline(kw::Conn::Clock::now() + 50ms);
    char buf[16];
    p.a->async_read_some(net::buffer(buf), [&](kw::error_code ec, std::size_t) { got = ec; });
    p.ioc.run_for(2s);
    EXPECT_EQ(got, kw::deadlineReached());
    EXPECT_EQ(got.message(), "i/o deadline reached");
    EXPECT_TRUE(got == boost::system::errc::timed_out);
}

TEST(TcpConn, DataBeforeDeadlineAndHalfClose) {
    TcpPair p;
    p.a->setReadDeadline(kw::Conn::Clock::now() + 5s);
    net::write(p.b, net::buffer("abc", 3));
    std::string got;
    kw::error_code last;
    char buf[16];
    std::function<void(kw::error_code, std::size_t)> onRead = [&](kw::error_code ec, std::size_t n) {
        got.append(buf, n);
        last = ec;
        if (!ec) {
            if (got == "abc")
                p.b.shutdown(tcp::socket::shutdown_send);
            p.a->async_read_some(net::buffer(buf), onRead);
        }
    };
    p.a->async_read_some(net::buffer(buf), onRead);
    p.ioc.run_for(2s);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(last, net::error::eof);

    // Half-close from our side: the peer reads end of data.
    p.a->closeWrite();
    char c;
    kw::error_code ec;
    p.b.read_some(net::buffer(&c, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
}

TEST(TcpConn, PastDeadlineFailsAtOnceAndClearingItWaits) {
    TcpPair p;
    p.a->setReadDeadline(kw::Conn::Clock::now() - 1s);
    kw::error_code got;
    char buf[4];
    p.a->async_read_some(net::buffer(buf), [&](kw::error_code ec, std::size_t) { got = ec; });
    p.ioc.run_for(500ms);
    EXPECT_EQ(got, kw::deadlineReached());
    p.ioc.restart();
    p.a->setReadDeadline(std::nullopt);
    bool done = false;
    p.a->async_read_some(net::buffer(buf), [&](kw::error_code, std::size_t) { done = true; });
    p.ioc.run_for(200ms);
    EXPECT_FALSE(done);
    p.a->close();
    p.ioc.run_for(500ms);
    EXPECT_TRUE(done);
}

// Runs the context for `d`, kept busy by a timer, so that the reactor polls its sockets also
// while nothing of the test's waits.
void runBusy(TcpPair& p, std::chrono::milliseconds d) {
    net::steady_timer keep(p.ioc, d);
    keep.async_wait([](kw::error_code) {});
    p.ioc.restart();
    p.ioc.run_for(d + 20ms);
}

// A wait for readability takes nothing and completes for bytes, for the end of data, and for
// bytes that arrived while nothing waited (the reactor only reports new arrivals).
TEST(TcpConn, WaitReadableCompletesForWhatAReadWouldTake) {
    struct Case {
        const char* name;
        bool sendBeforeWait;
        bool endInstead;
    };
    const Case cases[] = {
        {"bytes after the wait started", false, false},
        {"bytes that came while nothing waited", true, false},
        {"end of data", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair p;
        // A first read drains the socket, so that the reactor has seen it once.
        net::write(p.b, net::buffer("0", 1));
        char buf[16];
        std::size_t first = 0;
        p.a->async_read_some(net::buffer(buf), [&](kw::error_code, std::size_t n) { first = n; });
        runBusy(p, 50ms);
        ASSERT_EQ(first, 1u);

        auto send = [&] {
            if (c.endInstead)
                p.b.shutdown(tcp::socket::shutdown_send);
            else
                net::write(p.b, net::buffer("xyz", 3));
        };
        if (c.sendBeforeWait) {
            send();
            runBusy(p, 50ms);
        }
        bool ready = false;
        kw::error_code readyEc;
        std::size_t readyN = 99;
        p.a->startWaitReadable([&](kw::error_code ec, std::size_t n) {
            ready = true;
            readyEc = ec;
            readyN = n;
        });
        if (!c.sendBeforeWait) {
            runBusy(p, 50ms);
            EXPECT_FALSE(ready) << "completed with nothing there";
            send();
        }
        runBusy(p, 200ms);
        ASSERT_TRUE(ready);
        EXPECT_FALSE(readyEc);
        EXPECT_EQ(readyN, 0u);

        kw::error_code ec;
        std::size_t n = 0;
        p.a->async_read_some(net::buffer(buf), [&](kw::error_code e, std::size_t got) {
            ec = e;
            n = got;
        });
        runBusy(p, 50ms);
        if (c.endInstead) {
            EXPECT_EQ(ec, net::error::eof);
        } else {
            EXPECT_FALSE(ec);
            EXPECT_EQ(std::string(buf, n), "xyz");
        }
    }
}

// What a wait took reaches the reads after it whole and in order, whatever their sizes and
// whether they wait (async_read_some) or not (readNow), and however much more than the wait can
// hold came at once. A read deadline that has passed is reported before those bytes, which the
// next read without the deadline still gets.
TEST(TcpConn, BytesThatAWaitTookReachTheReadsAfterIt) {
    struct Case {
        const char* name;
        std::size_t sent;
        std::size_t readSize;
        bool readNow;
        bool pastDeadline = false;
    };
    const Case cases[] = {
        {"a few bytes, one read", 3, 4096, false},
        {"a few bytes, read without waiting", 3, 4096, true},
        {"exactly what the wait holds", 256, 4096, false},
        {"more than the wait holds, one large read", 1000, 4096, false},
        {"more than the wait holds, read without waiting", 1000, 4096, true},
        {"more than the wait holds, small reads", 1000, 100, false},
        {"small reads without waiting", 700, 7, true},
        {"one byte at a time", 300, 1, false},
        {"more than a socket read", 200000, 65536, false},
        {"a read deadline that passed comes first", 100, 4096, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair p;
        std::string message(c.sent, '\0');
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<char>('a' + i % 23);
        bool ready = false;
        p.a->startWaitReadable([&](kw::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, 0u);
            ready = true;
        });
        net::write(p.b, net::buffer(message));
        runBusy(p, 50ms);
        ASSERT_TRUE(ready);
        p.b.shutdown(tcp::socket::shutdown_send);
        runBusy(p, 20ms);

        if (c.pastDeadline) {
            p.a->setReadDeadline(kw::Conn::Clock::now() - 1s);
            kw::error_code ec;
            char one[1];
            p.a->async_read_some(net::buffer(one), [&](kw::error_code e, std::size_t) { ec = e; });
            runBusy(p, 20ms);
            EXPECT_EQ(ec, kw::deadlineReached());
            p.a->setReadDeadline(std::nullopt);
        }

        std::string got;
        std::vector<char> buf(c.readSize);
        kw::error_code last;
        for (int round = 0; round < 1000000 && !last; ++round) {
            if (c.readNow) {
                if (const std::size_t n = p.a->readNow(net::buffer(buf))) {
                    got.append(buf.data(), n);
                    continue;
                }
            }
            bool done = false;
            p.a->async_read_some(net::buffer(buf), [&](kw::error_code e, std::size_t n) {
                got.append(buf.data(), n);
                last = e;
                done = true;
            });
            p.ioc.restart();
            while (!done && p.ioc.run_one_for(1s) > 0) {
            }
            ASSERT_TRUE(done);
        }
        EXPECT_EQ(last, net::error::eof);
        EXPECT_EQ(got.size(), message.size());
        EXPECT_TRUE(got == message) << "bytes lost or out of order";
    }
}

// A reset that came while nothing waited is the socket's pending error, handed out once: the
// wait reports it, so that its caller fails as its read would have.
TEST(TcpConn, WaitReadableReportsAResetThatCameBefore) {
    TcpPair p;
    p.b.set_option(net::socket_base::linger(true, 0));
    p.b.close();
    runBusy(p, 50ms);
    kw::error_code got;
    bool ready = false;
    p.a->startWaitReadable([&](kw::error_code ec, std::size_t) {
        ready = true;
        got = ec;
    });
    runBusy(p, 50ms);
    ASSERT_TRUE(ready);
    EXPECT_EQ(got, net::error::connection_reset);
}

// Reads and writes without waiting: what is there or what the socket takes, 0 otherwise. The end
// of data and failures are the next read's or write's answer, never lost: a reset is the socket's
// pending error, which the kernel hands out once.
TEST(TcpConn, ReadNowAndWriteNowLeaveEndsAndFailuresToTheNextOperation) {
    {
        SCOPED_TRACE("bytes, then nothing, then the end");
        TcpPair p;
        char buf[16];
        EXPECT_EQ(p.a->readNow(net::buffer(buf)), 0u) << "nothing there yet";
        net::write(p.b, net::buffer("abc", 3));
        runBusy(p, 20ms);
        ASSERT_EQ(p.a->readNow(net::buffer(buf)), 3u);
        EXPECT_EQ(std::string(buf, 3), "abc");
        EXPECT_EQ(p.a->writeNow(net::buffer("xy", 2)), 2u);
        char two[2];
        net::read(p.b, net::buffer(two));
        EXPECT_EQ(std::string(two, 2), "xy");
        p.b.shutdown(tcp::socket::shutdown_send);
        runBusy(p, 20ms);
        EXPECT_EQ(p.a->readNow(net::buffer(buf)), 0u);
        kw::error_code ec;
        p.a->async_read_some(net::buffer(buf), [&](kw::error_code e, std::size_t) { ec = e; });
        runBusy(p, 50ms);
        EXPECT_EQ(ec, net::error::eof);
    }
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "a reset met by readNow" : "a reset met by writeNow");
        TcpPair p;
        p.b.set_option(net::socket_base::linger(true, 0));
        p.b.close();
        runBusy(p, 20ms);
        char buf[16] = {};
        kw::error_code ec;
        auto onDone = [&](kw::error_code e, std::size_t) { ec = e; };
        if (reading) {
            EXPECT_EQ(p.a->readNow(net::buffer(buf)), 0u);
            p.a->async_read_some(net::buffer(buf), onDone);
        } else {
            EXPECT_EQ(p.a->writeNow(net::buffer(buf, 1)), 0u);
            p.a->async_write_some(net::buffer(buf, 1), onDone);
        }
        runBusy(p, 50ms);
        EXPECT_EQ(ec, net::error::connection_reset);
    }
    {
        SCOPED_TRACE("a deadline: the operations that honour it do the work");
        TcpPair p;
        net::write(p.b, net::buffer("abc", 3));
        runBusy(p, 20ms);
        p.a->setReadDeadline(kw::Conn::Clock::now() + 5s);
        p.a->setWriteDeadline(kw::Conn::Clock::now() + 5s);
        char buf[16];
        EXPECT_EQ(p.a->readNow(net::buffer(buf)), 0u);
        EXPECT_EQ(p.a->writeNow(net::buffer("x", 1)), 0u);
    }
}

// A socket never learns of its end by itself: the wait for it ends only when cancelled, and a
// context that ends first ends it too (nothing is left holding the waiter).
TEST(TcpConn, WaitGoneEndsOnlyWhenCancelled) {
    for (const bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancelled" : "context ends");
        auto p = std::make_unique<TcpPair>();
        auto held = std::make_shared<int>(0);
        net::cancellation_signal cancel;
        bool done = false;
        kw::error_code got;
        p->a->startWaitGone(net::bind_cancellation_slot(
            cancel.slot(), [&, held](kw::error_code ec) {
                done = true;
                got = ec;
            }));
        runBusy(*p, 50ms);
        EXPECT_FALSE(done);
        if (cancelFirst) {
            cancel.emit(net::cancellation_type::terminal);
            runBusy(*p, 50ms);
            EXPECT_TRUE(done);
            EXPECT_EQ(got, net::error::operation_aborted);
        }
        p.reset();
        EXPECT_EQ(held.use_count(), 1) << "the wait outlived its context";
    }
}

// The wait is the read in progress: the read deadline ends it as it would end a read.
TEST(TcpConn, WaitReadableRunsIntoTheReadDeadline) {
    TcpPair p;
    p.a->setReadDeadline(kw::Conn::Clock::now() + 50ms);
    kw::error_code got;
    p.a->startWaitReadable([&](kw::error_code ec, std::size_t) { got = ec; });
    p.ioc.run_for(1s);
    EXPECT_EQ(got, kw::deadlineReached());
}

} // namespace
