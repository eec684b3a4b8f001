#pragma once
// Common Asio vocabulary for the whole code base.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace kw {
namespace net = boost::asio;
using boost::system::error_code;

// Completion token for network code: EOF, resets and cancellation are ordinary results there,
// so operations complete with a tuple instead of throwing.
using tuple_token = net::as_tuple_t<net::use_awaitable_t<>>;
inline constexpr tuple_token use_tuple{};

// Completion condition for async_write: hand everything that is left to each write_some.
// async_write's own conditions hand over at most 64 KiB at a time, which splits a 64 KiB frame
// behind its header into two writes (two TLS records, two syscalls, two trips through the
// scheduler) on a connection that would have taken it whole.
struct WholeWrite {
    std::size_t operator()(const error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};
inline constexpr WholeWrite whole_write{};
} // namespace kw
