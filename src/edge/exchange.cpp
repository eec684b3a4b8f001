/*
 * Opens a TLS connection to the edge, sends one HTTP/1.1 request over it and reads the answer's
 * head. roundTrip checks the edge name, has dial connect and shake hands, then returns the
 * connection together with the reader, because the reader may already hold bytes from behind the
 * head. Time limits go by phase: one for dialing, one for request and head, and a new one for each
 * readBody call.
 */
#include "edge/exchange.hpp"

#include "base/hostport.hpp"
#include "base/text.hpp"
#include "edge/client.hpp"
#include "edge/tls.hpp"
#include "net/dial.hpp"
#include "net/framing.hpp"

namespace kw::edge {

namespace {

// The text of an exchange's failure: a passed deadline reads "i/o timeout".
std::string failureText(const Error& e) {
    return e.code() == deadlineReached() ? std::string("i/o timeout") : e.text();
}

} // namespace

std::string dialAddress(const std::string& edge, const std::string& edgeIP) {
    const std::string& addr = edgeIP.empty() ? edge : edgeIP;
    if (splitHostPort(addr))
        return addr;
    // A colon in text that did not split as host and port is taken for an IPv6 literal, which
    // needs brackets to keep its colons apart from the port.
    if (addr.find(':') != std::string::npos)
        return "[" + addr + "]:443";
    return addr + ":443";
}

bool validEdgeName(std::string_view edge) {
    if (edge.empty())
        return false;
    // unsigned char keeps UTF-8 bytes from 0x80 up out of the c <= 0x20 test, which they would
    // meet as negative values where char is signed.
    for (unsigned char c : edge)
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
            return false;
    return true;
}

net::awaitable<Result<std::unique_ptr<TlsStream>>> Client::dial(Context& ctx,
                                                              std::shared_ptr<net::ssl::context>& tls) {
    if (ctx.cancelled())
        co_return Error::from(contextCanceled());
    // Fixed before connecting so that both steps share one budget: a connect of 4 s leaves 6 s for
    // the handshake.
    const auto deadline = std::chrono::steady_clock::now() + dialTimeout;
    const std::string addr = dialAddress(edge, edgeIP);
    const DialOptions opts{dialTimeout, keepAlivePeriod};
    auto sock = co_await dialTcp(addr, opts);
    if (!sock)
        co_return sock.error();

    tls = tlsClientContext(rootCAs.get());
    auto stream = std::make_unique<TlsStream>(std::move(*sock), *tls);
    // The handshake gets edge even when edgeIP was dialed, so the dial address does not replace
    // the configured name.
    TlsPeer peer{edge, {"http/1.1"}, deadline - std::chrono::steady_clock::now(),
                 "tls handshake with " + addr + ": i/o timeout"};
    auto alpn = co_await tlsHandshake(*stream, peer);
    if (!alpn)
        co_return alpn.error();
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
    // The stream keeps its own reference to the TLS context (OpenSSL counts them).
    ex.conn = std::make_unique<TlsConn>(std::move(**dialed));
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
    // Lifted because the caller may keep the connection long after the head; the old deadline
    // would otherwise still apply to later reads and writes.
    ex.conn->setDeadline(std::nullopt);
    ex.status = ex.answer->status();
    co_return std::move(ex);
}

net::awaitable<std::string> Exchange::readBody(std::size_t limit) {
    // Covers the whole body, not each read, and stays set on return.
    conn->setReadDeadline(std::chrono::steady_clock::now() + exchangeTimeout);
    auto [ec, body] = co_await answer->readBody(limit);
    co_return std::move(body);
}

} // namespace kw::edge
