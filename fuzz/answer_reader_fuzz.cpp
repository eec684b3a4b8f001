// Fuzz target: the HTTP/1.1 answer reader of the lab client, fed a lab's bytes over a memory
// pipe. The first byte is the mode: bits 0-2 the number of exchanges on the connection minus
// one, then HEAD for the first request, one-byte body reads, the lab's bytes in small pieces,
// the lab keeps its side open, HEAD for every request. The rest is what the lab sends; 0xFF k c
// stands for k * 8192 bytes c (0xFF 0x00 for one 0xFF), so that heads, chunk lines and
// trailers beyond the reader's 1 MiB limit are within reach.
//
// The reader is checked against Beast's parser run over the whole input at once: every answer
// the reader delivers has the same status and body, at most 20 interim answers go before it,
// heads, chunk lines and trailers over 1 MiB are refused, a body framed by Content-Length
// delivers exactly that many bytes, after a 101 the bytes handed over are exactly those that
// follow its head, the buffer never holds more than 1 MiB, and the reader never waits for
// bytes it already has.
#include "base/pipe.hpp"
#include "net/http1.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kw;
namespace bhttp = boost::beast::http;

enum Mode : std::uint8_t {
    exchangesMask = 7,
    headFirst = 8,
    oneByteReads = 16,
    pieces = 32,
    labOpen = 64,
    allHead = 128,
};

// Enough to go past the reader's 1 MiB limits with room to spare; one-byte reads over more than
// a few hundred KiB only make an input slow without reaching anything new.
constexpr std::size_t maxInput = (1 << 20) + (256 << 10);
constexpr std::size_t maxOneByteInput = 256 << 10;

std::string expand(const std::uint8_t* p, std::size_t n, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < n && out.size() < limit; ++i) {
        if (p[i] != 0xFF) {
            out.push_back(static_cast<char>(p[i]));
        } else if (i + 1 < n && p[i + 1] == 0) {
            out.push_back('\xFF');
            ++i;
        } else if (i + 2 < n) {
            out.append(std::min<std::size_t>(p[i + 1] * std::size_t{8192}, limit - out.size()),
                       static_cast<char>(p[i + 2]));
            i += 2;
        }
    }
    return out;
}

bool isHeadRequest(std::uint8_t mode, int exchange) {
    return (mode & allHead) || (exchange == 0 && (mode & headFirst));
}

// One answer as Beast reads it from the whole input.
struct Expected {
    enum State { ok, failed, incomplete } state = ok;
    unsigned status = 0;
    int interim = 0;
    std::size_t headBytes = 0;     // the final head's
    std::size_t largestHead = 0;   // of all heads, interim ones too
    std::size_t largestExt = 0;    // chunk extensions
    std::size_t trailerBytes = 0; // names and values of the fields behind a chunked body
    std::string body;
    bool keepAlive = false;
    std::size_t end = 0; // offset just past the answer (past the head for a 101)
};

// Beast's fields hold at most 64 KiB per field and throw beyond that: a refusal here.
std::size_t put(bhttp::response_parser<bhttp::string_body>& p, const std::string& in,
                std::size_t pos, error_code& ec) {
    try {
        return p.put(net::buffer(in.data() + pos, in.size() - pos), ec);
    } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
        return 0;
    }
}

std::vector<Expected> expectAnswers(const std::string& in, std::uint8_t mode, bool labClosed) {
    std::vector<Expected> out;
    std::size_t pos = 0;
    const int exchanges = (mode & exchangesMask) + 1;
    for (int x = 0; x < exchanges; ++x) {
        Expected e;
        std::optional<bhttp::response_parser<bhttp::string_body>> p;
        for (;;) {
            p.emplace();
            p->header_limit(UINT32_MAX);
            p->body_limit(boost::none);
            p->eager(false);
            if (isHeadRequest(mode, x))
                p->skip(true);
            error_code ec;
            const std::size_t used = put(*p, in, pos, ec);
            pos += used;
            e.largestHead = std::max(e.largestHead, used);
            if (ec == bhttp::error::need_more) {
                e.state = labClosed ? Expected::failed : Expected::incomplete;
                break;
            }
            if (ec) {
                e.state = Expected::failed;
                break;
            }
            e.headBytes = used;
            const unsigned s = p->get().result_int();
            if (s >= 200 || s == 101)
                break;
            if (++e.interim > AnswerReader::maxInterim) {
                e.state = Expected::failed;
                break;
            }
        }
        if (e.state != Expected::ok) {
            out.push_back(std::move(e));
            break;
        }
        e.status = p->get().result_int();
        std::size_t headFieldBytes = 0;
        for (const auto& f : p->get())
            headFieldBytes += f.name_string().size() + f.value().size();
        std::size_t* largestExt = &e.largestExt;
        // The parser keeps a reference to the callback.
        auto onChunk = [largestExt](std::uint64_t, boost::string_view ext, error_code&) {
            *largestExt = std::max(*largestExt, ext.size());
        };
        p->on_chunk_header(onChunk);
        p->eager(true);
        while (!p->is_done() && e.state == Expected::ok) {
            error_code ec;
            const std::size_t used = put(*p, in, pos, ec);
            pos += used;
            if (ec == bhttp::error::need_more || (!ec && used == 0)) {
                if (!labClosed) {
                    e.state = Expected::incomplete;
                    break;
                }
                p->put_eof(ec);
                if (ec || !p->is_done())
                    e.state = Expected::failed;
            } else if (ec) {
                e.state = Expected::failed;
            }
        }
        if (e.state == Expected::ok) {
            e.body = p->get().body();
            for (const auto& f : p->get())
                e.trailerBytes += f.name_string().size() + f.value().size();
            e.trailerBytes -= headFieldBytes;
            e.keepAlive = p->keep_alive();
        }
        e.end = pos;
        const bool last = e.state != Expected::ok || e.status == 101 || !e.keepAlive;
        out.push_back(std::move(e));
        if (last)
            break;
    }
    return out;
}

// What the reader delivered for one exchange.
struct Got {
    bool headOk = false;
    unsigned status = 0;
    std::string body;
    bool bodyOk = false;
    bool done = false; // the exchange ended (head and body read, or an error)
    bool switched = false;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    bool keepAlive = false;
    std::string handedOver; // after a 101
};

struct Run {
    std::uint8_t mode = 0;
    std::vector<Got> got;
    bool finished = false;
    std::size_t largestBuffer = 0;
};

net::awaitable<void> client(Conn& conn, Run& run) {
    AnswerReader reader(conn);
    const int exchanges = (run.mode & exchangesMask) + 1;
    std::vector<char> buf(64 * 1024);
    for (int x = 0; x < exchanges; ++x) {
        Got& g = run.got.emplace_back();
        const bool head = isHeadRequest(run.mode, x);
        const Status st = co_await reader.readHead(head);
        run.largestBuffer = std::max(run.largestBuffer, reader.buffered());
        if (!st) {
            g.done = true;
            break;
        }
        g.headOk = true;
        g.status = reader.status();
        if (auto cl = reader.parser().content_length())
            g.contentLength = *cl;
        g.chunked = reader.parser().chunked();
        if (g.status == 101) {
            g.switched = true;
            g.handedOver = reader.takeBuffered();
            for (;;) {
                auto [ec, n] = co_await conn.async_read_some(net::buffer(buf), use_tuple);
                g.handedOver.append(buf.data(), n);
                if (ec)
                    break;
            }
            g.done = true;
            break;
        }
        for (;;) {
            const std::size_t piece =
                (run.mode & oneByteReads) && g.body.size() < 4096 ? 1 : buf.size();
            auto [ec, n] = co_await reader.readSome(net::buffer(buf.data(), piece));
            run.largestBuffer = std::max(run.largestBuffer, reader.buffered());
            g.body.append(buf.data(), n);
            if (ec) {
                g.bodyOk = ec == net::error::eof;
                break;
            }
            if (n == 0)
                std::abort(); // a read that neither delivers nor ends
        }
        g.keepAlive = reader.parser().keep_alive();
        g.done = true;
        if (!g.bodyOk || !g.keepAlive)
            break;
        // The head of the next answer is read with a fresh parser: the reader's trailers and
        // fields of this one are gone then.
    }
    run.finished = true;
}

net::awaitable<void> lab(Conn& conn, const std::string& in, bool keepOpen) {
    auto [ec, n] = co_await net::async_write(conn, net::buffer(in), use_tuple);
    (void)n;
    if (!ec && !keepOpen)
        conn.closeWrite();
}

void check(const Run& run, const std::vector<Expected>& want, const std::string& in,
           bool labClosed) {
    if (run.largestBuffer > AnswerReader::maxHead)
        std::abort();
    if (labClosed && !run.finished)
        std::abort(); // every byte is there and the lab is gone: nothing may wait
    for (std::size_t x = 0; x < run.got.size(); ++x) {
        const Got& g = run.got[x];
        if (x >= want.size())
            std::abort(); // the reader went on past an answer that ends the connection
        const Expected& e = want[x];
        if (!g.done) {
            // Still waiting: never for an answer that is there whole. (Beast may refuse
            // garbage only once more of it has come, so a wait where the whole input is
            // refused is fine.)
            if (e.state == Expected::ok && !g.switched)
                std::abort();
            continue;
        }
        if (g.headOk) {
            if (e.status != g.status || e.interim > AnswerReader::maxInterim ||
                e.largestHead > AnswerReader::maxHead)
                std::abort();
        } else if (e.state == Expected::ok && e.largestHead < AnswerReader::maxHead / 2 &&
                   e.interim <= AnswerReader::maxInterim) {
            std::abort(); // a head Beast reads and well within the limits was refused
        }
        if (g.status == 101) {
            // Every byte after the 101's head belongs to the next protocol.
            if (labClosed && g.handedOver != std::string_view(in).substr(e.end))
                std::abort();
            continue;
        }
        if (g.bodyOk) {
            if (e.state != Expected::ok || g.body != e.body || e.largestExt >= AnswerReader::maxHead ||
                e.trailerBytes >= AnswerReader::maxHead)
                std::abort();
            if (g.contentLength && !g.chunked && !isHeadRequest(run.mode, static_cast<int>(x)) &&
                g.status >= 200 && g.status != 204 && g.status != 304 &&
                g.body.size() != *g.contentLength)
                std::abort();
        } else if (g.headOk && e.state == Expected::ok && e.largestExt < AnswerReader::maxHead / 2 &&
                   e.trailerBytes < AnswerReader::maxHead / 2) {
            std::abort(); // a body Beast reads whole and well within the limits failed
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    Run run;
    run.mode = data[0];
    const std::string in =
        expand(data + 1, size - 1, (run.mode & oneByteReads) ? maxOneByteInput : maxInput);
    const bool labClosed = !(run.mode & labOpen);

    net::io_context ioc;
    const std::size_t capacity = (run.mode & pieces) ? (in.size() > 65536 ? 4096 : 7) : maxInput;
    auto [labEnd, clientEnd] = makeMemoryPipe(ioc.get_executor(), capacity);
    net::co_spawn(ioc, lab(*labEnd, in, !labClosed), net::detached);
    net::co_spawn(ioc, client(*clientEnd, run), net::detached);
    for (int i = 0; i < 10000000 && ioc.poll() > 0; ++i) {
    }

    const auto want = expectAnswers(in, run.mode, labClosed);
    check(run, want, in, labClosed);

    labEnd->close();
    clientEnd->close();
    ioc.restart();
    ioc.run();
    return 0;
}
