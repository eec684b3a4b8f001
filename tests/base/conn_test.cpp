#include "base/conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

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

} // namespace
