/*
 * Carries out one request and answer on a stream, collects request bodies under a size and time
 * limit, and tells which headers belong to a single connection. Failures come back as error
 * results, and exchange leaves closing the stream to its caller.
 */
#include "trial-edge/relay.hpp"

#include "base/text.hpp"
#include "net/framing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <array>

namespace kw::trialedge {

namespace bhttp = boost::beast::http;
using namespace net::experimental::awaitable_operators;

net::awaitable<Result<Answer>>
exchange(Conn& s, std::string_view request, Duration limit, std::size_t bodyLimit) {
    // One absolute deadline covers the write, the head and the body together. It is cleared on
    // each way out, so it does not cut off later use of the stream.
    s.setDeadline(std::chrono::steady_clock::now() + limit);
    if (auto ec = co_await writeAll(s, request)) {
        s.setDeadline(std::nullopt);
        co_return Error::from(ec);
    }
    AnswerReader reader(s);
    const Status head = co_await reader.readHead(false);
    Answer a;
    error_code ec;
    if (head) {
        a.status = reader.status();
        a.headers = reader.takeFields();
        // One byte past the limit tells a body that is too large from one that just fits.
        std::tie(ec, a.body) = co_await reader.readBody(bodyLimit + 1);
    }
    s.setDeadline(std::nullopt);
    if (!head)
        co_return head.error();
    if (ec)
        co_return Error::from(ec);
    if (a.body.size() > bodyLimit)
        co_return Error::from(bhttp::error::body_limit);
    co_return a;
}

net::awaitable<Result<std::string>>
readWholeBody(http::Request& r, std::size_t limit, Duration timeout) {
    net::steady_timer timer(co_await net::this_coro::executor, timeout);
    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        // The timer's expiry is set once, before the loop. A finished read cancels only the wait,
        // so the next round waits for the same moment: with a 10-second timeout, a chunk arriving
        // at second 8 leaves 2 seconds, not 10.
        auto res = co_await (r.readBody(net::buffer(buf)) || timer.async_wait(use_tuple));
        if (res.index() == 1)
            co_return Error("request body not received in time");
        auto [ec, n] = std::get<0>(res);
        // Appended before ec is examined, so bytes delivered together with the end of the body are
        // kept.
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
        if (equalFold(name, f))
            return true;
    // "Connection: close, X-Foo" makes X-Foo hop-by-hop for that message as well.
    return hasToken(connection, name);
}

} // namespace kw::trialedge
