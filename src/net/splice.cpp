#include "net/splice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace kw {

namespace {

// An idle splice costs little: a buffer grows only once a read has filled it.
constexpr std::size_t bufferStart = 1024;
constexpr std::size_t bufferMax = 64 * 1024;

// One direction: ends with a half-close toward `to` when `from` ends its data (or closes both
// when `end` says so), and closes both (which ends the other direction too) when a read or
// write fails.
net::awaitable<void> copy(Conn& from, Conn& to, OnEnd end) {
    std::vector<char> buf(bufferStart);
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(net::buffer(buf), use_tuple);
        const bool full = n == buf.size();
        if (n > 0) {
            auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), use_tuple);
            (void)wn;
            if (wec)
                rec = wec;
        }
        if (rec == net::error::eof && end == OnEnd::halfClose) {
            to.closeWrite();
            co_return;
        }
        if (rec) {
            to.close(); // first: with OnEnd::closeBoth the side whose reads may go on
            from.close();
            co_return;
        }
        if (full && buf.size() < bufferMax)
            buf.resize(bufferMax);
    }
}

// Closes both connections once `gone` is gone. Nothing can reach it any more, and the copy
// into it may wait for ever on a side that neither sends nor reads.
net::awaitable<void> closeWhenGone(Conn& gone, Conn& other) {
    const error_code why = co_await gone.waitGone();
    if (why != net::error::operation_aborted) {
        gone.close();
        other.close();
    }
}

// One direction, watched from the side it writes to while it runs. Once it has ended that
// side is half-closed, and the peer's end of it is no longer a reason to cut the other
// direction, which still delivers what was sent before.
net::awaitable<void> direction(Conn& from, Conn& to, OnEnd end) {
    using namespace net::experimental::awaitable_operators;
    co_await (copy(from, to, end) || closeWhenGone(to, from));
}

} // namespace

net::awaitable<void> splice(Conn& a, Conn& b, OnEnd whenBEnds) {
    using namespace net::experimental::awaitable_operators;
    co_await (direction(a, b, OnEnd::halfClose) && direction(b, a, whenBEnds));
    a.close();
    b.close();
}

} // namespace kw
