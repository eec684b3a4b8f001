#pragma once
// The client side of HTTP/1.1 over a Conn, for every client of the program (the edge link, the
// lab transport, the trial edge's relay): the request goes out with writeAll, the answers come
// in through an AnswerReader. Time limits are the Conn's deadlines, set by the caller.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "net/framing.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kw {

// Writes all of `data`.
net::awaitable<error_code> writeAll(Conn& c, std::string_view data);

// Reads answers from one connection, one after another, with Beast's parser: a head of at most
// 1 MiB, then the body in pieces (Content-Length, chunked, or up to the end of the
// connection). Bytes read beyond an answer stay for the next one or for whoever takes the
// connection over.
class AnswerReader {
public:
    using Parser = BodyParser<false>;
    using Fields = boost::beast::http::fields;
    static constexpr std::size_t maxHead = 1 << 20;
    static constexpr int maxInterim = 20;

    explicit AnswerReader(Conn& conn);
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Reads the head of the next final answer or 101; up to maxInterim interim (1xx) answers
    // in front of it are dropped. `toHead`: the request was HEAD, so the answer has no body.
    // The error's text is the failed read's (as describe() words it) with its code, or "too
    // many interim answers" without one.
    net::awaitable<Status> readHead(bool toHead);

    // The answer whose head was read last: its status and framing (content_length(),
    // chunked(), keep_alive(), is_done(), got_some()).
    unsigned status() const { return parser_->get().result_int(); }
    const Parser& parser() const { return *parser_; }

    // Moves the head's fields out; fields that come behind a chunked body then collect in
    // trailers().
    Fields takeFields() { return std::move(static_cast<Fields&>(parser_->get())); }
    const Fields& trailers() const { return parser_->get(); }

    // Reads at least one byte of the body into `out`, or reports net::error::eof at its end.
    net::awaitable<std::pair<error_code, std::size_t>> readSome(net::mutable_buffer out);
    // All the body bytes that the bytes already read hold, across the ends of chunks, as far as
    // `out` goes: net::error::would_block, with nothing taken, when it would have to wait for
    // the connection.
    std::pair<error_code, std::size_t> readBuffered(net::mutable_buffer out);
    // Reads the body, at most `limit` bytes of it. The error is the one that stopped the
    // reading before the limit and the body's end.
    net::awaitable<std::pair<error_code, std::string>> readBody(std::size_t limit);

    // Bytes read from the connection beyond what has been parsed.
    std::size_t buffered() const { return buf_.size(); }
    // Hands those bytes over and forgets them.
    std::string takeBuffered();

private:
    Conn& conn_;
    boost::beast::flat_buffer buf_;
    std::optional<Parser> parser_;
    int bodyReads_ = 0; // readSome calls for the current answer
};

} // namespace kw
