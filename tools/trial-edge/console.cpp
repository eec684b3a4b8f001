/*
 * Builds the JSON list of names, opens a plain TCP connection to the public address and sends the
 * list as one hand-written HTTP/1.1 PUT. An answer comes back to the caller with its status
 * whatever that is, so an HTTP refusal is a value here; an Error stands for a bad address, a
 * failed or slow connect, or a failed exchange.
 */
#include "trial-edge/console.hpp"

#include "trial-edge/edge.hpp"
#include "trial-edge/relay.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kw::trialedge {

using namespace net::experimental::awaitable_operators;

namespace {
constexpr auto consoleLimit = std::chrono::seconds(15);
}

std::string consoleBody(const std::vector<std::string>& hosts) {
    std::string out = "{\"hosts\":[";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += tunnelproto::jsonString(hosts[i]);
    }
    out += "]}";
    return out;
}

net::awaitable<Result<ConsoleAnswer>> sendConsole(std::string publicAddr,
                                                  std::vector<std::string> hosts) {
    auto ep = parseEndpoint(publicAddr);
    if (!ep)
        co_return ep.error();
    auto ex = co_await net::this_coro::executor;
    net::ip::tcp::socket sock(ex);
    net::steady_timer timer(ex, consoleLimit);
    // Both operations report errors in a tuple instead of throwing, so the first to finish wins
    // and the other is cancelled. Index 0 only means that the connect finished; its error code
    // still has to be checked.
    auto connected = co_await (sock.async_connect(*ep, use_tuple) || timer.async_wait(use_tuple));
    if (connected.index() == 1)
        co_return Error("connect " + publicAddr + ": timed out");
    if (auto [cec] = std::get<0>(connected); cec)
        co_return Error("connect " + publicAddr + ": " + describe(cec), cec);
    ConnPtr conn = makeTcpConn(std::move(sock));
    const std::string body = consoleBody(hosts);
    const std::string req =
        "PUT /__trial/console HTTP/1.1\r\nHost: " + publicAddr +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    auto answer = co_await exchange(*conn, req, consoleLimit, 1 << 20);
    conn->close();
    if (!answer)
        co_return answer.error();
    co_return ConsoleAnswer{answer->status, std::move(answer->body)};
}

} // namespace kw::trialedge
