// The splice between two TCP connections, driven from their far ends with plain blocking
// sockets while the splice runs on its own thread.
#include "net/splice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using kw::error_code;

// A connection whose end the test announces: waitGone completes once markGone() has run.
class GoneConn final : public kw::Conn {
public:
    explicit GoneConn(kw::ConnPtr inner)
        : inner_(std::move(inner)), gone_(inner_->get_executor(), Clock::time_point::max()) {}
    void markGone() {
        net::post(inner_->get_executor(), [this] {
            isGone_ = true;
            gone_.cancel();
        });
    }

    executor_type get_executor() noexcept override { return inner_->get_executor(); }
    void startRead(net::mutable_buffer buf, Handler h) override {
        inner_->startRead(buf, std::move(h));
    }
    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        inner_->startWrite(bufs, std::move(h));
    }
    void setReadDeadline(Deadline when) override { inner_->setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { inner_->setWriteDeadline(when); }
    void closeWrite() override { inner_->closeWrite(); }
    void close() override { inner_->close(); }
    // A wait that its caller cancelled reports that, also when markGone() came at the same time.
    net::awaitable<error_code> waitGone() override {
        if (!isGone_)
            co_await gone_.async_wait(kw::use_tuple);
        const auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none || !isGone_)
            co_return error_code(net::error::operation_aborted);
        co_return error_code(net::error::connection_reset);
    }
    tcp::endpoint localEndpoint() const override { return inner_->localEndpoint(); }
    tcp::endpoint remoteEndpoint() const override { return inner_->remoteEndpoint(); }

private:
    kw::ConnPtr inner_;
    net::steady_timer gone_;
    bool isGone_ = false;
};

// Two TCP connections spliced on a thread of their own; peerA and peerB are their far ends,
// used with blocking calls that give up after 10 s.
class Splice : public ::testing::Test {
public:
    enum Side { A, B };

protected:
    // Connects the far ends; `smallBuffers` gives every socket on the way 64 KiB buffers.
    void connect(bool gone = false, bool smallBuffers = false, kw::OnEnd whenBEnds = {}) {
        a = accept(peerA, smallBuffers);
        b = accept(peerB, smallBuffers);
        if (gone) {
            auto g = std::make_unique<GoneConn>(std::move(a));
            goneA = g.get();
            a = std::move(g);
        }
        auto run = [](kw::Conn* x, kw::Conn* y, kw::OnEnd end) -> net::awaitable<void> {
            co_await kw::splice(*x, *y, end);
        };
        net::co_spawn(ioc, run(a.get(), b.get(), whenBEnds),
                      [this](std::exception_ptr) { done = true; });
        runner = std::thread([this] { ioc.run_for(60s); });
    }
    void TearDown() override {
        ioc.stop();
        if (runner.joinable())
            runner.join();
    }

    kw::ConnPtr accept(tcp::socket& peer, bool smallBuffers) {
        tcp::acceptor acc(ioc);
        acc.open(tcp::v4());
        if (smallBuffers) {
            acc.set_option(net::socket_base::receive_buffer_size(64 * 1024));
            acc.set_option(net::socket_base::send_buffer_size(64 * 1024));
            peer.open(tcp::v4());
            peer.set_option(net::socket_base::receive_buffer_size(64 * 1024));
            peer.set_option(net::socket_base::send_buffer_size(64 * 1024));
        }
        acc.bind({net::ip::make_address("127.0.0.1"), 0});
        acc.listen();
        peer.connect(acc.local_endpoint());
        const timeval limit{10, 0};
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return kw::makeTcpConn(acc.accept());
    }

    tcp::socket& peer(Side s) { return s == A ? peerA : peerB; }

    // Everything up to the end of data; nullopt when the connection failed or the wait ran out.
    static std::optional<std::string> readToEnd(tcp::socket& s) {
        std::string out;
        char buf[16384];
        for (;;) {
            error_code ec;
            const std::size_t n = s.read_some(net::buffer(buf), ec);
            out.append(buf, n);
            if (ec == net::error::eof)
                return out;
            if (ec)
                return std::nullopt;
        }
    }
    // Whether the connection ended (end of data or reset) within the 10 s receive limit.
    static bool ended(tcp::socket& s) {
        char c;
        error_code ec;
        s.read_some(net::buffer(&c, 1), ec);
        return ec && ec != net::error::would_block && ec != net::error::try_again;
    }
    bool finishes() {
        for (int i = 0; i < 1000 && !done; ++i)
            std::this_thread::sleep_for(10ms);
        return done;
    }

    net::io_context ioc;
    tcp::socket peerA{ioc}, peerB{ioc};
    kw::ConnPtr a, b;
    GoneConn* goneA = nullptr;
    std::atomic<bool> done{false};
    std::thread runner;
};

class HalfClose : public Splice, public ::testing::WithParamInterface<Splice::Side> {};

INSTANTIATE_TEST_SUITE_P(Splice,
                         HalfClose,
                         ::testing::Values(Splice::A, Splice::B),
                         [](const auto& p) {
                             return std::string(p.param == Splice::A ? "a" : "b");
                         });

// Whichever side ends first, the other still answers, and the splice ends after both.
TEST_P(HalfClose, TheOtherSideStillAnswers) {
    connect();
    tcp::socket& asker = peer(GetParam());
    tcp::socket& answerer = peer(GetParam() == A ? B : A);

    net::write(asker, net::buffer(std::string("request")));
    asker.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(answerer), "request");
    EXPECT_FALSE(done) << "the answering direction was cut";
    net::write(answerer, net::buffer(std::string("answer")));
    answerer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(asker), "answer");
    EXPECT_TRUE(finishes());
}

// A failure on one side ends both directions, although the other side never ends its own.
TEST_F(Splice, ResetOnOneSideEndsBoth) {
    connect();
    net::write(peerA, net::buffer(std::string("x")));
    char c;
    peerB.read_some(net::buffer(&c, 1));
    peerA.set_option(net::socket_base::linger(true, 0));
    peerA.close();
    EXPECT_TRUE(ended(peerB));
    EXPECT_TRUE(finishes());
}

// Asked to, b's end closes both at once: a's peer gets all of b's data and then the end, and
// the splice does not wait for a's peer to end its side.
TEST_F(Splice, EndOfBClosesBothWhenAsked) {
    connect(false, false, kw::OnEnd::closeBoth);
    net::write(peerB, net::buffer(std::string("bye")));
    peerB.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(peerA), "bye");
    EXPECT_TRUE(finishes());
    EXPECT_TRUE(ended(peerB));
}

// A side that is gone while the splice still writes to it ends everything at once, also when
// neither side sends.
TEST_F(Splice, GoneSideEndsBoth) {
    connect(true);
    goneA->markGone();
    EXPECT_TRUE(finishes());
    EXPECT_TRUE(ended(peerB));
    EXPECT_TRUE(ended(peerA));
}

// Once the direction into a side has ended, its end (both halves closed) is an orderly one:
// what it sent last still reaches the other side.
TEST_F(Splice, GoneAfterItsHalfCloseStillDelivers) {
    connect(true);
    peerB.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(peerA), "");
    goneA->markGone();
    net::write(peerA, net::buffer(std::string("late")));
    peerA.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(peerB), "late");
    EXPECT_TRUE(finishes());
}

// A receiver that does not read holds the sender back: the splice keeps no more than its
// buffer, and every byte arrives in order once the receiver reads.
TEST_F(Splice, SlowReceiverHoldsTheSenderBack) {
    connect(false, true);
    constexpr std::size_t total = 16 << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>((i * 131) >> 7);

    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        error_code ec;
        while (sent < total && !ec)
            sent += peerA.write_some(net::buffer(data.data() + sent, total - sent), ec);
        peerA.shutdown(tcp::socket::shutdown_send, ec);
    });
    // Wait until the sender stalls.
    std::size_t last = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        if (i > 4 && sent == last)
            break;
        last = sent;
    }
    EXPECT_LT(sent.load(), std::size_t{4} << 20) << "the splice queued what the receiver left";
    const auto got = readToEnd(peerB);
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), total);
    EXPECT_TRUE(*got == data);
    peerB.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(finishes());
}

} // namespace
