/*
 * Supplies what connections share: the deadline error code, a listener that turns accepted TCP
 * sockets into Conn objects, and the default waits of a connection that cannot notice its own end.
 * The two waits for the end behave alike, one as a coroutine and one with a handler, and both
 * finish with operation_aborted. The default readiness wait reports success without looking at the
 * connection.
 */
#include "base/conn.hpp"
#include "base/stream_conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kw {
namespace {

class DeadlineCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.deadline"; }
    std::string message(int) const override { return "i/o deadline reached"; }
    // This mapping makes the code compare equal to errc::timed_out, so callers can test for a
    // timeout without knowing the category.
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return make_error_condition(boost::system::errc::timed_out);
    }
};

const DeadlineCategory deadlineCategory;

class TcpListener final : public Listener {
public:
    explicit TcpListener(net::ip::tcp::acceptor a) : acc_(std::move(a)) {}
    net::awaitable<std::pair<error_code, ConnPtr>> accept() override {
        auto [ec, sock] = co_await acc_.async_accept(use_tuple);
        if (ec)
            co_return std::pair{ec, ConnPtr{}};
        error_code ignored;
        sock.set_option(net::ip::tcp::no_delay(true), ignored);
        co_return std::pair{error_code{}, makeTcpConn(std::move(sock))};
    }
    // Closing the acceptor completes a pending accept with an error, which accept() hands on with
    // a null connection.
    void close() override {
        error_code ignored;
        acc_.close(ignored);
    }

private:
    net::ip::tcp::acceptor acc_;
};

} // namespace

std::unique_ptr<Listener> makeTcpListener(net::ip::tcp::acceptor acceptor) {
    return std::make_unique<TcpListener>(std::move(acceptor));
}

// The value must not be 0, since such an error_code tests as success.
error_code deadlineReached() noexcept { return error_code(1, deadlineCategory); }

// Both waits for the end below are timers that never fire, so that the context holds them (and
// ends them when it ends). A wait kept only in its own cancellation slot would hold its caller's
// frames in a cycle that nothing breaks when the context goes away first.
net::awaitable<error_code> Conn::waitGone() {
    net::steady_timer never(co_await net::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(use_tuple);
    co_return error_code(net::error::operation_aborted);
}

void Conn::startWaitGone(GoneHandler handler) {
    auto never = std::make_shared<net::steady_timer>(get_executor(), Clock::time_point::max());
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        // Weak, because the pending wait already owns the timer and the slot should not prolong
        // its life.
        std::weak_ptr<net::steady_timer> weak = never;
        slot.assign([weak](net::cancellation_type) {
            if (auto t = weak.lock())
                t->cancel();
        });
    }
    never->async_wait([never, h = std::move(handler)](error_code) mutable {
        auto s = net::get_associated_cancellation_slot(h);
        // The slot is emptied before the handler runs, so a later emit cannot reach this finished
        // wait.
        if (s.is_connected())
            s.clear();
        std::move(h)(error_code(net::error::operation_aborted));
    });
}

void Conn::startWaitReadable(Handler handler) {
    // Success with 0 bytes only means that a read may be tried.
    net::post(get_executor(), net::append(std::move(handler), error_code{}, std::size_t{0}));
}

ConnPtr makeTcpConn(net::ip::tcp::socket socket) {
    return std::make_unique<StreamConn<net::ip::tcp::socket>>(std::move(socket));
}

} // namespace kw
