#include "base/conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kw {
namespace {

class DeadlineCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.deadline"; }
    std::string message(int) const override { return "i/o deadline reached"; }
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return make_error_condition(boost::system::errc::timed_out);
    }
};

const DeadlineCategory deadlineCategory;

// A TCP socket whose reads and writes can each carry a deadline. A deadline is enforced by a
// timer that cancels the waiting operation; its result is then reported as deadlineReached().
// The socket and timers live in a shared state that pending handlers keep alive, so the Conn
// may be destroyed while an operation is still outstanding.
class TcpConn final : public Conn {
    struct Direction {
        explicit Direction(const net::any_io_executor& ex) : timer(ex) {}
        Deadline deadline;
        net::steady_timer timer;
        net::cancellation_signal cancel; // cancels the socket operation
        bool pending = false;
        bool expired = false;
    };
    struct State {
        explicit State(net::ip::tcp::socket s)
            : sock(std::move(s)), read(sock.get_executor()), write(sock.get_executor()) {}
        net::ip::tcp::socket sock;
        Direction read;
        Direction write;
    };
    using StatePtr = std::shared_ptr<State>;

public:
    explicit TcpConn(net::ip::tcp::socket s) : st_(std::make_shared<State>(std::move(s))) {}
    ~TcpConn() override { close(); }

    executor_type get_executor() noexcept override { return st_->sock.get_executor(); }

    void startRead(net::mutable_buffer buf, Handler h) override {
        start(st_, &State::read, std::move(h), [buf](State& s, auto handler) {
            s.sock.async_read_some(buf, std::move(handler));
        });
    }

    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        std::array<net::const_buffer, maxGather> g{};
        const std::size_t n = std::min(bufs.size(), g.size());
        std::copy_n(bufs.begin(), n, g.begin());
        start(st_, &State::write, std::move(h), [g, n](State& s, auto handler) {
            s.sock.async_write_some(std::span<const net::const_buffer>(g.data(), n),
                                    std::move(handler));
        });
    }

    void setReadDeadline(Deadline when) override { set(st_, &State::read, when); }
    void setWriteDeadline(Deadline when) override { set(st_, &State::write, when); }

    void closeWrite() override {
        error_code ignored;
        st_->sock.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    }

    void close() override {
        error_code ignored;
        if (st_->sock.is_open()) {
            st_->sock.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
            st_->sock.close(ignored);
        }
        st_->read.timer.cancel();
        st_->write.timer.cancel();
    }

    net::ip::tcp::endpoint localEndpoint() const override {
        error_code ec;
        return st_->sock.local_endpoint(ec);
    }
    net::ip::tcp::endpoint remoteEndpoint() const override {
        error_code ec;
        return st_->sock.remote_endpoint(ec);
    }

private:
    template <class Op>
    static void start(const StatePtr& st, Direction State::*dir, Handler h, Op op) {
        Direction& d = (*st).*dir;
        if (d.deadline && *d.deadline <= Clock::now()) {
            net::post(st->sock.get_executor(),
                      net::append(std::move(h), deadlineReached(), std::size_t{0}));
            return;
        }
        d.pending = true;
        d.expired = false;
        // The caller's own cancellation (for example from `||`) is forwarded to the socket.
        auto outer = net::get_associated_cancellation_slot(h);
        if (outer.is_connected()) {
            std::weak_ptr<State> weak = st;
            outer.assign([weak, dir](net::cancellation_type t) {
                if (auto s = weak.lock())
                    ((*s).*dir).cancel.emit(t);
            });
        }
        arm(st, dir);
        auto done = [st, dir, h = std::move(h)](error_code ec, std::size_t n) mutable {
            Direction& d = (*st).*dir;
            d.pending = false;
            d.timer.cancel();
            auto slot = net::get_associated_cancellation_slot(h);
            if (slot.is_connected())
                slot.clear();
            if (ec == net::error::operation_aborted && d.expired)
                ec = deadlineReached();
            std::move(h)(ec, n);
        };
        op(*st, net::bind_cancellation_slot(d.cancel.slot(), std::move(done)));
    }

    static void arm(const StatePtr& st, Direction State::*dir) {
        Direction& d = (*st).*dir;
        d.timer.cancel();
        if (!d.deadline || !d.pending)
            return;
        d.timer.expires_at(*d.deadline);
        std::weak_ptr<State> weak = st;
        d.timer.async_wait([weak, dir](error_code ec) {
            auto s = weak.lock();
            if (ec || !s || !((*s).*dir).pending)
                return;
            ((*s).*dir).expired = true;
            ((*s).*dir).cancel.emit(net::cancellation_type::terminal);
        });
    }

    static void set(const StatePtr& st, Direction State::*dir, Deadline when) {
        ((*st).*dir).deadline = when;
        arm(st, dir);
    }

    StatePtr st_;
};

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

error_code deadlineReached() noexcept { return error_code(1, deadlineCategory); }

ConnPtr makeTcpConn(net::ip::tcp::socket socket) {
    return std::make_unique<TcpConn>(std::move(socket));
}

} // namespace kw
