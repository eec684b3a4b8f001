/*
 * Resolves a "host:port" address, connects to one of its endpoints and sets the socket's options.
 * One timer runs across both steps and ends the pending one by cancelling the resolver and closing
 * the socket. State shared with the timer handler tells a timeout from other failures.
 */
#include "base/dial.hpp"

#include "base/hostport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace kw {

using tcp = net::ip::tcp;

net::awaitable<Result<tcp::socket>> dialTcp(std::string_view address, DialOptions opts) {
    auto ex = co_await net::this_coro::executor;
    const std::string prefix = "dial tcp " + std::string(address) + ": ";
    const auto hp = splitHostPort(address);
    if (!hp)
        co_return Error(prefix + "missing port in address");

    tcp::socket sock(ex);
    tcp::resolver resolver(ex);
    // The limit closes what is in progress; the pending operation then fails.
    // `over` is set before this frame goes away, so a timer handler that was already queued
    // when the timer was cancelled touches nothing.
    struct Flags {
        // Tells the limit's own abort from other errors, so that the text says "i/o timeout" and
        // not that the operation was cancelled.
        bool fired = false;
        bool over = false;
    };
    auto flags = std::make_shared<Flags>();
    // A destructor sets the flag, so early returns and a destroyed coroutine are covered too.
    struct Over {
        std::shared_ptr<Flags> f;
        ~Over() { f->over = true; }
    } over{flags};
    net::steady_timer timer(ex, opts.timeout);
    timer.async_wait([flags, &sock, &resolver](error_code ec) {
        if (ec || flags->over)
            return;
        flags->fired = true;
        resolver.cancel();
        error_code ignored;
        sock.close(ignored);
    });

    auto [rec, endpoints] =
        co_await resolver.async_resolve(std::string(hp->host), std::string(hp->port), use_tuple);
    if (rec) {
        timer.cancel();
        co_return Error(prefix + (flags->fired ? "i/o timeout" : describe(rec)), rec);
    }
    auto [cec, ep] = co_await net::async_connect(sock, endpoints, use_tuple);
    (void)ep;
    timer.cancel();
    if (cec || flags->fired) {
        // The connect may succeed just before the timer closes the socket; `cec` then holds no
        // error, and timed_out is reported in its place.
        const error_code code = cec ? cec : error_code(net::error::timed_out);
        co_return Error(prefix + (flags->fired ? "i/o timeout" : describe(code)), code);
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // TCP_KEEPIDLE is in seconds and sets only the silence before the first probe. A count of 0 or
    // less leaves keep-alive as the system has it.
    if (opts.keepAlive.count() > 0) {
        sock.set_option(net::socket_base::keep_alive(true), ignored);
        const int idle = static_cast<int>(opts.keepAlive.count());
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    }
    co_return std::move(sock);
}

} // namespace kw
