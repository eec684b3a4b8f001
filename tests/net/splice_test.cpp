// The splice between two TCP connections, driven from their far ends with plain blocking
// sockets while the splice runs on its own thread.
#include "net/splice.hpp"
#include "net/prefix_conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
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

// A connection whose end the test announces: a wait for its end completes once markGone() has
// run.
class GoneConn final : public kw::Conn {
public:
    explicit GoneConn(kw::ConnPtr inner, std::atomic<bool>* destroyed = nullptr)
        : inner_(std::move(inner)), destroyed_(destroyed) {}
    ~GoneConn() override {
        if (destroyed_)
            *destroyed_ = true;
    }
    void markGone() {
        net::post(inner_->get_executor(), [this] {
            isGone_ = true;
            finish(net::error::connection_reset, true);
        });
    }

    executor_type get_executor() noexcept override { return inner_->get_executor(); }
    void startRead(net::mutable_buffer buf, Handler h) override {
        inner_->startRead(buf, std::move(h));
    }
    void startWaitReadable(Handler h) override { inner_->startWaitReadable(std::move(h)); }
    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        inner_->startWrite(bufs, std::move(h));
    }
    void setReadDeadline(Deadline when) override { inner_->setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { inner_->setWriteDeadline(when); }
    void closeWrite() override { inner_->closeWrite(); }
    void close() override { inner_->close(); }
    bool tellsItsEnd() const noexcept override { return true; }
    void startWaitGone(GoneHandler h) override {
        waiter_.swap(h); // Boost 1.81: its move assignment recurses for ever
        if (isGone_) {
            finish(net::error::connection_reset, false);
            return;
        }
        auto slot = net::get_associated_cancellation_slot(waiter_);
        if (slot.is_connected())
            slot.assign([this](net::cancellation_type) {
                finish(net::error::operation_aborted, false);
            });
    }
    tcp::endpoint localEndpoint() const override { return inner_->localEndpoint(); }
    tcp::endpoint remoteEndpoint() const override { return inner_->remoteEndpoint(); }

private:
    void finish(error_code why, bool unhook) {
        if (!waiter_)
            return;
        if (auto slot = net::get_associated_cancellation_slot(waiter_); unhook && slot.is_connected())
            slot.clear();
        auto h = std::move(waiter_);
        net::post(inner_->get_executor(), net::append(std::move(h), why));
    }

    kw::ConnPtr inner_;
    std::atomic<bool>* destroyed_;
    GoneHandler waiter_;
    bool isGone_ = false;
};

// Two TCP connections spliced on a thread of their own; peerA and peerB are their far ends,
// used with blocking calls that give up after 10 s.
class Splice : public ::testing::Test {
public:
    enum Side { A, B };
    // How the splice runs: awaited by a coroutine, awaited in a race with a 100 ms timer that
    // cancels it, or on its own (startSplice) owning both connections.
    enum class Run { awaited, cancelled, owned };

protected:
    // Connects the far ends; `smallBuffers` gives every socket on the way 64 KiB buffers.
    void connect(bool gone = false, bool smallBuffers = false, kw::OnEnd whenBEnds = {},
                 Run how = Run::awaited) {
        a = accept(peerA, smallBuffers);
        b = accept(peerB, smallBuffers);
        if (gone || how == Run::owned) {
            auto g = std::make_unique<GoneConn>(std::move(a), &aDestroyed);
            goneA = g.get();
            a = std::move(g);
        }
        if (how == Run::owned) {
            net::post(ioc, [this, whenBEnds] {
                kw::startSplice(std::move(a), std::move(b), whenBEnds, [this] {
                    doneBeforeRelease = !aDestroyed;
                    done = true;
                });
            });
        } else {
            auto run = [](kw::Conn* x, kw::Conn* y, kw::OnEnd end,
                          bool race) -> net::awaitable<void> {
                using namespace net::experimental::awaitable_operators;
                if (!race) {
                    co_await kw::splice(*x, *y, end);
                    co_return;
                }
                net::steady_timer t(co_await net::this_coro::executor, 100ms);
                co_await (kw::splice(*x, *y, end) || t.async_wait(kw::use_tuple));
            };
            net::co_spawn(ioc, run(a.get(), b.get(), whenBEnds, how == Run::cancelled),
                          [this](std::exception_ptr) { done = true; });
        }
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
    std::atomic<bool> aDestroyed{false};
    std::atomic<bool> doneBeforeRelease{false};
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
// neither side sends; awaited or on its own.
class GoneSide : public Splice, public ::testing::WithParamInterface<Splice::Run> {};

INSTANTIATE_TEST_SUITE_P(Splice,
                         GoneSide,
                         ::testing::Values(Splice::Run::awaited, Splice::Run::owned),
                         [](const auto& p) {
                             return std::string(p.param == Splice::Run::owned ? "owned"
                                                                              : "awaited");
                         });

TEST_P(GoneSide, EndsBoth) {
    connect(true, false, {}, GetParam());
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

// Cancelling the splice (here its caller's race with a timer) closes both connections.
TEST_F(Splice, CancellingClosesBoth) {
    connect(false, false, {}, Run::cancelled);
    net::write(peerA, net::buffer(std::string("x")));
    char c;
    peerB.read_some(net::buffer(&c, 1));
    EXPECT_TRUE(ended(peerA));
    EXPECT_TRUE(ended(peerB));
    EXPECT_TRUE(finishes());
}

// On its own the splice behaves the same, reports its end once both sides are closed, and only
// then lets the connections go.
TEST_F(Splice, OnItsOwnItEndsAndThenLetsGo) {
    connect(false, false, kw::OnEnd::closeBoth, Run::owned);
    net::write(peerA, net::buffer(std::string("ping")));
    std::string got(4, '\0');
    net::read(peerB, net::buffer(got));
    EXPECT_EQ(got, "ping");
    net::write(peerB, net::buffer(std::string("pong")));
    peerB.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(peerA), "pong");
    EXPECT_TRUE(finishes());
    EXPECT_TRUE(doneBeforeRelease);
    for (int i = 0; i < 500 && !aDestroyed; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(aDestroyed) << "the splice kept its connection after its end";
}

// Short and long messages in turn, both ways, with pauses: a direction holds no buffer while it
// is quiet, grows one for long messages, and every byte arrives in order either way.
TEST_F(Splice, QuietAndBusyInTurnLoseNothing) {
    connect(true);
    const std::size_t sizes[] = {1, 5, 1023, 1024, 1025, 3000, 70000, 2, 200000, 7};
    for (int round = 0; round < 2; ++round) {
        for (const std::size_t n : sizes) {
            for (const Side from : {A, B}) {
                std::string msg(n, '\0');
                for (std::size_t i = 0; i < n; ++i)
                    msg[i] = static_cast<char>('a' + (i * 7 + n + round) % 26);
                std::thread writer([&] { net::write(peer(from), net::buffer(msg)); });
                std::string got(n, '\0');
                error_code ec;
                net::read(peer(from == A ? B : A), net::buffer(got), ec);
                writer.join();
                ASSERT_FALSE(ec) << n << " bytes";
                ASSERT_TRUE(got == msg) << n << " bytes";
            }
            if (n < 10)
                std::this_thread::sleep_for(20ms);
        }
    }
    peerA.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(peerB), "");
    peerB.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(peerA), "");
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

namespace {

// Bytes read ahead come first, by either kind of read, and then the connection's own.
TEST(PrefixConn, BytesReadAheadComeFirst) {
    net::io_context ioc;
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    tcp::socket far(ioc);
    far.connect(acc.local_endpoint());
    auto c = kw::makePrefixConn(kw::makeTcpConn(acc.accept()), "early ");
    net::write(far, net::buffer(std::string_view("late")));
    std::this_thread::sleep_for(20ms);
    char buf[4];
    std::string got;
    for (int i = 0; i < 10 && got.size() < 10; ++i)
        got.append(buf, c->readNow(net::buffer(buf)));
    EXPECT_EQ(got, "early late");
    EXPECT_EQ(c->readNow(net::buffer(buf)), 0u);
}

} // namespace
