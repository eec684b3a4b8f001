#include "trial-edge/front.hpp"

#include "base/text.hpp"
#include "http/target.hpp"
#include "net/framing.hpp"
#include "net/http1.hpp"
#include "net/prefix_conn.hpp"
#include "trial-edge/page.hpp"
#include "trial-edge/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

namespace kw::trialedge {

namespace bhttp = boost::beast::http;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t joinLimit = 64 * 1024;
constexpr std::size_t consoleLimit = 1 << 20;
constexpr auto bodyTimeout = std::chrono::seconds(30);
constexpr auto consoleTimeout = std::chrono::seconds(10);
// How long the agent may take to begin its answer to a viewer's request.
constexpr auto answerTimeout = std::chrono::seconds(120);
constexpr std::size_t copySize = 64 * 1024;
// A stream kept for a viewer's connection is used again only while it has been idle for less
// than this: well inside the time the agent waits for a next request on it (120 s).
constexpr auto keptStreamIdle = std::chrono::seconds(60);

std::string header(const http::Request& r, std::string_view name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : std::string(it->value());
}

net::awaitable<void> answerJson(http::ResponseWriter& w, unsigned status, const std::string& body) {
    w.header().set(bhttp::field::content_type, "application/json");
    w.header().set(bhttp::field::content_length, std::to_string(body.size()));
    w.writeHeader(status);
    co_await w.write(net::buffer(body));
}

net::awaitable<void> answerText(http::ResponseWriter& w, unsigned status, std::string_view text) {
    co_await http::plainError(w, status, text);
}

// Waits until cancelled (the parked branch of a race).
net::awaitable<void> park() {
    net::steady_timer t(co_await net::this_coro::executor, Clock::time_point::max());
    co_await t.async_wait(use_tuple);
}

// How relaying one request ended. `reusable`: the answer went to the viewer whole and the stream
// may carry the viewer's next request; `unanswered`: the stream ended before the first byte of an
// answer, nothing went to the viewer, and the caller may try again on a fresh stream.
enum class Outcome { done, reusable, broken, unanswered };

// The stream a viewer's connection keeps to the agent between its requests: a run of requests on
// one connection travels on one stream instead of opening (and closing) one each.
struct KeptStream final : http::ConnState {
    std::unique_ptr<MuxStream> stream; // closed by its destructor
    std::weak_ptr<MuxSession> session; // the session it belongs to
    Clock::time_point idleSince;
};

// Takes the viewer connection's kept stream if it can carry another request: same session, open
// both ways, idle for less than keptStreamIdle. A stream that cannot is closed.
std::unique_ptr<MuxStream> takeKept(http::Request& r, const std::shared_ptr<MuxSession>& session) {
    if (!r.connState || !*r.connState)
        return nullptr;
    auto& kept = static_cast<KeptStream&>(**r.connState);
    std::unique_ptr<MuxStream> s = std::move(kept.stream);
    if (s && kept.session.lock() == session && s->state() == MuxStreamState::open &&
        Clock::now() - kept.idleSince < keptStreamIdle)
        return s;
    return nullptr;
}

void keep(http::Request& r,
          std::unique_ptr<MuxStream> s,
          const std::shared_ptr<MuxSession>& session) {
    if (!r.connState)
        return;
    if (!*r.connState)
        *r.connState = std::make_unique<KeptStream>();
    auto& kept = static_cast<KeptStream&>(**r.connState);
    kept.stream = std::move(s);
    kept.session = session;
    kept.idleSince = Clock::now();
}

bool hasBody(const http::Request& r) { return r.chunked || r.contentLength.value_or(0) > 0; }

// A request that may go out again when a kept stream turned out to be closed before any answer
// byte came: one without a body whose method changes nothing.
bool replayable(const http::Request& r) {
    return !hasBody(r) && (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" ||
                           r.method == "TRACE");
}

// Sends the viewer's body on the stream, framed as the head said, and sets `sent` once all of it
// has gone out. Returns only when the viewer's side fails or ends (so the race around it aborts
// the answer); otherwise, with the body sent, it waits to be cancelled.
net::awaitable<Outcome> sendBody(http::Request& r, Conn& s, bool upgrade, bool& sent) {
    // Most requests have no body or a small one: the buffer fits it, and is not zeroed.
    const std::size_t size =
        r.chunked ? copySize
                  : static_cast<std::size_t>(
                        std::clamp<std::uint64_t>(r.contentLength.value_or(0), 512, copySize));
    const auto buf = std::make_unique_for_overwrite<char[]>(size);
    bool streamDead = false;
    for (;;) {
        auto [ec, n] = co_await r.readBody(net::buffer(buf.get(), size));
        if (n > 0 && !streamDead) {
            const BodyPiece piece(net::buffer(buf.get(), n), r.chunked);
            auto [wec, wn] = co_await net::async_write(s, piece.buffers(), use_tuple);
            streamDead = static_cast<bool>(wec);
        }
        if (ec == net::error::eof) {
            if (r.chunked && !streamDead)
                streamDead = static_cast<bool>(co_await writeAll(s, lastChunk(r.trailers)));
            sent = !streamDead;
            break;
        }
        if (ec)
            co_return Outcome::broken; // the viewer went away or sent a broken body
    }
    if (upgrade || streamDead) {
        co_await park(); // the answer side decides
        co_return Outcome::done;
    }
    co_await r.waitClosed();
    co_return Outcome::broken;
}

// The agent switched protocols: the 101 goes to the viewer and the two connections are spliced.
// `early` holds the bytes of the new protocol that came with the head.
net::awaitable<Outcome> switchProtocols(http::ResponseWriter& w,
                                        MuxStream& s,
                                        std::string early,
                                        const http::Fields& fields) {
    for (const auto& f : fields)
        w.header().insert(f.name_string(), f.value());
    w.writeHeader(101);
    if (co_await w.flush())
        co_return Outcome::broken;
    auto h = w.hijack();
    if (!h)
        co_return Outcome::broken;
    ConnPtr viewer = makePrefixConn(std::move(h->conn), std::move(h->buffered));
    if (!early.empty() && co_await writeAll(*viewer, early)) {
        viewer->close();
        co_return Outcome::done;
    }
    co_await splice(*viewer, s);
    co_return Outcome::done;
}

// Takes what the bytes already read hold of the answer's body, up to `room`, without waiting.
// `end` becomes eof at the body's end, would_block when more must come first, the error of a
// broken body, or stays empty when the room was filled.
std::size_t gather(AnswerReader& answer, char* out, std::size_t room, error_code& end) {
    std::size_t got = 0;
    end = {};
    while (got < room) {
        auto [ec, n] = answer.readBuffered(net::buffer(out + got, room - got));
        got += n;
        if (n == 0) {
            end = ec;
            break;
        }
    }
    return got;
}

// Reads the agent's answer from the stream and relays it to the viewer. Interim answers are
// dropped: the edge answers Expect itself. `mayRetry`: a stream that ends before any byte of an
// answer is reported as unanswered, with nothing sent to the viewer.
net::awaitable<Outcome>
relayAnswer(http::ResponseWriter& w, http::Request& r, MuxStream& s, bool upgrade, bool mayRetry) {
    AnswerReader answer(s);
    s.setReadDeadline(Clock::now() + answerTimeout);
    const Status head = co_await answer.readHead(r.method == "HEAD");
    s.setReadDeadline(std::nullopt);
    if (!head) {
        if (mayRetry && !answer.parser().got_some() && answer.buffered() == 0)
            co_return Outcome::unanswered;
        co_await answerText(w, 502, "agent did not answer: " + head.error().text());
        co_return Outcome::done;
    }
    const unsigned status = answer.status();
    const bool chunked = answer.parser().chunked();
    http::Fields fields = answer.takeFields();
    if (status == 101) {
        if (upgrade)
            co_return co_await switchProtocols(w, s, answer.takeBuffered(), fields);
        co_await answerText(w, 502, "agent switched protocols unasked");
        co_return Outcome::done;
    }

    // The agent's fields less the hop-by-hop ones.
    const std::string conn = headerList(fields, bhttp::field::connection);
    for (auto it = fields.begin(); it != fields.end();) {
        if (hopByHop(it->name_string(), conn) ||
            (chunked && it->name() == bhttp::field::content_length))
            it = fields.erase(it);
        else
            ++it;
    }
    moveFields(std::move(fields), w.header());
    // The stream can carry another request once this answer has been read to its framed end
    // with nothing behind it, unless the agent means to close.
    const bool keepable = answer.parser().keep_alive() && !answer.parser().need_eof();
    w.writeHeader(status);
    if (answer.parser().is_done())
        co_return answer.buffered() == 0 && keepable ? Outcome::reusable : Outcome::done;
    // The buffer fits a small answer of known length (one that fills it has no more to come);
    // without a length it starts small and grows to copySize once a read fills it.
    const auto known = answer.parser().content_length_remaining();
    std::size_t size =
        known ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*known, 512, copySize)) : 4096;
    auto chunk = std::make_unique_for_overwrite<char[]>(size);

    // Body bytes that came with the head leave with it, in one write; without any, the head goes
    // ahead on its own at once.
    error_code end;
    std::size_t n = gather(answer, chunk.get(), size, end);
    if (n == 0 && end == net::error::would_block) {
        if (co_await w.flush())
            co_return Outcome::broken;
    }
    // Each piece goes to the viewer as soon as it is in, together with whatever else has already
    // arrived; the last one waits for the answer's end (last chunk, trailers) to go with it. Each
    // read makes progress or fails.
    for (;;) {
        if (n == 0 && (!end || end == net::error::would_block)) {
            auto [ec, got] = co_await answer.readSome(net::buffer(chunk.get(), size));
            n = got;
            end = ec;
            if (!ec)
                n += gather(answer, chunk.get() + n, size - n, end);
        }
        if (n > 0) {
            const net::const_buffer piece(chunk.get(), n);
            // No co_await in a condition here: GCC 12 evaluates it even when it need not.
            error_code wec;
            if (end == net::error::eof)
                wec = co_await w.writeSoon(piece);
            else
                wec = co_await w.write(piece);
            if (wec)
                co_return Outcome::broken;
        }
        if (end == net::error::eof)
            break;
        if (end && end != net::error::would_block)
            co_return Outcome::broken;
        if (!known && n == size && size < copySize) {
            size = copySize;
            chunk = std::make_unique_for_overwrite<char[]>(size);
        }
        n = 0;
    }
    for (const auto& f : answer.trailers())
        w.trailer().insert(f.name_string(), f.value());
    co_return answer.buffered() == 0 && keepable ? Outcome::reusable : Outcome::done;
}

// relayAnswer for a request without a body, cut short when the viewer leaves: a watch of the
// viewer's connection, with no coroutine of its own, then ends the wait for the agent's answer.
// Nothing when the connection cannot be watched that way.
net::awaitable<std::optional<Outcome>>
relayWatched(http::ResponseWriter& w, http::Request& r, MuxStream& s, bool mayRetry) {
    bool gone = false;
    // A read of the stream under way fails at once, and so does any later one.
    auto onClosed = [&gone, &s](error_code) {
        gone = true;
        s.setReadDeadline(Clock::now());
    };
    if (!r.startWatch(std::move(onClosed)))
        co_return std::nullopt;
    const Outcome out = co_await relayAnswer(w, r, s, false, mayRetry);
    co_await r.stopWatch();
    // Nobody waits for the answer any more: it is cut, and not sent again.
    co_return gone ? Outcome::broken : out;
}

std::optional<unsigned> queryStatus(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.substr(0, 7) != "status=")
            continue;
        part.remove_prefix(7);
        unsigned v = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty())
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}

} // namespace

MuxConfig edgeMuxConfig() {
    MuxConfig c;
    c.openWait = std::chrono::seconds(10);
    // The window the edge gives each stream it opens (with the SYN's credit): 2 MiB, so an
    // answer from the agent is not held up by a round trip for credit every 128 KiB. A stream
    // whose viewer stops reading holds at most this much here.
    c.maxWindow = 2u << 20;
    c.logSink = MuxConfig::discardSink();
    return c;
}

bool wantsUpgrade(const http::Request& r) {
    return headerHasToken(r.headers, bhttp::field::connection, "upgrade") &&
           !header(r, "Upgrade").empty();
}

std::string forwardHead(const http::Request& r) {
    const bool upgrade = wantsUpgrade(r);
    const std::string conn = headerList(r.headers, bhttp::field::connection);
    // One allocation for the whole head: the request line, the fields and what is added.
    std::string out;
    out.reserve(r.method.size() + r.target.size() + r.host.size() * 2 +
                fieldLinesSize(r.headers) + 192);
    out.append(r.method).append(" ").append(r.target).append(" HTTP/1.1\r\n");
    bool hasHost = false;
    std::string viewerHost;
    for (const auto& f : r.headers) {
        const auto name = f.name_string();
        if (f.name() == bhttp::field::host) {
            hasHost = true;
            viewerHost = std::string(f.value());
        }
        if (hopByHop(name, conn) || f.name() == bhttp::field::content_length ||
            f.name() == bhttp::field::expect || equalFold(name, "X-Forwarded-For") ||
            equalFold(name, "X-Forwarded-Proto") || equalFold(name, "X-Forwarded-Host"))
            continue;
        appendField(out, name, f.value());
    }
    if (!hasHost && !r.host.empty()) {
        appendField(out, "Host", r.host);
        viewerHost = r.host;
    }
    if (upgrade) {
        out += "Connection: Upgrade\r\n";
        appendField(out, "Upgrade", header(r, "Upgrade"));
    }
    if (r.chunked)
        appendFraming(out, std::nullopt);
    else if (r.contentLength)
        appendFraming(out, r.contentLength);
    appendField(out, "X-Forwarded-For", r.remote.address().to_string());
    out += "X-Forwarded-Proto: http\r\n";
    appendField(out, "X-Forwarded-Host", viewerHost);
    out += crlf;
    return out;
}

// ---- AgentFront -----------------------------------------------------------------------------

AgentFront::AgentFront(Registry& registry, TunnelGate& gate, AgentLink link, MuxConfig mux)
    : registry_(registry), gate_(gate), link_(std::move(link)), mux_(std::move(mux)) {}

net::awaitable<void> AgentFront::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/__kw/agent/join") {
        if (r.method != "POST") {
            co_await answerText(w, 405, "method not allowed");
            co_return;
        }
        co_await join(w, r);
    } else if (r.path == "/__kw/tunnel") {
        if (r.method != "GET") {
            co_await answerText(w, 405, "method not allowed");
            co_return;
        }
        co_await tunnel(w, r);
    } else {
        co_await answerText(w, 404, "404 page not found");
    }
}

net::awaitable<void> AgentFront::join(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await readWholeBody(r, joinLimit, bodyTimeout);
    JoinAnswer a;
    if (body) {
        a = registry_.join(*body);
    } else {
        a.status = 400;
        a.reason = "bad join request";
        a.body = "{\"error\":\"bad join request\"}";
    }
    if (a.status == 200)
        link_.event("joined agent=" + std::to_string(a.id));
    else
        link_.event("join refused: " + a.reason);
    co_await answerJson(w, a.status, a.body);
}

net::awaitable<void> AgentFront::tunnel(http::ResponseWriter& w, http::Request& r) {
    if (unsigned status = link_.refusal()) {
        link_.event("tunnel refused: status " + std::to_string(status));
        co_await answerText(w, status, "trial edge refuses tunnels for now");
        co_return;
    }
    TunnelRequest tr;
    tr.host = header(r, "Host");
    tr.connection = headerList(r.headers, bhttp::field::connection);
    tr.upgrade = header(r, "Upgrade");
    tr.key = header(r, "X-Kw-Key");
    tr.time = header(r, "X-Kw-Time");
    tr.nonce = header(r, "X-Kw-Nonce");
    tr.sig = header(r, "X-Kw-Sig");
    const TunnelVerdict v = gate_.check(tr, std::chrono::system_clock::now());
    if (!v.accepted) {
        link_.event("tunnel refused: " + v.reason);
        co_await answerText(w, v.status, v.reason);
        co_return;
    }
    // The line goes out before the 101, so whoever sees the agent connected sees it too.
    link_.event("tunnel agent=" + std::to_string(v.agent) + " hosts=" + header(r, "X-Kw-Hosts") +
                " tcp=" + header(r, "X-Kw-Tcp") + " version=" + header(r, "X-Kw-Version") +
                " nonce=" + tr.nonce + " time=" + tr.time);
    w.header().set(bhttp::field::connection, "Upgrade");
    w.header().set(bhttp::field::upgrade, "keldarwick-tunnel/1");
    w.writeHeader(101);
    if (auto ec = co_await w.flush()) {
        link_.event("tunnel ended: " + describe(ec));
        co_return;
    }
    auto h = w.hijack();
    if (!h) {
        link_.event("tunnel ended: " + h.error().text());
        co_return;
    }
    auto created = MuxSession::create(makePrefixConn(std::move(h->conn), std::move(h->buffered)),
                                      mux_, MuxRole::client);
    if (!created) {
        link_.event("tunnel ended: " + created.error().text());
        co_return;
    }
    link_.tunnelOpened(std::to_string(v.agent), header(r, "X-Kw-Hosts"));
    link_.attach(std::shared_ptr<MuxSession>(std::move(*created)));
}

// ---- PublicFront ----------------------------------------------------------------------------

PublicFront::PublicFront(AgentLink link) : link_(std::move(link)) {}

net::awaitable<void> PublicFront::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (r.path.rfind("/__trial/", 0) != 0) {
        const auto start = std::chrono::steady_clock::now();
        StatusNote note(w);
        co_await relay(note, r);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        link_.notice("request " + r.host + " " +
                     (note.status() ? std::to_string(note.status()) : std::string("cut")) + " " +
                     std::to_string(took.count()) + "ms");
        co_return;
    }
    if (isPagePath(r.path)) {
        co_await servePage(link_, w, r);
        co_return;
    }
    if (r.path == "/__trial/console") {
        co_await console(w, r);
        co_return;
    }
    if (r.path != "/__trial/drop" && r.path != "/__trial/refuse") {
        co_await answerText(w, 404, "404 page not found");
        co_return;
    }
    if (r.method != "POST") {
        co_await answerText(w, 405, "method not allowed");
        co_return;
    }
    if (r.path == "/__trial/drop") {
        if (link_.drop())
            co_await answerText(w, 200, "dropped");
        else
            co_await answerText(w, 502, "no agent connected");
        co_return;
    }
    auto status = queryStatus(r.rawQuery);
    if (!status || (*status != 0 && (*status < 200 || *status > 599))) {
        co_await answerText(w, 400, "status must be 0 or 200-599");
        co_return;
    }
    link_.refuse(*status);
    if (*status == 0) {
        link_.event("accepting tunnels");
        co_await answerText(w, 200, "accepting tunnels");
    } else {
        link_.event("refusing tunnels with " + std::to_string(*status));
        co_await answerText(w, 200, "refusing tunnels with " + std::to_string(*status));
    }
}

net::awaitable<void> PublicFront::console(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "PUT") {
        co_await answerText(w, 405, "method not allowed");
        co_return;
    }
    auto body = co_await readWholeBody(r, consoleLimit, bodyTimeout);
    if (!body) {
        co_await answerText(w, 400, body.error().text());
        co_return;
    }
    auto session = link_.current();
    if (!session) {
        co_await answerText(w, 502, "no agent connected");
        co_return;
    }
    auto [ec, stream] = co_await session->open();
    if (ec) {
        co_await answerText(w, 502, "agent unreachable: " + describe(ec));
        co_return;
    }
    const std::string req = "PUT /config HTTP/1.1\r\nHost: kw-agent.control\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body;
    auto answer = co_await exchange(*stream, req, consoleTimeout, consoleLimit);
    stream->close();
    if (!answer) {
        co_await answerText(w, 502, "agent did not answer: " + answer.error().text());
        co_return;
    }
    if (answer->status / 100 == 2)
        link_.consoleNames(activeNames(answer->body));
    const std::string conn = headerList(answer->headers, bhttp::field::connection);
    for (const auto& f : answer->headers) {
        if (hopByHop(f.name_string(), conn) || f.name() == bhttp::field::content_length)
            continue;
        w.header().insert(f.name_string(), f.value());
    }
    w.header().set(bhttp::field::content_length, std::to_string(answer->body.size()));
    w.writeHeader(answer->status);
    co_await w.write(net::buffer(answer->body));
}

net::awaitable<void> PublicFront::relay(http::ResponseWriter& w, http::Request& r) {
    auto session = link_.current();
    if (!session) {
        co_await answerText(w, 502, "no agent connected");
        co_return;
    }
    const bool upgrade = wantsUpgrade(r);
    std::unique_ptr<MuxStream> stream = upgrade ? nullptr : takeKept(r, session);
    const std::string head = forwardHead(r);
    // At most two rounds: a kept stream, then a fresh one when the kept one was closed before
    // it answered a request that may go out again.
    for (int round = 0; round < 2; ++round) {
        const bool reused = stream != nullptr;
        if (!reused) {
            // The head leaves with the SYN; the ACK is awaited after it, not before.
            error_code ec;
            std::tie(ec, stream) = session->openNow();
            if (ec) {
                co_await answerText(w, 502, "agent unreachable: " + describe(ec));
                co_return;
            }
        }
        error_code wec = co_await writeAll(*stream, head);
        if (!wec && !reused)
            wec = co_await stream->opened();
        if (wec && reused && replayable(r)) {
            stream.reset();
            continue;
        }
        if (wec) {
            stream->close();
            co_await answerText(w, 502, "agent unreachable: " + describe(wec));
            co_return;
        }
        bool bodySent = !hasBody(r);
        // Without a body to send, only the viewer leaving can cut the answer short.
        std::optional<Outcome> watched;
        if (bodySent && !upgrade)
            watched = co_await relayWatched(w, r, *stream, reused && replayable(r));
        Outcome out = Outcome::broken;
        if (watched) {
            out = *watched;
        } else {
            auto res = co_await (relayAnswer(w, r, *stream, upgrade, reused && replayable(r)) ||
                                 sendBody(r, *stream, upgrade, bodySent));
            if (res.index() == 0)
                out = std::get<0>(res);
        }
        if (out == Outcome::unanswered) {
            stream.reset();
            continue;
        }
        if (out == Outcome::reusable && bodySent && !upgrade) {
            keep(r, std::move(stream), session);
            co_return;
        }
        stream->close();
        if (out == Outcome::broken) {
            // The answer cannot be completed: end the viewer's connection so the cut shows.
            if (auto h = w.hijack())
                h->conn->close();
        }
        co_return;
    }
}

} // namespace kw::trialedge
