#include "edge/exchange.hpp"

#include "base/dial.hpp"
#include "base/hostport.hpp"
#include "base/stream_conn.hpp"
#include "base/text.hpp"
#include "edge/client.hpp"
#include "edge/tls.hpp"
#include "net/framing.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace kw::edge {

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

// A TLS connection whose context stays alive with it.
class TlsConn final : public Conn {
public:
    TlsConn(TlsStream stream, std::shared_ptr<net::ssl::context> tls)
        : tls_(std::move(tls)), inner_(std::move(stream)) {}
    executor_type get_executor() noexcept override { return inner_.get_executor(); }
    void startRead(net::mutable_buffer buf, Handler h) override { inner_.startRead(buf, std::move(h)); }
    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        inner_.startWrite(bufs, std::move(h));
    }
    void setReadDeadline(Deadline when) override { inner_.setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { inner_.setWriteDeadline(when); }
    void closeWrite() override { inner_.closeWrite(); }
    void close() override { inner_.close(); }
    net::ip::tcp::endpoint localEndpoint() const override { return inner_.localEndpoint(); }
    net::ip::tcp::endpoint remoteEndpoint() const override { return inner_.remoteEndpoint(); }

private:
    std::shared_ptr<net::ssl::context> tls_;
    StreamConn<TlsStream> inner_;
};

// The text of an exchange's failure: a passed deadline reads "i/o timeout".
std::string failureText(const Error& e) {
    return e.code() == deadlineReached() ? std::string("i/o timeout") : e.text();
}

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
    std::shared_ptr<net::ssl::context> tls;
    auto dialed = co_await dial(ctx, tls);
    if (!dialed)
        co_return dialed.error();
    Exchange ex;
    ex.conn = std::make_unique<TlsConn>(std::move(**dialed), std::move(tls));
    ex.answer = std::make_unique<AnswerReader>(*ex.conn);

    std::string msg = req.method + " " + req.path + " HTTP/1.1\r\n";
    appendField(msg, "Host", edge);
    appendField(msg, "User-Agent", userAgent);
    for (const auto& [name, value] : req.headers)
        appendField(msg, name, value);
    if (!req.body.empty())
        appendFraming(msg, req.body.size());
    msg += crlf;
    msg += req.body;
    ex.conn->setDeadline(std::chrono::steady_clock::now() + exchangeTimeout);
    if (auto wec = co_await writeAll(*ex.conn, msg))
        co_return Error("write: " + failureText(Error::from(wec)), wec);
    const Status head = co_await ex.answer->readHead(req.method == "HEAD");
    if (!head)
        co_return Error("read answer: " + failureText(head.error()), head.error().code());
    ex.conn->setDeadline(std::nullopt);
    ex.status = ex.answer->status();
    co_return std::move(ex);
}

net::awaitable<std::string> Exchange::readBody(std::size_t limit) {
    conn->setReadDeadline(std::chrono::steady_clock::now() + exchangeTimeout);
    auto [ec, body] = co_await answer->readBody(limit);
    co_return std::move(body);
}

} // namespace kw::edge
