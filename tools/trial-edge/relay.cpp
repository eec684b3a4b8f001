#include "trial-edge/relay.hpp"

#include "http/target.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <vector>

namespace kw::trialedge {

namespace bhttp = boost::beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::size_t copySize = 64 * 1024;

// One direction of a splice.
net::awaitable<void> pump(Conn& from, Conn& to) {
    std::vector<char> buf(copySize);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buf), use_tuple);
        if (n > 0) {
            auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), use_tuple);
            if (wec) {
                from.close();
                to.close();
                co_return;
            }
        }
        if (ec == net::error::eof) {
            to.closeWrite();
            co_return;
        }
        if (ec) {
            from.close();
            to.close();
            co_return;
        }
    }
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

net::awaitable<error_code> writeAll(Conn& c, std::string_view data) {
    auto [ec, n] = co_await net::async_write(c, net::buffer(data), use_tuple);
    co_return ec;
}

net::awaitable<void> splice(Conn& a, Conn& b) {
    co_await (pump(a, b) && pump(b, a));
    a.close();
    b.close();
}

net::awaitable<Result<Answer>>
exchange(Conn& s, std::string_view request, Duration limit, std::size_t bodyLimit) {
    s.setDeadline(std::chrono::steady_clock::now() + limit);
    if (auto ec = co_await writeAll(s, request)) {
        s.setDeadline(std::nullopt);
        co_return Error::from(ec);
    }
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    auto [ec, n] = co_await bhttp::async_read(s, buf, parser, use_tuple);
    s.setDeadline(std::nullopt);
    if (ec)
        co_return Error::from(ec);
    auto& msg = parser.get();
    Answer a;
    a.status = msg.result_int();
    a.headers = static_cast<const http::Fields&>(msg);
    a.body = std::move(msg.body());
    co_return a;
}

net::awaitable<Result<std::string>>
readWholeBody(http::Request& r, std::size_t limit, Duration timeout) {
    net::steady_timer timer(co_await net::this_coro::executor, timeout);
    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        auto res = co_await (r.readBody(net::buffer(buf)) || timer.async_wait(use_tuple));
        if (res.index() == 1)
            co_return Error("request body not received in time");
        auto [ec, n] = std::get<0>(res);
        out.append(buf.data(), n);
        if (out.size() > limit)
            co_return Error("request body too large");
        if (ec == net::error::eof)
            co_return Result<std::string>(boost::system::in_place_value, std::move(out));
        if (ec)
            co_return Error::from(ec);
    }
}

bool hopByHop(std::string_view name, std::string_view connection) {
    static constexpr std::string_view fixed[] = {
        "connection",          "keep-alive", "proxy-connection",  "proxy-authenticate",
        "proxy-authorization", "te",         "transfer-encoding", "upgrade"};
    for (auto f : fixed)
        if (iequals(name, f))
            return true;
    return http::hasToken(connection, name);
}

std::string connectionTokens(const http::Fields& f) {
    std::string out;
    for (auto it = f.find(bhttp::field::connection);
         it != f.end() && it->name() == bhttp::field::connection; ++it) {
        if (!out.empty())
            out += ',';
        out += std::string(it->value());
    }
    return out;
}

} // namespace kw::trialedge
