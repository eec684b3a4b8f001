/*
 * Uses one timer that never expires as a cancellation signal: waiting coroutines park on it and
 * cancel() wakes them all.
 */
#include "base/context.hpp"

namespace kw {
namespace {

class ContextCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.context"; }
    std::string message(int) const override { return "context canceled"; }
};
const ContextCategory contextCategory;

} // namespace

error_code contextCanceled() noexcept { return error_code(1, contextCategory); }

Context::Context(net::any_io_executor ex) : timer_(std::move(ex)) {
    timer_.expires_at(net::steady_timer::time_point::max());
}

void Context::cancel() {
    cancelled_ = true;
    timer_.cancel();
}

net::awaitable<void> Context::wait() {
    // Cancelling the timer wakes only waits already pending, so a later wait() needs the flag or
    // it would hang.
    if (cancelled_)
        co_return;
    co_await timer_.async_wait(use_tuple);
}

} // namespace kw
