#pragma once
// Gate: wakes the coroutines that wait on it. A waiter re-checks its own condition after every
// wake-up, so a wake-up that comes before the wait is never needed: the condition is already
// true then. One thread only (all users run on the io_context's one thread).
#include "base/net.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace kw {

class Gate {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wake { opened, timeout, cancelled };

    explicit Gate(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

    // Waits until open() is called, the waiting coroutine is cancelled or `until` passes. A gate
    // waited on with a deadline must have exactly one waiter.
    net::awaitable<Wake> wait(Clock::time_point until = Clock::time_point::max()) {
        if (timer_.expiry() != until)
            timer_.expires_at(until);
        auto [ec] = co_await timer_.async_wait(use_tuple);
        if (!ec)
            co_return Wake::timeout;
        auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none)
            co_return Wake::cancelled;
        co_return Wake::opened;
    }

    // Wakes every waiter.
    void open() { timer_.cancel(); }

private:
    net::steady_timer timer_;
};

} // namespace kw
