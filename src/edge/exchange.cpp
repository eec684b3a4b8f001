#include "edge/exchange.hpp"

#include "base/dial.hpp"
#include "base/hostport.hpp"
#include "base/text.hpp"
#include "edge/client.hpp"
#include "edge/tls.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace kw::edge {

namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Closes the connection when the time limit passes; the pending operation then fails.
class Watchdog {
public:
    Watchdog(const net::any_io_executor& ex, std::chrono::steady_clock::duration limit,
             tcp::socket& sock, HostLookup* lookup = nullptr)
        : timer_(ex, limit) {
        auto st = st_;
        timer_.async_wait([st, &sock, lookup](error_code ec) {
            if (ec || st->over)
                return; // cancelled: the guarded work finished first
            st->fired = true;
            if (lookup)
                lookup->cancel();
            error_code ignored;
            sock.close(ignored);
        });
    }
    ~Watchdog() {
        st_->over = true; // a handler already queued must not touch the socket any more
        timer_.cancel();
    }
    bool fired() const { return st_->fired; }

private:
    struct State {
        bool fired = false;
        bool over = false;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
    net::steady_timer timer_;
};

void setKeepAlive(tcp::socket& s) {
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(net::socket_base::keep_alive(true), ignored);
    const int idle = static_cast<int>(keepAlivePeriod.count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

} // namespace

std::string dialAddress(const std::string& edge, const std::string& edgeIP) {
    const std::string& addr = edgeIP.empty() ? edge : edgeIP;
    if (splitHostPort(addr))
        return addr;
    if (addr.find(':') != std::string::npos)
        return "[" + addr + "]:443";
    return addr + ":443";
}

bool validEdgeName(std::string_view edge) {
    if (edge.empty())
        return false;
    for (unsigned char c : edge)
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
            return false;
    return true;
}

net::awaitable<Result<std::unique_ptr<TlsStream>>> Client::dial(Context& ctx,
                                                              std::shared_ptr<net::ssl::context>& tls) {
    auto ex = co_await net::this_coro::executor;
    if (ctx.cancelled())
        co_return Error::from(contextCanceled());
    const std::string addr = dialAddress(edge, edgeIP);
    const auto hp = splitHostPort(addr);
    const std::string host(hp->host), port(hp->port);

    tls = edgeTlsContext(rootCAs);
    auto stream = std::make_unique<TlsStream>(ex, *tls);
    HostLookup lookup(ex);
    Watchdog dog(ex, dialTimeout, stream->next_layer(), &lookup);
    const std::string prefix = "dial tcp " + addr + ": ";

    auto [rec, endpoints] = co_await lookup.resolve(host, port);
    if (rec || dog.fired()) {
        const error_code code = rec ? rec : error_code(net::error::timed_out);
        co_return Error(prefix + (dog.fired() ? "i/o timeout" : describe(code)), code);
    }
    auto [cec, ep] = co_await net::async_connect(stream->next_layer(), endpoints, use_tuple);
    if (cec)
        co_return Error(prefix + (dog.fired() ? "i/o timeout" : describe(cec)), cec);
    setKeepAlive(stream->next_layer());

    if (auto st = setPeerName(stream->native_handle(), edge); !st)
        co_return st.error();
    auto [hec] = co_await stream->async_handshake(net::ssl::stream_base::client, use_tuple);
    if (hec) {
        if (dog.fired())
            co_return Error("tls handshake with " + addr + ": i/o timeout", hec);
        co_return Error(handshakeError(stream->native_handle(), hec), hec);
    }
    co_return std::move(stream);
}

net::awaitable<Result<Exchange>> Client::roundTrip(Context& ctx, const EdgeRequest& req) {
    if (!validEdgeName(edge))
        co_return Error("invalid edge host name " + quote(edge));
    Exchange ex;
    auto dialed = co_await dial(ctx, ex.tls);
    if (!dialed)
        co_return dialed.error();
    ex.conn = std::move(*dialed);

    auto executor = co_await net::this_coro::executor;
    {
        Watchdog dog(executor, exchangeTimeout, ex.conn->next_layer());
        http::request<http::string_body> msg;
        msg.method_string(req.method);
        msg.target(req.path);
        msg.version(11);
        msg.set(http::field::host, edge);
        msg.set(http::field::user_agent, userAgent);
        for (const auto& [name, value] : req.headers)
            msg.insert(name, value);
        if (!req.body.empty()) {
            msg.body() = req.body;
            msg.prepare_payload();
        }
        auto [wec, wn] = co_await http::async_write(*ex.conn, msg, use_tuple);
        (void)wn;
        if (wec) {
            ex.close();
            co_return Error(dog.fired() ? std::string("write: i/o timeout")
                                        : "write: " + describe(wec),
                            wec);
        }
        ex.parser = std::make_unique<http::response_parser<http::buffer_body>>();
        if (req.method == "HEAD")
            ex.parser->skip(true);
        auto [rec, rn] = co_await http::async_read_header(*ex.conn, ex.reader, *ex.parser, use_tuple);
        (void)rn;
        if (rec) {
            ex.close();
            co_return Error(dog.fired() ? std::string("read answer: i/o timeout")
                                        : "read answer: " + describe(rec),
                            rec);
        }
    }
    ex.status = ex.parser->get().result_int();
    ex.headers = ex.parser->get().base();
    co_return std::move(ex);
}

net::awaitable<std::string> Exchange::readBody(std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t got = 0;
    if (!parser || !conn)
        co_return std::string{};
    auto executor = conn->get_executor();
    Watchdog dog(executor, exchangeTimeout, conn->next_layer());
    while (got < limit && !parser->is_done()) {
        parser->get().body().data = out.data() + got;
        parser->get().body().size = limit - got;
        parser->get().body().more = true;
        auto [ec, n] = co_await http::async_read_some(*conn, reader, *parser, use_tuple);
        (void)n;
        got = limit - parser->get().body().size;
        if (ec == http::error::need_buffer)
            continue;
        if (ec)
            break;
    }
    out.resize(got);
    co_return out;
}

std::string Exchange::takeBuffered() {
    std::string out(static_cast<const char*>(reader.data().data()), reader.size());
    reader.consume(reader.size());
    return out;
}

void Exchange::close() {
    if (conn) {
        error_code ignored;
        conn->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        conn->next_layer().close(ignored);
    }
}

} // namespace kw::edge
