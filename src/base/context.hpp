#pragma once
// Context: a cancellation context for long-running coroutines (the run loop, a tunnel).
// cancel() is called on the context's executor; every wait() in progress then completes, and
// every later wait() completes at once.
#include "base/net.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kw {

// "context canceled": what an operation reports when its context was cancelled.
error_code contextCanceled() noexcept;

class Context {
public:
    explicit Context(net::any_io_executor ex);

    void cancel();
    bool cancelled() const noexcept { return cancelled_; }
    // Completes when the context is cancelled (or when the awaiting operation itself is
    // cancelled, for example as the loser of `||`).
    net::awaitable<void> wait();

private:
    net::steady_timer timer_;
    bool cancelled_ = false;
};

} // namespace kw
