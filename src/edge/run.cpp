/*
 * Runs the agent: loads the key, joins once, then serves one tunnel after another until the
 * context is cancelled. Failures before the loop end the run, while a tunnel's error is only
 * reported and followed by a growing pause.
 */
#include "agent/agent.hpp"
#include "edge/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kw::edge {

using namespace std::chrono_literals;

std::chrono::seconds delayAfter(std::chrono::seconds delay, std::chrono::nanoseconds took) {
    return took > std::chrono::nanoseconds(60s) ? 1s : delay;
}

// Doubles up to a cap: 1, 2, 4, 8, 16, then 30, since 32 is over the limit.
std::chrono::seconds nextDelay(std::chrono::seconds delay) {
    return delay * 2 > 30s ? 30s : delay * 2;
}

namespace {

// Whichever ends first wins, so a cancel cuts the pause short.
net::awaitable<void> sleepFor(std::chrono::seconds delay, Context& ctx) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    co_await (timer.async_wait(use_tuple) || ctx.wait());
}

} // namespace

net::awaitable<Status> Client::Run(Context& ctx) {
    agent->setRemote(remote);
    if (auto st = loadKey(); !st)
        co_return st;
    if (auto st = co_await ensureJoined(ctx); !st)
        co_return st;
    if (onJoined)
        onJoined();

    std::function<std::chrono::steady_clock::time_point()> now = hooks.now;
    if (!now)
        now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::seconds delay = 1s;
    for (;;) {
        if (ctx.cancelled())
            co_return Error::from(contextCanceled());
        const auto start = now();
        Error err;
        if (hooks.serve)
            err = co_await hooks.serve(ctx);
        else
            err = co_await serveOnce(ctx);
        // The delay is chosen before the wait and doubled after it, so the first failure waits 1
        // s. A tunnel that lasted more than 60 s starts the sequence again at 1 s.
        delay = delayAfter(delay, now() - start);
        const std::string down =
            "tunnel down: " + err.text() + "; retrying in " + std::to_string(delay.count()) + "s";
        log->print(down);
        if (onTunnelState)
            onTunnelState(down);
        if (hooks.wait)
            co_await hooks.wait(delay, ctx);
        else
            co_await sleepFor(delay, ctx);
        delay = nextDelay(delay);
    }
}

} // namespace kw::edge
