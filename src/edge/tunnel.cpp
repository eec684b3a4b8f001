// One tunnel: the signed upgrade request, then the multiplexed session in the server role with
// the HTTP server on it until the session ends.
#include "agent/agent.hpp"
#include "base/text.hpp"
#include "edge/client.hpp"
#include "http/server.hpp"
#include "mux/session.hpp"
#include "net/prefix_conn.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kw::edge {

namespace {

constexpr std::size_t refusalLimit = 512;

std::string joinComma(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty())
            out += ',';
        out += s;
    }
    return out;
}

// The session settings of the agent: the protocol's defaults with a 20 s keep-alive and the
// session's own diagnostics discarded.
MuxConfig tunnelConfig() {
    MuxConfig cfg;
    cfg.pingInterval = std::chrono::seconds(20);
    cfg.logSink = MuxConfig::discardSink();
    return cfg;
}

// The connection handed to the multiplexer: its reads first drain what the exchange's reader
// holds behind the 101 head (the edge may send its first frames in the same record).
using bufConn = PrefixConn;

// Closes the session as soon as the context is cancelled; ends with the serving of the session
// (as the loser of `||`) otherwise.
net::awaitable<void> watch(Context& ctx, MuxSession& session) {
    co_await ctx.wait();
    if (ctx.cancelled())
        session.close();
}

} // namespace

net::awaitable<Error> Client::serveOnce(Context& ctx) {
    using namespace net::experimental::awaitable_operators;

    auto nonce = tunnelproto::newNonce();
    if (!nonce)
        co_return nonce.error();
    if (key.size() != tunnelproto::privateKeySize)
        co_return Error("no agent key loaded");
    std::span<const unsigned char, 64> k(key.data(), 64);
    const auto sig = tunnelproto::Sign(k, edge, std::chrono::system_clock::now(), *nonce);

    EdgeRequest req;
    req.method = "GET";
    req.path = "/__kw/tunnel";
    req.headers = {
        {"Connection", "Upgrade"},
        {"Upgrade", "keldarwick-tunnel/1"},
        {"X-Kw-Key", pub()},
        {"X-Kw-Time", sig.timestamp},
        {"X-Kw-Nonce", *nonce},
        {"X-Kw-Sig", sig.signature},
        {"X-Kw-Hosts", joinComma(hosts)},
        {"X-Kw-Version", version},
        {"X-Kw-Tcp", joinComma(agent->TCPTargets())},
    };
    auto ex = co_await roundTrip(ctx, req);
    if (!ex)
        co_return ex.error();

    if (ex->status != 101) {
        const std::string body = co_await ex->readBody(refusalLimit);
        ex->conn->close();
        co_return Error("edge answered " + std::to_string(ex->status) + ": " +
                        escapeUnprintable(trimSpace(body)));
    }

    ConnPtr conn = std::make_unique<bufConn>(std::move(ex->conn), ex->answer->takeBuffered());
    auto created = MuxSession::create(std::move(conn), tunnelConfig(), MuxRole::server);
    if (!created)
        co_return created.error();
    std::unique_ptr<MuxSession> session = std::move(*created);

    const std::string up = "connected to " + edge;
    log->print(up);
    if (onTunnelState)
        onTunnelState(up);
    http::ServerConfig server; // 30 s for each request head, 120 s idle between requests
    auto result = co_await (http::serve(*session, *agent, server) || watch(ctx, *session));
    session->close();
    error_code end = result.index() == 0 ? std::get<0>(result) : session->endError();
    if (!end)
        end = contextCanceled();
    co_return Error::from(end);
}

} // namespace kw::edge
