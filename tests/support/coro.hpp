#pragma once
// Running coroutine tests: a test's coroutine runs on the test's io_context, one handler at a
// time, until it ends or its time limit passes. Other coroutines on that io_context (servers,
// pools) stay where they are in between and go on with the next run.
#include "base/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

// Fails the test and leaves the coroutine (ASSERT_* cannot be used in coroutines).
#define CO_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ADD_FAILURE() << "failed: " #cond;                                                     \
            co_return;                                                                             \
        }                                                                                          \
    } while (0)

namespace kwtest {

using Clock = std::chrono::steady_clock;

// Runs `ioc` in small steps until `until` holds or `limit` passes; true when it held.
inline bool runUntil(boost::asio::io_context& ioc,
                     const std::function<bool()>& until,
                     Clock::duration limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (!until()) {
        if (Clock::now() >= end)
            return false;
        if (ioc.stopped())
            ioc.restart();
        ioc.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace detail {

struct Outcome {
    bool done = false;
    std::string failure;
};

// Runs `task` to its end or until `limit`; empty when it ended without an exception, else what
// went wrong.
inline std::string
drive(boost::asio::io_context& ioc, boost::asio::awaitable<void> task, Clock::duration limit) {
    // Shared with the completion, which may still run after a time-out.
    auto out = std::make_shared<Outcome>();
    boost::asio::co_spawn(ioc, std::move(task), [out](std::exception_ptr e) {
        out->done = true;
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            out->failure = std::string("test coroutine threw: ") + x.what();
        } catch (...) {
            out->failure = "test coroutine threw an unknown exception";
        }
    });
    if (!runUntil(
            ioc, [&] { return out->done; }, limit))
        return "test coroutine did not finish in time";
    return out->failure;
}

template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> a,
                                  std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(a));
}

} // namespace detail

// Runs a test's coroutine: `task` is an awaitable<void> or a callable that makes one (a
// coroutine lambda, which outlives its coroutine this way). Fails when it throws or does not
// end within `limit`; use as ASSERT_TRUE(kwtest::runFor(ioc, task, 10s)).
template <class Task>
::testing::AssertionResult
runFor(boost::asio::io_context& ioc, Task&& task, Clock::duration limit) {
    std::string failure;
    if constexpr (std::is_invocable_v<Task&>)
        failure = detail::drive(ioc, task(), limit);
    else
        failure = detail::drive(ioc, std::move(task), limit);
    if (!failure.empty())
        return ::testing::AssertionFailure() << failure;
    return ::testing::AssertionSuccess();
}

// Runs `a` as runFor does and returns its value; a time-out or an exception ends the test with
// an exception.
template <class T>
T runCo(boost::asio::io_context& ioc,
        boost::asio::awaitable<T> a,
        Clock::duration limit = std::chrono::seconds(10)) {
    auto out = std::make_shared<std::optional<T>>();
    const std::string failure = detail::drive(ioc, detail::keep(std::move(a), out), limit);
    if (!failure.empty())
        throw std::runtime_error(failure);
    return std::move(**out);
}

inline boost::asio::awaitable<void> sleepFor(Clock::duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(kw::use_tuple);
}

// Polls `pred` every millisecond for at most `limit`.
inline boost::asio::awaitable<bool> waitUntil(std::function<bool()> pred,
                                              Clock::duration limit = std::chrono::seconds(5)) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            co_return false;
        co_await sleepFor(std::chrono::milliseconds(1));
    }
    co_return true;
}

} // namespace kwtest
