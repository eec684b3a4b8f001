#include "net/framing.hpp"

#include "base/text.hpp"

#include <charconv>

namespace kw {

namespace bhttp = boost::beast::http;

namespace {

std::string_view trimBlanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls `f` with each item of the comma-separated list, blanks around it removed, until `f`
// returns true; returns whether it did.
template <class F> bool anyItem(std::string_view list, F f) {
    for (;;) {
        // Without a comma, npos makes substr take the whole rest, so an empty list still yields
        // one empty item.
        const auto comma = list.find(',');
        if (f(trimBlanks(list.substr(0, comma))))
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

bool isTokenChar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

bool hasToken(std::string_view list, std::string_view token) noexcept {
    return !list.empty() && anyItem(list, [token](std::string_view item) { return equalFold(item, token); });
}

bool headerHasToken(const bhttp::fields& f, bhttp::field name, std::string_view token) {
    // Beast keeps fields of equal name adjacent, so the walk can stop at the first different name.
    for (auto it = f.find(name); it != f.end() && it->name() == name; ++it)
        if (hasToken(it->value(), token))
            return true;
    return false;
}

std::string headerList(const bhttp::fields& f, bhttp::field name) {
    std::string out;
    for (auto it = f.find(name); it != f.end() && it->name() == name; ++it) {
        if (!out.empty())
            out += ',';
        out.append(it->value());
    }
    return out;
}

std::optional<std::uint64_t> parseContentLength(std::string_view value) noexcept {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole text must be digits: "12x", "+5" and a value beyond 64 bits give nullopt.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return n;
}

// Repeated equal lengths collapse ("5, 5" gives 5). Nullopt means either no such field or an
// unusable one, such as "5, 6" or "5,".
std::optional<std::uint64_t> contentLength(const bhttp::fields& f) {
    std::optional<std::uint64_t> length;
    bool bad = false;
    for (auto it = f.find(bhttp::field::content_length);
         it != f.end() && it->name() == bhttp::field::content_length && !bad; ++it) {
        bad = anyItem(it->value(), [&length](std::string_view item) {
            const auto n = parseContentLength(item);
            if (!n || (length && *length != *n))
                return true;
            length = n;
            return false;
        });
    }
    return bad ? std::nullopt : length;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    if (name.empty())
        return;
    for (char c : name)
        if (!isTokenChar(c))
            return;
    out.append(name);
    out += ": ";
    // The value goes in whole; a line break in it (which would end the field) becomes a space.
    const std::size_t at = out.size();
    out.append(value);
    blankLineBreaks(out, at);
    out += crlf;
}

void blankLineBreaks(std::string& s, std::size_t from) {
    for (char lineBreak : {'\r', '\n'})
        for (auto i = s.find(lineBreak, from); i != std::string::npos; i = s.find(lineBreak, i + 1))
            s[i] = ' ';
}

std::size_t fieldLinesSize(const bhttp::fields& f) {
    std::size_t n = 0;
    for (const auto& field : f)
        n += field.name_string().size() + field.value().size() + 4;
    return n;
}

void appendFields(std::string& out, const bhttp::fields& f) {
    // Room for all of them at once (and a little for what usually follows): a head grows by
    // one allocation, not by one per doubling.
    out.reserve(out.size() + fieldLinesSize(f) + 32);
    for (const auto& field : f)
        appendField(out, field.name_string(), field.value());
}

void moveFields(bhttp::fields from, bhttp::fields& into) {
    if (into.begin() == into.end()) {
        into = std::move(from);
        return;
    }
    for (const auto& f : from)
        into.insert(f.name(), f.name_string(), f.value());
}

void appendFraming(std::string& out, std::optional<std::uint64_t> length) {
    if (length) {
        out += "Content-Length: ";
        out += std::to_string(*length);
        out += crlf;
    } else {
        out += "Transfer-Encoding: chunked\r\n";
    }
}

BodyPiece::BodyPiece(net::const_buffer data, bool chunked) noexcept : bufs_{{{}, data, {}}} {
    if (!chunked)
        return;
    // Two bytes stay reserved for CRLF; 255 bytes of data give "ff" and CRLF. Empty data would
    // give a zero size, which ends the body.
    const auto res = std::to_chars(line_.data(), line_.data() + line_.size() - 2, data.size(), 16);
    res.ptr[0] = '\r';
    res.ptr[1] = '\n';
    // This buffer points into line_, and the data is not copied either, so both must outlive the
    // write.
    bufs_[0] = net::buffer(line_.data(), static_cast<std::size_t>(res.ptr + 2 - line_.data()));
    bufs_[2] = net::buffer(crlf);
}

std::string lastChunk(const bhttp::fields& trailers) {
    std::string out = "0\r\n";
    appendFields(out, trailers);
    // The blank line ends the trailers and is needed even when there are none.
    out += crlf;
    return out;
}

} // namespace kw
