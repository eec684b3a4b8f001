// The upstream reverse proxy's I/O: the exchange with the lab, the copy of its answer to the
// edge (streamed, trailers, 101 upgrades spliced both ways), and the transport's hooks.
#include "agent/proxy.hpp"

#include "agent/outbound.hpp"
#include "net/dial.hpp"
#include "net/http1.hpp"
#include "net/splice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <variant>
#include <vector>

namespace kw::agent {

using namespace net::experimental::awaitable_operators;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t copyChunk = 128 * 1024;
constexpr auto connectTimeout = std::chrono::seconds(10);
constexpr std::chrono::seconds keepAlivePeriod{30};

// A report of the proxy itself on standard error, outside the agent's log:
// "YYYY/MM/DD HH:MM:SS proxy: message".
void report(std::string_view message) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::string line(stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S proxy: ", &tm));
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// How one exchange with the lab ended.
struct Answered {}; // the whole answer went to the edge
struct Aborted {};  // the answer began and could not be completed
struct Failed {     // no answer began: 502 through the error hook
    Error reason;
};
struct Switched { // the lab switched protocols as asked
    upstream::Upgraded lab;
    http::Fields head; // the 101's fields, for the edge
};
using Outcome = std::variant<Failed, Aborted, Answered, Switched>;

// The edge's request body as the transport reads it.
class EdgeBody final : public upstream::BodySource {
public:
    explicit EdgeBody(http::Request& r) : r_(r) {}
    net::awaitable<std::pair<error_code, std::size_t>> read(net::mutable_buffer buf) override {
        return r_.readBody(buf);
    }
    const upstream::Fields& trailers() override { return r_.trailers; }

private:
    http::Request& r_;
};

// Copies the lab's answer to the edge as it arrives and keeps how far it got in `outcome`. A 101
// answer is only checked and kept; the splice happens once the exchange is over.
class AnswerCopy final : public upstream::Receiver {
public:
    AnswerCopy(http::ResponseWriter& w, std::string requested)
        : w_(w), requested_(std::move(requested)) {}

    net::awaitable<void> receive(upstream::Response& resp) override {
        if (resp.status == 101) {
            outcome = switchTo(resp);
            co_return;
        }
        copyAnswerHead(std::move(resp.headers), w_.header());
        w_.writeHeader(resp.status);
        outcome = Aborted{}; // until the last byte has gone to the edge
        // Without a length the answer is a stream: the viewer gets the head as soon as the
        // lab makes it wait.
        const bool streamed =
            w_.header().find(bhttp::field::content_length) == w_.header().end();
        bool waiting = streamed; // bytes (or a stream's head) wait in the writer
        // A small answer needs no large buffer (many answers may be in flight at once): one of
        // known length gets a buffer its size (up to copyChunk), one without a length starts at
        // 4 KiB and grows to copyChunk once a read fills it. Nothing is zero-filled.
        std::size_t size = 4096;
        if (resp.contentLength)
            size = static_cast<std::size_t>(
                std::clamp<std::uint64_t>(*resp.contentLength, 512, copyChunk));
        auto buf = std::make_unique_for_overwrite<char[]>(size);
        std::uint64_t copied = 0;
        for (;;) {
            // What the lab has sent already is gathered: an answer that came whole goes to the
            // edge in one piece. Before waiting for the lab, what waits goes out.
            auto got = resp.readReady(net::buffer(buf.get(), size));
            if (got.first == net::error::would_block) {
                if (waiting) {
                    if (co_await w_.flush())
                        co_return;
                    waiting = false;
                }
                got = co_await resp.read(net::buffer(buf.get(), size));
            }
            const auto [ec, n] = got;
            if (n > 0) {
                copied += n;
                // The lab's answer is complete; the edge may end the stream as soon as these
                // bytes reach it (they may carry the stream's end).
                if (resp.contentLength && copied == *resp.contentLength)
                    labDone_ = true;
                if (co_await w_.writeSoon(net::buffer(buf.get(), n)))
                    co_return;
                waiting = true;
                if (!resp.contentLength && n == size && size < copyChunk) {
                    size = copyChunk;
                    buf = std::make_unique_for_overwrite<char[]>(size);
                }
            }
            if (ec == net::error::eof)
                break;
            if (ec) {
                report("read error during body copy: " + describe(ec));
                co_return;
            }
        }
        for (const auto& f : resp.trailers())
            w_.trailer().insert(f.name_string(), f.value());
        outcome = Answered{};
    }

    // Whether the answer's status has been given to the edge.
    bool began() const {
        return std::holds_alternative<Aborted>(outcome) ||
               std::holds_alternative<Answered>(outcome);
    }

    // Whether all of the lab's answer has been read and is on its way to the edge.
    bool whole() const { return labDone_ || std::holds_alternative<Answered>(outcome); }

    Outcome outcome;

private:
    Outcome switchTo(upstream::Response& resp) {
        if (auto ok = checkSwitch(requested_, resp.headers); !ok)
            return Failed{ok.error()};
        auto up = resp.upgrade();
        if (!up)
            return Failed{up.error()};
        return Switched{std::move(*up), std::move(resp.headers)};
    }

    http::ResponseWriter& w_;
    std::string requested_;
    bool labDone_ = false;
};

// After a 101: the lab's head goes to the edge, the edge's connection is taken over, the bytes
// either side sent ahead of the new protocol are passed on, and then both are copied into one
// another.
net::awaitable<void> switchOver(http::ResponseWriter& w, Switched s) {
    ConnPtr lab = std::move(s.lab.conn);
    for (const auto& f : s.head)
        w.header().insert(f.name_string(), f.value());
    w.writeHeader(101);
    if (co_await w.flush()) {
        lab->close();
        co_return;
    }
    auto taken = w.hijack();
    if (!taken) {
        lab->close();
        co_return;
    }
    ConnPtr edge = std::move(taken->conn);
    if (!co_await writeAll(*lab, taken->buffered) && !co_await writeAll(*edge, s.lab.buffered))
        co_await kw::splice(*edge, *lab);
    edge->close();
    lab->close();
}

// Ends an answer that cannot be completed so the edge does not take it for a whole one.
net::awaitable<void> abortAnswer(http::ResponseWriter& w) {
    co_await w.flush();
    if (auto taken = w.hijack())
        taken->conn->close();
}

// Completes when the edge gives up on the request. Once the whole answer is on its way to the
// edge, the edge ending the stream is the normal course of things: the exchange then finishes by
// itself, so that the lab connection goes back to the pool instead of being cut (or, over
// HTTP/2, the stream reset).
net::awaitable<void> edgeGaveUp(http::Request& r, const AnswerCopy& copy) {
    co_await r.waitClosed();
    // Cancelled because the exchange ended first: another wait here would only throw.
    const auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none)
        co_return;
    if (copy.whole()) {
        net::steady_timer never(co_await net::this_coro::executor,
                                net::steady_timer::time_point::max());
        co_await never.async_wait(use_tuple); // until the exchange ends and cancels this
    }
}

// One exchange with the lab, abandoned when the edge gives up on the request first.
net::awaitable<Outcome> exchange(upstream::Transport& transport,
                                 upstream::Request& out,
                                 http::Request& r,
                                 http::ResponseWriter& w) {
    AnswerCopy copy(w, upgradeType(r.headers));
    // A request whose body has been read (most have none) is watched without a coroutine of
    // its own; the edge giving up cancels the exchange unless the whole answer is on its way
    // (see edgeGaveUp).
    net::cancellation_signal giveUp;
    bool gaveUp = false;
    auto onClosed = [&copy, &giveUp, &gaveUp](error_code) {
        if (copy.whole())
            return;
        gaveUp = true;
        giveUp.emit(net::cancellation_type::terminal);
    };
    if (r.startWatch(std::move(onClosed))) {
        auto ex = co_await net::this_coro::executor;
        auto [thrown, status] = co_await net::co_spawn(
            ex, transport.roundTrip(out, copy),
            net::bind_cancellation_slot(giveUp.slot(), net::as_tuple(net::use_awaitable)));
        co_await r.stopWatch();
        if (gaveUp && !copy.began())
            co_return Failed{Error("request cancelled")};
        if (!gaveUp && (thrown || !status))
            co_return Failed{thrown ? Error("request cancelled") : status.error()};
        co_return std::move(copy.outcome);
    }
    auto result = co_await (transport.roundTrip(out, copy) || edgeGaveUp(r, copy));
    // The edge gave up: before the answer began that fails the exchange; after, the answer
    // ends as far as it got.
    if (result.index() == 1 && !copy.began())
        co_return Failed{Error("request cancelled")};
    if (result.index() == 0 && !std::get<0>(result))
        co_return Failed{std::get<0>(result).error()};
    co_return std::move(copy.outcome);
}

} // namespace

net::awaitable<Result<net::ip::tcp::socket>>
dialUpstream(const Agent& agent, std::string network, std::string address) {
    const Route rt = agent.route(hostOnly(address));
    if (!rt.routed)
        co_return Error("address " + address + ": host not in allow-list");
    if (network != "tcp")
        co_return Error("dial " + network + " " + address + ": unknown network " + network);
    DialOptions opts;
    opts.timeout = connectTimeout;
    opts.keepAlive = keepAlivePeriod;
    auto sock = co_await dialTcp(rt.address, opts);
    if (sock) {
        const int interval = static_cast<int>(keepAlivePeriod.count());
        ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }
    co_return sock;
}

net::awaitable<void> onUpstreamError(const LogSink& log,
                                     http::ResponseWriter& w,
                                     const http::Request& r,
                                     const Error& err) {
    log("upstream " + hostOnly(r.host) + ": " + err.text());
    co_await http::plainError(w, 502, labDidNotAnswer);
}

upstream::Config Proxy::defaultConfig() {
    upstream::Config cfg;
    cfg.maxIdlePerHost = 16;
    cfg.idleTimeout = std::chrono::seconds(90);
    cfg.tlsHandshakeTimeout = std::chrono::seconds(10);
    cfg.responseHeaderTimeout = std::chrono::seconds(60);
    cfg.http2 = true;
    return cfg;
}

namespace {
upstream::Config withDial(const Agent& agent, upstream::Config cfg) {
    cfg.dial = [&agent](std::string network, std::string address) {
        return dialUpstream(agent, std::move(network), std::move(address));
    };
    return cfg;
}
} // namespace

Proxy::Proxy(const Agent& agent, upstream::Config cfg, LogSink log)
    : log_(std::move(log)), transport_(withDial(agent, std::move(cfg))) {}

net::awaitable<void> Proxy::serve(http::ResponseWriter& w, http::Request& r) {
    EdgeBody body(r);
    auto out = outboundRequest(r, &body);
    if (!out) {
        co_await onUpstreamError(log_, w, r, out.error());
        co_return;
    }
    Outcome outcome = co_await exchange(transport_, *out, r, w);
    if (auto* failed = std::get_if<Failed>(&outcome))
        co_await onUpstreamError(log_, w, r, failed->reason);
    else if (auto* switched = std::get_if<Switched>(&outcome))
        co_await switchOver(w, std::move(*switched));
    else if (std::holds_alternative<Aborted>(outcome))
        co_await abortAnswer(w); // cut short: it must not end like a whole answer
}

net::awaitable<void> Agent::proxyServe(http::ResponseWriter& w, http::Request& r) {
    co_await proxy->serve(w, r);
}

} // namespace kw::agent
