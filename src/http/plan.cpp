/*
 * Settles the head of one answer in steps that build on each other: the body length first, then
 * the framing that follows from it, then whether the connection stays open. That last step reads
 * the framing, because a close-delimited body ends only when the connection does.
 */
#include "http/plan.hpp"

#include "http/target.hpp"
#include "net/framing.hpp"

namespace kw::http {
bool bodyAllowedForStatus(unsigned status) noexcept {
    return status >= 200 && status != 204 && status != 304;
}

AnswerPlan planAnswer(const AnswerFacts& a, Fields fields) {
    AnswerPlan p;
    const bool bodyAllowed = bodyAllowedForStatus(a.status);
    fields.erase(bhttp::field::transfer_encoding);
    // A 304 keeps its Content-Length, which there describes a body that is not sent.
    if (a.status < 200 || a.status == 204)
        fields.erase(bhttp::field::content_length);

    std::optional<std::uint64_t> length;
    if (auto it = fields.find(bhttp::field::content_length); it != fields.end()) {
        length = parseContentLength(it->value());
        if (!length) {
            p.badLength = std::string(it->value());
            fields.erase(bhttp::field::content_length);
        }
    }
    // A HEAD handler that wrote nothing gives size 0, which says nothing about the GET body, so no
    // length is declared; a GET with size 0 gets "Content-Length: 0".
    if (bodyAllowed && !length && a.bodySize && (*a.bodySize > 0 || !a.head)) {
        length = a.bodySize;
        fields.set(bhttp::field::content_length, std::to_string(*length));
    }

    if (!bodyAllowed || a.head) {
        p.framing = Framing::none;
    } else if (length) {
        p.framing = Framing::length;
        p.length = *length;
    } else if (a.version == 11) {
        fields.set(bhttp::field::transfer_encoding, "chunked");
        p.framing = Framing::chunked;
    } else {
        p.framing = Framing::close;
    }

    if (a.status == 101) {
        p.keepOpen = false;
    } else {
        auto conn = fields.find(bhttp::field::connection);
        p.keepOpen = a.keepAlive && p.framing != Framing::close &&
                     !(conn != fields.end() && hasToken(conn->value(), "close"));
        // HTTP/1.0 closes by default, so there the field is dropped instead.
        if (!p.keepOpen && a.version == 11)
            fields.set(bhttp::field::connection, "close");
        else if (!p.keepOpen)
            fields.erase(bhttp::field::connection);
        else if (a.version == 10)
            fields.set(bhttp::field::connection, "keep-alive");
    }
    p.fields = std::move(fields);
    return p;
}

} // namespace kw::http
