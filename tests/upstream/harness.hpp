#pragma once
// Running coroutine tests on one io_context thread, with a time limit.
#include "base/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

// Fails the test and leaves the coroutine (ASSERT_* cannot be used in coroutines).
#define CO_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ADD_FAILURE() << "failed: " #cond;                                                     \
            co_return;                                                                             \
        }                                                                                          \
    } while (0)

namespace kwtest {

// Runs the coroutine made by `make()` on `ioc` until it ends or `limit` passes; the io_context is
// stopped then, leaving other coroutines (servers, pools) suspended. True when it ended.
template <class Make>
::testing::AssertionResult
runFor(boost::asio::io_context& ioc, Make&& make, std::chrono::steady_clock::duration limit) {
    bool done = false;
    std::string failure;
    ioc.restart();
    boost::asio::co_spawn(ioc, make(), [&](std::exception_ptr e) {
        done = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                failure = x.what();
            } catch (...) {
                failure = "unknown exception";
            }
        }
        ioc.stop();
    });
    ioc.run_for(limit);
    if (!failure.empty())
        return ::testing::AssertionFailure() << "test coroutine threw: " << failure;
    if (!done)
        return ::testing::AssertionFailure() << "test coroutine did not finish in time";
    return ::testing::AssertionSuccess();
}

inline boost::asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(kw::use_tuple);
}

} // namespace kwtest
