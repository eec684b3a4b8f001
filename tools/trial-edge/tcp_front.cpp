/*
 * Accepts local TCP connections and carries each one over its own stream of the agent's session.
 * The stream is first turned into a tunnel with a CONNECT exchange; only after a 200 are bytes
 * copied both ways. A failure before that is reported as an event and ends in both sides being
 * closed.
 */
#include "trial-edge/tcp_front.hpp"

#include "trial-edge/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace kw::trialedge {

namespace bhttp = boost::beast::http;

namespace {

// Time for the agent to answer a CONNECT (it dials the service within 10 s).
constexpr auto connectTimeout = std::chrono::seconds(30);

} // namespace

// The parameters are taken by value because the coroutine runs detached and outlives the loop pass
// that started it.
net::awaitable<void> forwardTcp(net::ip::tcp::socket sock, std::string target, AgentLink link) {
    error_code ignored;
    sock.set_option(net::ip::tcp::no_delay(true), ignored);
    ConnPtr local = makeTcpConn(std::move(sock));
    auto session = link.current();
    if (!session) {
        link.event("tcp " + target + ": no agent connected");
        local->close();
        co_return;
    }
    auto [ec, stream] = co_await session->open();
    if (ec) {
        link.event("tcp " + target + ": " + describe(ec));
        local->close();
        co_return;
    }
    stream->setDeadline(std::chrono::steady_clock::now() + connectTimeout);
    const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true); // a CONNECT answer has no body
    unsigned status = 0;
    if (!(ec = co_await writeAll(*stream, head))) {
        auto [rec, n] = co_await bhttp::async_read_header(*stream, buf, parser, use_tuple);
        ec = rec;
        if (!ec)
            status = parser.get().result_int();
    }
    // The limit was for the CONNECT exchange only; left in place, it would end the spliced
    // connection after 30 seconds.
    stream->setDeadline(std::nullopt);
    if (ec || status != 200) {
        link.event("tcp " + target + ": " +
                   (ec ? describe(ec) : "agent answered " + std::to_string(status)));
        stream->close();
        local->close();
        co_return;
    }
    // Reading the head can also pull in the first bytes the service sent. They are in buf and no
    // longer in the stream, so they must reach the client before the splice starts or they would
    // be lost.
    if (buf.size() > 0) {
        std::string early(static_cast<const char*>(buf.data().data()), buf.size());
        if (co_await writeAll(*local, early)) {
            stream->close();
            local->close();
            co_return;
        }
    }
    co_await splice(*local, *stream);
}

net::awaitable<void> serveTcpFront(std::shared_ptr<net::ip::tcp::acceptor> acceptor,
                                   std::string target,
                                   AgentLink link) {
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
        // Checked before ec, since closing the acceptor also ends the pending accept with an
        // error, which would otherwise be retried forever.
        if (!acceptor->is_open())
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            net::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Spawned, not awaited, so a slow CONNECT does not hold up the next accept. Connections
        // already being forwarded carry on after the acceptor closes.
        net::co_spawn(acceptor->get_executor(), forwardTcp(std::move(sock), target, link),
                      net::detached);
    }
}

} // namespace kw::trialedge
