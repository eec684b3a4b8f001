// The clients' reading side of HTTP/1.1 over a scripted connection: heads with interim answers,
// the chunked coding (sizes, extensions, overflow, limits), Content-Length framing, and what
// stays buffered for the next answer or a take-over. Every case also runs with the input
// arriving one byte per read, so that no decision depends on how the bytes are split.
#include "net/http1.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using kw::error_code;
using namespace std::chrono_literals;

// Hands out `input` at most `piece` bytes per read, then end of data; keeps what is written.
class ScriptConn final : public kw::Conn {
public:
    ScriptConn(net::io_context& ioc, std::string input, std::size_t piece)
        : ex_(ioc.get_executor()), in_(std::move(input)), piece_(piece) {}

    executor_type get_executor() noexcept override { return ex_; }
    void startRead(net::mutable_buffer buf, Handler h) override {
        const std::size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
        std::memcpy(buf.data(), in_.data() + pos_, n);
        pos_ += n;
        const error_code ec = n == 0 ? error_code(net::error::eof) : error_code{};
        net::post(ex_, net::append(std::move(h), ec, n));
    }
    void startWrite(std::span<const net::const_buffer> bufs, Handler h) override {
        std::size_t n = 0;
        for (const auto& b : bufs) {
            written.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        net::post(ex_, net::append(std::move(h), error_code{}, n));
    }
    void setReadDeadline(Deadline) override {}
    void setWriteDeadline(Deadline) override {}
    void closeWrite() override {}
    void close() override {}
    net::ip::tcp::endpoint localEndpoint() const override { return {}; }
    net::ip::tcp::endpoint remoteEndpoint() const override { return {}; }

    std::size_t handedOut() const { return pos_; }
    std::string written;

private:
    executor_type ex_;
    std::string in_;
    std::size_t pos_ = 0;
    std::size_t piece_;
};

template <class T> T run(net::io_context& ioc, net::awaitable<T> a) {
    std::optional<T> out;
    net::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
        if (e)
            std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    ioc.restart();
    ioc.run_for(20s);
    if (!out)
        throw std::runtime_error("did not finish");
    return std::move(*out);
}

// One answer as a client sees it.
struct Got {
    std::string head;       // the head's error text, "" when it was read
    unsigned status = 0;
    std::string body;
    error_code bodyError;   // what stopped the body short of its end and the limit
    std::string trailers;   // "Name=value;" each
    std::string buffered;   // read beyond the answer (readOne)
};

net::awaitable<Got> readAnswer(kw::AnswerReader& r, std::size_t limit, bool toHead = false) {
    Got g;
    const kw::Status head = co_await r.readHead(toHead);
    if (!head) {
        g.head = head.error().text();
        co_return g;
    }
    g.status = r.status();
    r.takeFields();
    std::tie(g.bodyError, g.body) = co_await r.readBody(limit);
    for (const auto& f : r.trailers())
        g.trailers += std::string(f.name_string()) + "=" + std::string(f.value()) + ";";
    co_return g;
}

// Runs `input` through one reader, whole and (when `bytewise`) one byte per read; both must give
// the same.
Got readOne(const std::string& input, std::size_t limit = 1 << 20, bool bytewise = true) {
    std::optional<Got> first;
    for (std::size_t piece : {input.size() + 1, std::size_t{1}}) {
        if (first && !bytewise)
            break;
        net::io_context ioc;
        ScriptConn conn(ioc, input, piece);
        kw::AnswerReader reader(conn);
        Got g = run(ioc, readAnswer(reader, limit));
        g.buffered = reader.takeBuffered();
        if (!first) {
            first = std::move(g);
            continue;
        }
        EXPECT_EQ(g.head, first->head) << "one byte per read";
        EXPECT_EQ(g.body, first->body) << "one byte per read";
        EXPECT_EQ(g.bodyError, first->bodyError) << "one byte per read";
        EXPECT_EQ(g.trailers, first->trailers) << "one byte per read";
    }
    return *first;
}

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Chunked, Decoding) {
    const error_code none;
    const error_code cut = bhttp::error::partial_message;
    const error_code badChunk = bhttp::error::bad_chunk;
    struct Case {
        const char* name;
        std::string body; // behind the chunked head
        std::string want;
        error_code error;
        std::string trailers = "";
        bool bytewise = true;
    };
    const std::vector<Case> cases = {
        {"one", "5\r\nhello\r\n0\r\n\r\n", "hello", none},
        {"several_upper_hex", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789", none},
        {"leading_zeros", "0005\r\nhello\r\n0000\r\n\r\n", "hello", none},
        {"extensions", "5;a=1;b=\"x;y\"\r\nhello\r\n0;last\r\n\r\n", "hello", none},
        {"extension_blanks", "5 ;a=1\r\nhello\r\n0\r\n\r\n", "hello", none},
        {"trailers", "5\r\nhello\r\n0\r\nX-Sum: 9\r\nX-B: b\r\n\r\n", "hello", none, "X-Sum=9;X-B=b;"},
        // Beast 1.81 asserts when "0\r\n\r" of a body without data chunks is parsed on its
        // own (boostorg/beast#2861, debug builds only), so these bytes come in one piece.
        {"empty_body", "0\r\n\r\n", "", none, "", false},
        {"size_not_hex", "g\r\nhello\r\n0\r\n\r\n", "", badChunk},
        {"size_missing", "\r\nhello\r\n0\r\n\r\n", "", badChunk},
        {"size_signed", "-5\r\nhello\r\n0\r\n\r\n", "", badChunk},
        {"size_prefixed", "0x5\r\nhello\r\n0\r\n\r\n", "", bhttp::error::bad_chunk_extension},
        {"size_overflows", "10000000000000000\r\nhello\r\n0\r\n\r\n", "", bhttp::error::bad_chunk},
        {"size_max", "ffffffffffffffff\r\nhello", "hello", cut},
        {"data_longer_than_size", "3\r\nhello\r\n0\r\n\r\n", "hel", badChunk},
        {"no_crlf_after_data", "5\r\nhelloX\r\n0\r\n\r\n", "hello", badChunk},
        {"cut_in_data", "5\r\nhel", "hel", cut},
        {"cut_before_last_chunk", "5\r\nhello\r\n", "hello", cut},
        {"cut_in_trailers", "5\r\nhello\r\n0\r\nX-Sum: 9\r\n", "hello", cut},
    };
    for (const auto& c : cases) {
        const Got g = readOne(chunkedHead + c.body, 1 << 20, c.bytewise);
        EXPECT_EQ(g.head, "") << c.name;
        EXPECT_EQ(g.body, c.want) << c.name;
        EXPECT_EQ(g.bodyError, c.error) << c.name << ": " << g.bodyError.message();
        EXPECT_EQ(g.trailers, c.trailers) << c.name;
    }
}

TEST(Chunked, Limits) {
    // The caller's limit cuts the body without an error; the rest is not read.
    const Got cutByLimit = readOne(chunkedHead + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 7);
    EXPECT_EQ(cutByLimit.body, "hellowo");
    EXPECT_EQ(cutByLimit.bodyError, error_code{});

    // A chunk line, a trailer section or a head that never ends is given up at 1 MiB instead
    // of growing the buffer without bound.
    const std::string endless(3 << 20, 'a');
    for (const std::string& input :
         {chunkedHead + "5;" + endless, chunkedHead + "0\r\nX-T: " + endless,
          "HTTP/1.1 200 OK\r\nX-Long: " + endless}) {
        net::io_context ioc;
        ScriptConn conn(ioc, input, input.size());
        kw::AnswerReader reader(conn);
        const Got g = run(ioc, readAnswer(reader, 16));
        EXPECT_TRUE(g.bodyError || !g.head.empty()) << input.substr(0, 50);
        EXPECT_LT(conn.handedOut(), std::size_t{2} << 20) << input.substr(0, 50);
    }
}

// Beast's field store holds at most 64 KiB of a field's name or value. A longer field, well
// within the 1 MiB of a head, is refused like a head over the limit, in the trailers too.
TEST(Chunked, FieldLongerThanTheFieldStoreIsRefused) {
    const std::string longText(70000, 'v');
    EXPECT_EQ(readOne("HTTP/1.1 200 OK\r\nX-Long: " + longText + "\r\n\r\n").head,
              "header limit exceeded");
    EXPECT_EQ(readOne("HTTP/1.1 200 OK\r\n" + longText + ": v\r\n\r\n").head,
              "header limit exceeded");
    const Got trailer = readOne(chunkedHead + "1\r\nx\r\n0\r\nX-T: " + longText + "\r\n\r\n");
    EXPECT_EQ(trailer.head, "");
    EXPECT_EQ(trailer.body, "x");
    EXPECT_EQ(trailer.bodyError, error_code(bhttp::error::header_limit));
}

TEST(ContentLength, AnswerFraming) {
    struct Case {
        const char* name;
        std::string input;
        std::string head; // the head's error, "" when read
        std::string body;
        error_code error;
    };
    const error_code none;
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "", "hello", none},
        {"zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "", none},
        {"same_twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "",
         "hello", none},
        {"differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "multiple Content-Length", "", none},
        {"signed", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", "bad Content-Length", "",
         none},
        {"overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nhello",
         "bad Content-Length", "", none},
        {"with_chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         "bad Transfer-Encoding", "", none},
        {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "", "hel",
         bhttp::error::partial_message},
        {"until_close", "HTTP/1.1 200 OK\r\n\r\nall of it", "", "all of it", none},
        {"no_status", "HTTP/1.1 OK\r\n\r\n", "bad status", "", none},
        {"nothing", "", "end of stream", "", none},
    };
    for (const auto& c : cases) {
        const Got g = readOne(c.input);
        EXPECT_EQ(g.head, c.head) << c.name;
        EXPECT_EQ(g.body, c.body) << c.name;
        EXPECT_EQ(g.bodyError, c.error) << c.name << ": " << g.bodyError.message();
    }
    // A list of one number declares that number.
    EXPECT_EQ(readOne("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello").body, "hello");
}

// Bodies on both sides of what the reader's buffer first holds (a head and a small answer) and
// of what it grows to, by length and chunked, each followed by a next answer on the connection:
// every byte arrives once and in order, however the input is split.
TEST(Body, SizesAroundTheReadBufferArriveWhole) {
    auto pattern = [](std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return s;
    };
    const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    for (std::size_t size : {4000u, 4095u, 4096u, 4097u, 65536u, 200000u}) {
        const std::string body = pattern(size);
        std::string chunked;
        for (std::size_t off = 0; off < size; off += 30000) {
            const std::size_t n = std::min<std::size_t>(30000, size - off);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", n);
            chunked += line + body.substr(off, n) + "\r\n";
        }
        for (const bool isChunked : {false, true}) {
            const std::string input =
                isChunked ? chunkedHead + chunked + "0\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                "\r\n\r\n" + body;
            for (std::size_t piece : {input.size() + next.size(), std::size_t{16384}, std::size_t{1000}}) {
                net::io_context ioc;
                ScriptConn conn(ioc, input + next, piece);
                kw::AnswerReader reader(conn);
                auto both = [&]() -> net::awaitable<std::pair<Got, Got>> {
                    Got first = co_await readAnswer(reader, 1 << 20);
                    Got second = co_await readAnswer(reader, 100);
                    co_return std::pair{first, second};
                };
                const auto [first, second] = run(ioc, both());
                const std::string what = std::to_string(size) + " bytes, pieces of " +
                                         std::to_string(piece) + (isChunked ? ", chunked" : "");
                EXPECT_EQ(first.head, "") << what;
                EXPECT_EQ(first.bodyError, error_code{}) << what;
                EXPECT_TRUE(first.body == body) << what << ": " << first.body.size() << " bytes";
                EXPECT_EQ(second.status, 204u) << what;
            }
        }
    }
}

TEST(Head, InterimAnswersAreDroppedUpToALimit) {
    std::string interim;
    for (int i = 0; i < kw::AnswerReader::maxInterim; ++i)
        interim += i % 2 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n";
    const std::string final = "HTTP/1.1 204 No Content\r\n\r\n";
    const Got g = readOne(interim + final);
    EXPECT_EQ(g.head, "");
    EXPECT_EQ(g.status, 204u);
    EXPECT_EQ(readOne(interim + "HTTP/1.1 102 Processing\r\n\r\n" + final).head,
              "too many interim answers");
}

TEST(Head, SwitchingProtocolsLeavesTheNewProtocolsBytes) {
    const Got g = readOne("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nearly bytes");
    EXPECT_EQ(g.status, 101u);
    EXPECT_EQ(g.body, "");
    EXPECT_EQ(g.buffered, "early bytes");
}

// A kept-alive connection: answers one after another, the one to HEAD without its body.
TEST(Head, AnswersFollowEachOther) {
    const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
                              "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nno\r\n0\r\n\r\n";
    net::io_context ioc;
    ScriptConn conn(ioc, input, 7);
    kw::AnswerReader reader(conn);
    auto all = [&]() -> net::awaitable<std::vector<Got>> {
        std::vector<Got> out;
        out.push_back(co_await readAnswer(reader, 100, true));
        out.push_back(co_await readAnswer(reader, 100));
        out.push_back(co_await readAnswer(reader, 100));
        co_return out;
    };
    const auto got = run(ioc, all());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[1].body, "abc");
    EXPECT_EQ(got[2].status, 404u);
    EXPECT_EQ(got[2].body, "no");
    EXPECT_EQ(reader.buffered(), 0u);
}

// readBuffered() between reads: what the bytes already read hold comes out without touching the
// connection; where they hold no body byte and no end, it says would_block and a read goes on.
struct Drained {
    std::string body;
    std::string steps; // 'b' for a piece had from the buffer, 'r' for one that needed a read
    error_code end;
};

Drained drain(const std::string& input, std::size_t piece) {
    net::io_context ioc;
    ScriptConn conn(ioc, input, piece);
    kw::AnswerReader reader(conn);
    auto go = [&]() -> net::awaitable<Drained> {
        Drained d;
        if (!co_await reader.readHead(false)) {
            d.steps = "no head";
            co_return d;
        }
        reader.takeFields();
        char buf[64];
        for (int i = 0; i < 100; ++i) {
            const std::size_t before = conn.handedOut();
            auto got = reader.readBuffered(net::buffer(buf));
            EXPECT_EQ(conn.handedOut(), before) << "readBuffered read from the connection";
            if (got.first == net::error::would_block) {
                EXPECT_EQ(got.second, 0u);
                got = co_await reader.readSome(net::buffer(buf));
                d.steps += 'r';
            } else {
                d.steps += 'b';
            }
            d.body.append(buf, got.second);
            if (got.first) {
                d.end = got.first;
                break;
            }
        }
        co_return d;
    };
    return run(ioc, go());
}

TEST(Buffered, GivesWhatWasReadAndWaitsForNothing) {
    const std::string event = "5\r\nhello\r\n";
    const std::string rest = "5\r\nworld\r\n0\r\nX-T: 1\r\n\r\n";
    struct Case {
        std::string name;
        std::string input;
        std::size_t piece;
        std::string steps;
        std::string body;
        error_code end;
    };
    const std::vector<Case> cases = {
        // What was read comes out together, across the ends of chunks.
        {"answer read whole", chunkedHead + event + rest, 1000, "bb", "helloworld",
         net::error::eof},
        // A chunk (an event) and its CRLF: the next chunk is not there yet, so the event must
        // not wait for it. The read then brings the rest whole.
        {"one chunk, then the rest", chunkedHead + event + rest,
         chunkedHead.size() + event.size(), "brb", "helloworld", net::error::eof},
        {"chunk cut short", chunkedHead + event + rest, chunkedHead.size() + 6, "brbb",
         "helloworld", net::error::eof},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1000, "bb", "hello",
         net::error::eof},
        {"bad chunk size", chunkedHead + "zz\r\n", 1000, "b", "", bhttp::error::bad_chunk},
        // Up to the end of the connection: only a read can find that end.
        {"close delimited", "HTTP/1.1 200 OK\r\n\r\nabc", 1000, "br", "abc", net::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drained d = drain(c.input, c.piece);
        EXPECT_EQ(d.steps, c.steps);
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.end, c.end) << d.end.message();
    }
}

TEST(Write, AllBytesGoOut) {
    net::io_context ioc;
    ScriptConn conn(ioc, "", 1);
    const std::string request(100000, 'r');
    EXPECT_FALSE(run(ioc, kw::writeAll(conn, request)));
    EXPECT_EQ(conn.written, request);
}

} // namespace
