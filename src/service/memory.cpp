/*
 * Measures the bytes the allocator holds free and trims the heap when they reach a threshold,
 * either on a direct call or from a coroutine that repeats the check on a timer until its context
 * is cancelled.
 */
#include "service/memory.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <malloc.h>

namespace kw::service {

std::size_t heldFreeBytes() {
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.fordblks;
}

bool returnFreedMemory(std::size_t atLeast) {
    if (heldFreeBytes() < atLeast)
        return false;
    ::malloc_trim(0);
    return true;
}

net::awaitable<void> keepReturningFreedMemory(Context& ctx, std::chrono::seconds every) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!ctx.cancelled()) {
        timer.expires_after(every);
        co_await (timer.async_wait(use_tuple) || ctx.wait());
        // Cancellation also ends the wait, so it is tested again before trimming.
        if (!ctx.cancelled())
            returnFreedMemory();
    }
}

} // namespace kw::service
