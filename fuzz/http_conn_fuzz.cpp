// Fuzz target: the HTTP/1.1 server fed the bytes of one whole client connection over a memory
// pipe: request heads, bodies, chunked framing, pipelined requests, CONNECT and upgrades. The
// first byte is the mode (what the handler and the client do, see Mode); the rest is what the
// client sends, after which it ends its side (unless keepOpen).
//
// The handler reads the body whole and answers; CONNECT and upgrade requests take the
// connection over. Checked:
//  * every request handed to the handler has one framing at most: not Content-Length and
//    Transfer-Encoding together, no two of either, and the body read is as long as the
//    Content-Length says;
//  * each request is what Beast's parser reads from the client's bytes at that place, and
//    written out again with one framing it reads back the same (method, target, fields, body);
//    its fields hold no line break or NUL;
//  * a take-over hands over exactly the bytes behind the request's head;
//  * what the server sends is a sequence of whole answers, one per request, and at most one
//    refusal after them;
//  * once the client has ended its side, the server ends too without any time limit having
//    to pass: the run is a bounded number of io_context polls, no clock advances.
#include "base/pipe.hpp"
#include "http/server.hpp"
#include "net/framing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kw;
namespace bhttp = boost::beast::http;

enum Mode : std::uint8_t {
    noRead = 1,       // the handler leaves the body to the server
    lengthAnswer = 2, // answers carry a Content-Length
    pieces = 4,       // the pipe carries 7 bytes at a time
    smallLimits = 8,  // heads of at most 1 KiB and 16 lines
    keepOpen = 16,    // the client does not end its side
    writeFirst = 32,  // the handler writes part of its answer before reading the body
    trailers = 64,    // an interim 103 first, trailers on chunked answers
    bytewise = 128,   // the body is read a byte at a time
};

constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";

// What the handler saw of one request.
struct Seen {
    std::string method;
    std::string target;
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool bodyOk = false;   // read to its end without an error
    bool tookOver = false; // CONNECT or upgrade
    std::string handedOver;
    bool head = false;
    bool done = false;   // the handler returned
    std::string answer;  // the body the handler wrote
};

struct Run {
    std::uint8_t mode = 0;
    std::vector<Seen> seen;
    int active = 0;
    std::string output; // what the server sent
    bool outputEnded = false;
};

std::vector<std::pair<std::string, std::string>> fieldList(const http::Fields& f) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : f)
        out.emplace_back(std::string(e.name_string()), std::string(e.value()));
    return out;
}

std::vector<std::pair<std::string, std::string>>
withoutLength(std::vector<std::pair<std::string, std::string>> fields) {
    std::erase_if(fields, [](const auto& f) {
        return bhttp::string_to_field(f.first) == bhttp::field::content_length;
    });
    return fields;
}

std::size_t count(const http::Fields& f, bhttp::field name) {
    std::size_t n = 0;
    for (auto it = f.find(name); it != f.end() && it->name() == name; ++it)
        ++n;
    return n;
}

bool cleanText(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request written out again with exactly one framing, and read back strictly.
void checkReserialised(const Seen& s) {
    std::string raw = s.method + " " + s.target + (s.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, value] : s.fields) {
        if (bhttp::string_to_field(name) == bhttp::field::content_length ||
            bhttp::string_to_field(name) == bhttp::field::transfer_encoding)
            continue;
        raw += name + ": " + value + "\r\n";
        kept.emplace_back(name, value);
    }
    raw += "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n" + s.body;

    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(UINT32_MAX);
    p.body_limit(boost::none);
    p.eager(true);
    error_code ec;
    const std::size_t used = p.put(net::buffer(raw), ec);
    if (ec || !p.is_done() || used != raw.size())
        std::abort();
    const auto& m = p.get();
    kept.emplace_back("Content-Length", std::to_string(s.body.size()));
    if (m.method_string() != s.method || m.target() != s.target || m.version() != s.version ||
        fieldList(m) != kept || m.body() != s.body)
        std::abort();
}

// Checks what the server hands the handler, before and after reading the body.
void checkFraming(const http::Request& r) {
    const std::size_t lengths = count(r.headers, bhttp::field::content_length);
    const std::size_t codings = count(r.headers, bhttp::field::transfer_encoding);
    if (lengths > 1 || codings > 1 || (lengths > 0 && codings > 0))
        std::abort();
    if (r.contentLength.has_value() != (lengths == 1) || r.chunked != (codings == 1))
        std::abort();
    if (r.version != 10 && r.version != 11)
        std::abort();
    for (const auto& f : r.headers)
        if (!cleanText(f.name_string()) || !cleanText(f.value()) || f.name_string().empty())
            std::abort();
}

net::awaitable<void> takeOver(http::ResponseWriter& w, Seen& s, bool connect) {
    auto taken = w.hijack();
    if (!taken)
        std::abort(); // nothing was read or written: a take-over must be possible
    s.tookOver = true;
    ConnPtr conn = std::move(taken->conn);
    s.handedOver = std::move(taken->buffered);
    if (connect) {
        auto [ec, n] = co_await net::async_write(*conn, net::buffer(established), use_tuple);
        (void)ec;
        (void)n;
    }
    std::vector<char> buf(4096);
    for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await conn->async_read_some(net::buffer(buf), use_tuple);
        s.handedOver.append(buf.data(), n);
        if (ec)
            break;
    }
    conn->close();
}

class FuzzHandler final : public http::Handler {
public:
    explicit FuzzHandler(Run& run) : run_(run) {}

    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        ++run_.active;
        const std::size_t index = run_.seen.size();
        run_.seen.emplace_back();
        co_await serve(w, r, index);
        run_.seen[index].done = true;
        --run_.active;
    }

private:
    Seen& seen(std::size_t i) { return run_.seen[i]; }

    net::awaitable<void> serve(http::ResponseWriter& w, http::Request& r, std::size_t i) {
        checkFraming(r);
        {
            Seen& s = seen(i);
            s.method = r.method;
            s.target = r.target;
            s.version = r.version;
            s.fields = fieldList(r.headers);
            s.head = r.method == "HEAD";
        }
        const std::uint8_t mode = run_.mode;
        if (r.method == "CONNECT") {
            co_await takeOver(w, seen(i), true);
            co_return;
        }
        if (headerHasToken(r.headers, bhttp::field::connection, "upgrade") &&
            r.headers.find(bhttp::field::upgrade) != r.headers.end()) {
            w.header().set(bhttp::field::upgrade, "fuzz");
            w.header().set(bhttp::field::connection, "Upgrade");
            w.writeHeader(101);
            if (co_await w.flush())
                co_return;
            co_await takeOver(w, seen(i), false);
            co_return;
        }

        std::string answer = "seen " + r.method + "\n";
        if (mode & trailers) {
            w.writeHeader(103);
            w.trailer().set("X-Fuzz-Trailer", "1");
        }
        if (mode & writeFirst) {
            if (co_await w.write(net::buffer("early\n", 6)))
                co_return;
            seen(i).answer += "early\n";
        }
        if (!(mode & noRead)) {
            std::string body;
            std::vector<char> buf((mode & bytewise) ? 1 : 4096);
            error_code ec;
            for (int n = 0; n < 1000000 && !ec; ++n) {
                auto [rec, got] = co_await r.readBody(net::buffer(buf));
                body.append(buf.data(), got);
                ec = rec;
            }
            Seen& s = seen(i);
            s.body = body;
            s.bodyOk = ec == net::error::eof;
            if (s.bodyOk) {
                if (r.contentLength ? body.size() != *r.contentLength : (!r.chunked && !body.empty()))
                    std::abort();
                for (const auto& f : r.trailers)
                    if (!cleanText(f.name_string()) || !cleanText(f.value()))
                        std::abort();
                checkReserialised(s);
            }
            answer += body.substr(0, 64);
        }
        if (!(mode & writeFirst) && (mode & lengthAnswer))
            w.header().set(bhttp::field::content_length, std::to_string(answer.size()));
        if (co_await w.write(net::buffer(answer)))
            co_return;
        seen(i).answer += answer;
    }

    Run& run_;
};

class OneConnListener final : public Listener {
public:
    explicit OneConnListener(ConnPtr c) : conn_(std::move(c)) {}
    net::awaitable<std::pair<error_code, ConnPtr>> accept() override {
        if (!conn_)
            co_return std::pair{error_code(net::error::operation_aborted), ConnPtr()};
        co_return std::pair{error_code{}, std::move(conn_)};
    }
    void close() override { conn_.reset(); }

private:
    ConnPtr conn_;
};

net::awaitable<void> client(Conn& conn, const std::string& in, Run& run) {
    auto [ec, n] = co_await net::async_write(conn, net::buffer(in), use_tuple);
    (void)n;
    if (!ec && !(run.mode & keepOpen))
        conn.closeWrite();
}

net::awaitable<void> collect(Conn& conn, Run& run) {
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await conn.async_read_some(net::buffer(buf), use_tuple);
        run.output.append(buf.data(), n);
        if (ec)
            break;
    }
    run.outputEnded = true;
}

net::awaitable<void> serveOne(Listener& l, http::Handler& h, http::ServerConfig cfg) {
    co_await http::serve(l, h, std::move(cfg));
}

// Beast's reading of the client's bytes, request after request, as the server reads them
// (empty lines in front of a request line skipped); `ends[k]` is where the head of request k
// ends.
struct Reference {
    std::vector<Seen> requests;
    std::vector<std::size_t> headEnds;
};

Reference readReference(const std::string& in, std::size_t upTo) {
    Reference ref;
    std::size_t pos = 0;
    while (ref.requests.size() < upTo && pos < in.size()) {
        while (pos < in.size() && (in[pos] == '\n' || (in[pos] == '\r' && pos + 1 < in.size() &&
                                                          in[pos + 1] == '\n')))
            pos += in[pos] == '\n' ? 1 : 2;
        bhttp::request_parser<bhttp::string_body> p;
        p.header_limit(UINT32_MAX);
        p.body_limit(boost::none);
        p.eager(false);
        error_code ec;
        std::size_t used = p.put(net::buffer(in.data() + pos, in.size() - pos), ec);
        if (ec || !p.is_header_done())
            break;
        pos += used;
        Seen s;
        const auto& m = p.get();
        s.method = std::string(m.method_string());
        s.target = std::string(m.target());
        s.version = m.version();
        s.fields = fieldList(m); // trailers join the message's fields later
        ref.headEnds.push_back(pos);
        p.eager(true);
        while (!p.is_done()) {
            used = p.put(net::buffer(in.data() + pos, in.size() - pos), ec);
            pos += used;
            if (ec == bhttp::error::need_more || (!ec && used == 0)) {
                p.put_eof(ec);
                break;
            }
            if (ec)
                break;
        }
        s.bodyOk = !ec && p.is_done();
        s.body = m.body();
        const bool whole = s.bodyOk;
        ref.requests.push_back(std::move(s));
        if (!whole)
            break;
    }
    return ref;
}

// The server's output: one whole answer per request the handler saw (after any interim ones;
// a take-over answer ends the exchange), then at most one refusal.
void checkOutput(const Run& run, bool clientEnded) {
    std::size_t pos = 0;
    const std::string& out = run.output;
    for (const Seen& s : run.seen) {
        if (!s.done && !clientEnded)
            return; // still being served
        if (s.method == "CONNECT" && s.tookOver) {
            if (out.compare(pos, established.size(), established) != 0 ||
                out.size() != pos + established.size())
                std::abort();
            return;
        }
        for (;;) {
            bhttp::response_parser<bhttp::string_body> p;
            p.body_limit(boost::none);
            p.eager(true);
            if (s.head)
                p.skip(true);
            error_code ec;
            std::size_t used = p.put(net::buffer(out.data() + pos, out.size() - pos), ec);
            pos += used;
            while (!ec && !p.is_done() && used > 0) {
                used = p.put(net::buffer(out.data() + pos, out.size() - pos), ec);
                pos += used;
            }
            if (!p.is_done() && run.outputEnded && (!ec || ec == bhttp::error::need_more)) {
                ec = {};
                p.put_eof(ec);
            }
            if (!p.is_done()) {
                // A cut answer only while the client is still sending.
                if (clientEnded && s.done)
                    std::abort();
                return;
            }
            const unsigned status = p.get().result_int();
            if (status >= 100 && status < 200 && status != 101)
                continue;
            if (status == 101) {
                if (!s.tookOver || pos != out.size())
                    std::abort();
                return;
            }
            if (s.done && !s.head && p.get().body() != s.answer)
                std::abort();
            break;
        }
    }
    if (pos == out.size())
        return;
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    error_code ec;
    std::size_t used = p.put(net::buffer(out.data() + pos, out.size() - pos), ec);
    if (!ec && !p.is_done() && used > 0)
        used += p.put(net::buffer(out.data() + pos + used, out.size() - pos - used), ec);
    if (run.outputEnded && (ec || !p.is_done() || pos + used != out.size() ||
                            p.get().result_int() < 400 || p.keep_alive()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    Run run;
    run.mode = data[0];
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool clientEnds = !(run.mode & keepOpen);

    net::io_context ioc;
    auto [serverEnd, clientEnd] =
        makeMemoryPipe(ioc.get_executor(), (run.mode & pieces) ? 7 : std::size_t{1} << 20);
    OneConnListener listener(std::move(serverEnd));
    FuzzHandler handler(run);
    http::ServerConfig cfg;
    cfg.logSink = [](std::string_view) {};
    if (run.mode & smallLimits) {
        cfg.maxHeaderBytes = 1024;
        cfg.maxHeaderFields = 16;
    }
    net::co_spawn(ioc, serveOne(listener, handler, cfg), net::detached);
    net::co_spawn(ioc, client(*clientEnd, in, run), net::detached);
    net::co_spawn(ioc, collect(*clientEnd, run), net::detached);
    for (int i = 0; i < 1000000 && ioc.poll() > 0; ++i) {
    }

    // With the client's side ended the server must have finished: every handler returned and
    // the connection closed, without a timer firing.
    if (clientEnds && (run.active != 0 || !run.outputEnded))
        std::abort();

    const Reference ref = readReference(in, run.seen.size());
    for (std::size_t k = 0; k < run.seen.size(); ++k) {
        const Seen& s = run.seen[k];
        if (k >= ref.requests.size())
            std::abort(); // the server saw a request Beast does not read there
        const Seen& r = ref.requests[k];
        // Content-Length fields that agree come as one; checkFraming holds them to the body.
        if (s.method != r.method || s.target != r.target || s.version != r.version ||
            withoutLength(s.fields) != withoutLength(r.fields))
            std::abort();
        if (s.bodyOk && (!r.bodyOk || s.body != r.body))
            std::abort();
        if (s.tookOver && clientEnds && in.compare(ref.headEnds[k], std::string::npos, s.handedOver) != 0)
            std::abort(); // handed over more or less than what follows the head
    }
    checkOutput(run, clientEnds);

    clientEnd->close();
    ioc.restart();
    for (int i = 0; i < 1000000 && ioc.poll() > 0; ++i) {
    }
    return 0;
}
