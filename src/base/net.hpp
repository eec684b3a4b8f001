#pragma once
// Common Asio vocabulary for the whole code base.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kw {
namespace net = boost::asio;
using boost::system::error_code;

// Completion token for network code: EOF, resets and cancellation are ordinary results there,
// so operations complete with a tuple instead of throwing.
using tuple_token = net::as_tuple_t<net::use_awaitable_t<>>;
inline constexpr tuple_token use_tuple{};
} // namespace kw
