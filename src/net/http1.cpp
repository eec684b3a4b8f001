#include "net/http1.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace kw {

namespace bhttp = boost::beast::http;

namespace {
// Reads are as large as the free space in the buffer. A head and a small answer fit in the
// first; a body that does not gets room for several TLS records.
constexpr std::size_t headSpace = 4 * 1024;
constexpr std::size_t readSpace = 64 * 1024;
} // namespace

net::awaitable<error_code> writeAll(Conn& c, std::string_view data) {
    auto [ec, n] = co_await net::async_write(c, net::buffer(data), use_tuple);
    co_return ec;
}

// The buffer holds a head, a chunk line or a trailer section whole: its limit is a head's.
AnswerReader::AnswerReader(Conn& conn) : conn_(conn), buf_(maxHead) { buf_.reserve(headSpace); }

net::awaitable<Status> AnswerReader::readHead(bool toHead) {
    for (int interim = 0;; ++interim) {
        parser_.emplace();
        parser_->header_limit(maxHead);
        parser_->body_limit(boost::none);
        if (toHead)
            parser_->skip(true);
        bodyReads_ = 0;
        auto [ec, n] = co_await bhttp::async_read_header(conn_, buf_, *parser_, use_tuple);
        if (ec)
            co_return Error::from(ec);
        if (status() >= 200 || status() == 101)
            co_return Status{};
        if (interim >= maxInterim)
            co_return Error("too many interim answers");
    }
}

net::awaitable<std::pair<error_code, std::size_t>> AnswerReader::readSome(net::mutable_buffer out) {
    if (parser_->is_done())
        co_return std::pair{error_code(net::error::eof), std::size_t{0}};
    if (out.size() == 0)
        co_return std::pair{error_code{}, std::size_t{0}};
    if (buf_.capacity() < readSpace) {
        // More body than the buffer holds: a length beyond it, or a body of unknown length that
        // needs the connection again after its first read.
        const auto left = parser_->content_length_remaining();
        if (left ? *left > buf_.capacity() : bodyReads_ > 0 && buf_.size() == 0)
            buf_.reserve(readSpace);
    }
    ++bodyReads_;
    auto& body = parser_->get().body();
    // Every pass reads from the connection or parses buffered bytes; the parser either makes
    // progress or reports an error.
    for (;;) {
        body.data = out.data();
        body.size = out.size();
        body.more = true;
        auto [ec, n] = co_await bhttp::async_read_some(conn_, buf_, *parser_, use_tuple);
        const std::size_t got = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (got > 0)
            co_return std::pair{error_code{}, got};
        if (ec && ec != bhttp::error::need_buffer)
            co_return std::pair{ec, std::size_t{0}};
        if (parser_->is_done())
            co_return std::pair{error_code(net::error::eof), std::size_t{0}};
    }
}

std::pair<error_code, std::size_t> AnswerReader::readBuffered(net::mutable_buffer out) {
    if (parser_->is_done())
        return {net::error::eof, 0};
    if (out.size() == 0)
        return {error_code{}, 0};
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    error_code ec;
    // The parser stops after each element (chunk line, chunk data); every pass consumes bytes
    // or ends the loop. What the bytes already read hold goes out together, across the ends of
    // chunks: a long chunked answer whose chunks end anywhere in a read still leaves in pieces
    // as long as the reads.
    while (buf_.size() > 0 && body.size > 0 && !parser_->is_done()) {
        const std::size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer)
            ec = {};
        if (ec || used == 0)
            break;
    }
    const std::size_t got = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (got > 0)
        return {error_code{}, got};
    if (ec)
        return {ec, 0};
    if (parser_->is_done())
        return {net::error::eof, 0};
    return {net::error::would_block, 0};
}

net::awaitable<std::pair<error_code, std::string>> AnswerReader::readBody(std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t got = 0;
    error_code ec;
    while (got < limit && !ec) {
        auto [rec, n] = co_await readSome(net::buffer(out.data() + got, limit - got));
        got += n;
        ec = rec;
    }
    out.resize(got);
    co_return std::pair{ec == net::error::eof ? error_code{} : ec, std::move(out)};
}

std::string AnswerReader::takeBuffered() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.clear();
    return out;
}

} // namespace kw
