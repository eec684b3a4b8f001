// Freed memory goes back to the system even when it lies below chunks still in use, and the
// reactor's records of closed sockets are freed.
#include "service/memory.hpp"
#include "support/coro.hpp"
#include "support/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ReturnFreedMemory, givesBackPagesBelowChunksInUse) {
    if (!kwtest::memoryBoundsHold)
        GTEST_SKIP() << "the sanitizers' allocator holds freed memory back by design";
    constexpr std::size_t blockSize = 4096;
    constexpr std::size_t blocks = 16384; // 64 MiB
    std::vector<char*> held;
    held.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        auto* p = static_cast<char*>(std::malloc(blockSize));
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, blockSize);
        held.push_back(p);
    }
    // Every 256th block stays, the last one too: the heap cannot shrink from its top.
    for (std::size_t i = 0; i < blocks; ++i) {
        if (i % 256 != 0 && i != blocks - 1) {
            std::free(held[i]);
            held[i] = nullptr;
        }
    }
    const long before = residentKiB();
    EXPECT_GE(kw::service::heldFreeBytes(), 60u << 20);
    EXPECT_TRUE(kw::service::returnFreedMemory());
    const long after = residentKiB();
    EXPECT_LT(after, before - 48 * 1024) << "resident " << before << " KiB before, " << after
                                         << " KiB after";
    for (char* p : held)
        std::free(p);
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

// One wait of the reactor, as between two calls from a timer.
void waitOnce(net::io_context& ioc) {
    net::steady_timer t(ioc, std::chrono::milliseconds(5));
    bool done = false;
    t.async_wait([&](boost::system::error_code) { done = true; });
    ASSERT_TRUE(kwtest::runUntil(ioc, [&] { return done; }));
}

// Records of closed sockets are freed once they have waited one call in the free list; a record
// that served a socket meanwhile waits again; the sockets that come after work as before.
TEST(ClosedSocketRecords, areFreedAfterWaitingOneCall) {
    net::io_context ioc(1);
    auto openSockets = [&](int n) {
        std::vector<std::unique_ptr<tcp::socket>> v;
        for (int i = 0; i < n; ++i) {
            v.push_back(std::make_unique<tcp::socket>(ioc));
            v.back()->open(tcp::v4());
        }
        return v;
    };
    auto first = openSockets(100);
    first.clear(); // 100 records in the free list
    EXPECT_EQ(kw::service::releaseClosedSocketRecords(ioc), 0u) << "freed without waiting";
    waitOnce(ioc);
    auto reused = openSockets(30); // takes 30 of the marked records
    reused.clear();
    EXPECT_EQ(kw::service::releaseClosedSocketRecords(ioc), 70u);
    waitOnce(ioc);
    EXPECT_EQ(kw::service::releaseClosedSocketRecords(ioc), 30u);
    EXPECT_EQ(kw::service::releaseClosedSocketRecords(ioc), 0u);

    // A connection made afterwards carries bytes both ways.
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc), server(ioc);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    std::string got(5, '\0');
    bool done = false;
    net::async_read(server, net::buffer(got), [&](boost::system::error_code ec, std::size_t) {
        EXPECT_FALSE(ec);
        done = true;
    });
    net::write(client, net::buffer(std::string("hello")));
    ASSERT_TRUE(kwtest::runUntil(ioc, [&] { return done; }));
    EXPECT_EQ(got, "hello");
}

TEST(ReturnFreedMemory, leavesLittleAlone) {
    EXPECT_FALSE(kw::service::returnFreedMemory(std::size_t{1} << 40));
}

} // namespace
