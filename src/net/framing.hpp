#pragma once
// HTTP/1.1 framing without I/O, the same for the server and every client: token lists,
// Content-Length values, field lines and the chunked coding of bodies that go out. Bodies that
// come in are decoded by Beast's parser (see net/http1.hpp for the clients' reading side).
#include "base/net.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// Whether the comma-separated list holds `token`, compared without regard to ASCII case;
// blanks around the items do not count.
bool hasToken(std::string_view list, std::string_view token) noexcept;

// Whether one of the `name` fields lists `token` (all the fields of one name form one list).
bool headerHasToken(const boost::beast::http::fields& f, boost::beast::http::field name,
                    std::string_view token);

// The values of all the `name` fields joined with ",", the one list they stand for.
std::string headerList(const boost::beast::http::fields& f, boost::beast::http::field name);

// One Content-Length value: decimal digits only (no sign, no blanks) that fit in 64 bits.
std::optional<std::uint64_t> parseContentLength(std::string_view value) noexcept;

// The length that the Content-Length fields declare: none without such a field, and none when a
// value is not a number as above or the values differ. Repeated fields or a list of one number
// ("5, 5") declare that number.
std::optional<std::uint64_t> contentLength(const boost::beast::http::fields& f);

// Appends "Name: value\r\n". A name that is not a token is left out and line breaks in the value
// become blanks, so no field can split the head it goes into.
void appendField(std::string& out, std::string_view name, std::string_view value);
// Turns every CR and LF in `s` from `from` on into a space: a field value that cannot end its
// line early.
void blankLineBreaks(std::string& s, std::size_t from);
// Appends every field as appendField does.
void appendFields(std::string& out, const boost::beast::http::fields& f);
// What the fields take as "Name: value\r\n" lines: the room to reserve for a head.
std::size_t fieldLinesSize(const boost::beast::http::fields& f);
// Adds `from`'s fields behind `into`'s, in order; into an empty `into` they move whole, with
// nothing copied.
void moveFields(boost::beast::http::fields from, boost::beast::http::fields& into);
// Appends the field that frames a body: "Content-Length: n" when its length is known, else
// "Transfer-Encoding: chunked".
void appendFraming(std::string& out, std::optional<std::uint64_t> length);

inline constexpr std::string_view crlf = "\r\n";

// Beast's parser of a message whose body goes into the caller's buffers, except that a field
// (of the head or the trailers) too long for Beast's field store, 64 KiB for its name or its
// value, fails the parse with header_limit. Beast itself would throw std::length_error out of
// whatever fed the parser, an Asio handler included.
template <bool isRequest>
class BodyParser final
    : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
public:
    static constexpr std::size_t maxField = 65535 - 2;

private:
    void on_field_impl(boost::beast::http::field name,
                       boost::beast::string_view nameString,
                       boost::beast::string_view value,
                       error_code& ec) override {
        if (nameString.size() > maxField || value.size() > maxField) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, nameString, value);
    }
};

// A piece of a body as it goes out: the data alone, or, in a chunked body, framed as a chunk
// (the size in hex and CRLF, the data, CRLF). A chunked body ends with lastChunk().
class BodyPiece {
public:
    BodyPiece(net::const_buffer data, bool chunked) noexcept;
    BodyPiece(const BodyPiece&) = delete;
    BodyPiece& operator=(const BodyPiece&) = delete;
    // One write's buffers; the data's memory must stay valid while they are written.
    const std::array<net::const_buffer, 3>& buffers() const noexcept { return bufs_; }

private:
    std::array<char, 24> line_{};
    std::array<net::const_buffer, 3> bufs_;
};

// The last chunk, the trailer fields (as appendFields writes them) and the empty line.
std::string lastChunk(const boost::beast::http::fields& trailers);

} // namespace kw
