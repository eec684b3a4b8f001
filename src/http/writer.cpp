#include "http/conn.hpp"

#include "http/target.hpp"
#include "net/framing.hpp"


namespace kw::http {

void ServerResponse::writeHeader(unsigned status) {
    if (c_.hijacked()) {
        c_.log()("response.writeHeader on hijacked connection");
        return;
    }
    if (wroteHeader_) {
        c_.log()("superfluous response.writeHeader call");
        return;
    }
    if (status < 100 || status > 999) {
        c_.log()("invalid status code " + std::to_string(status));
        // An answer still goes out: 99 and 1000 both become 500.
        status = 500;
    }
    // 101 counts as final because the connection leaves HTTP after it. Other 1xx codes return with
    // wroteHeader_ unset, so a final status can follow, and header_ is only read, so its fields
    // appear in the final head too.
    if (status < 200 && status != 101) {
        // An interim answer: HTTP/1.0 clients do not get them.
        if (version_ == 11) {
            appendHead(pending_, version_, status, header_);
            if (status == 100)
                c_.noteContinueSent();
        }
        return;
    }
    status_ = status;
    wroteHeader_ = true;
}

void ServerResponse::prepareHead(bool ended) {
    headSent_ = true;
    std::optional<std::uint64_t> bodySize;
    if (ended)
        bodySize = isHead_ ? eaten_ : 0;
    AnswerPlan plan = planAnswer({.status = status_,
                                  .head = isHead_,
                                  .version = version_,
                                  .keepAlive = !closeAfter_ && !c_.continueBodyPending(),
                                  .bodySize = bodySize},
                                 std::move(header_));
    if (plan.badLength)
        c_.log()("invalid Content-Length of \"" + *plan.badLength + "\"");
    framing_ = plan.framing;
    declared_ = plan.length;
    closeAfter_ = !plan.keepOpen;
    if (plan.fields.find(bhttp::field::date) == plan.fields.end())
        plan.fields.set(bhttp::field::date, httpDate(std::chrono::system_clock::now()));
    appendHead(pending_, version_, status_, plan.fields);
    // A short answer of known length usually follows its head into the same write: room for it.
    if (framing_ == Framing::length && !isHead_ && declared_ <= holdLimit)
        pending_.reserve(pending_.size() + static_cast<std::size_t>(declared_));
}

net::awaitable<error_code> ServerResponse::write(net::const_buffer data) {
    return put(data, false);
}

// May complete before the data is sent: held bytes wait for a later write, flush or finish.
net::awaitable<error_code> ServerResponse::writeSoon(net::const_buffer data) {
    return put(data, true);
}

net::awaitable<error_code> ServerResponse::put(net::const_buffer data, bool hold) {
    if (c_.hijacked())
        co_return errc::hijacked;
    if (!wroteHeader_)
        writeHeader(200);
    if (!bodyAllowedForStatus(status_))
        co_return errc::body_not_allowed;
    if (isHead_) {
        eaten_ += data.size();
        co_return error_code{};
    }
    if (!headSent_)
        prepareHead(false);
    // written_ never passes declared_, so the subtraction cannot wrap. With 10 declared and 8
    // written, a piece of 3 is refused whole.
    if (framing_ == Framing::length && data.size() > declared_ - written_)
        co_return errc::content_length_exceeded;
    // In chunked coding a chunk of size zero ends the body, so an empty write must not become one.
    // The head may be queued by now.
    if (data.size() == 0)
        co_return error_code{};
    written_ += data.size();

    const BodyPiece piece(data, framing_ == Framing::chunked);
    const auto& b = piece.buffers();
    // Copying leaves the caller's buffer free on return. A piece that would pass holdLimit is sent
    // at once, behind everything held so far.
    if (hold && pending_.size() + net::buffer_size(b) <= holdLimit) {
        for (const auto& part : b)
            pending_.append(static_cast<const char*>(part.data()), part.size());
        co_return error_code{};
    }
    // The buffers only point at their bytes, so the string must live in this coroutine until the
    // send completes; pending_ is free for new data meanwhile.
    std::string head = std::exchange(pending_, {});
    // The last bytes of an answer after which the connection closes.
    if (closeAfter_ && framing_ == Framing::length && written_ == declared_)
        co_return co_await c_.sendLast(net::buffer(head), b[0], b[1], b[2]);
    co_return co_await c_.send(net::buffer(head), b[0], b[1], b[2]);
}

net::awaitable<error_code> ServerResponse::flush() {
    if (c_.hijacked())
        co_return errc::hijacked;
    // Interim answers alone go out without committing a final status.
    if (!wroteHeader_ && pending_.empty())
        writeHeader(200);
    if (wroteHeader_ && !headSent_)
        prepareHead(false);
    if (pending_.empty())
        co_return error_code{};
    std::string out = std::exchange(pending_, {});
    co_return co_await c_.send(net::buffer(out));
}

Result<Hijacked> ServerResponse::hijack() {
    if (c_.hijacked())
        return Error::from(errc::hijacked);
    // Refused while bytes are queued or a chosen status is unsent, as the new owner of the
    // connection would never send them.
    if (!pending_.empty() || (wroteHeader_ && !headSent_))
        return Error::from(errc::head_not_flushed);
    return c_.hijack();
}

net::awaitable<void> ServerResponse::finish() {
    if (c_.writeFailed()) {
        // What went out may end in the middle of a chunk or short of its length: nothing more
        // is added, so the client cannot take the cut answer for a whole one.
        closeAfter_ = true;
        co_return;
    }
    // A handler that wrote nothing gets an empty 200.
    if (!wroteHeader_)
        writeHeader(200);
    if (!headSent_)
        prepareHead(true);
    std::string tail;
    if (framing_ == Framing::chunked) {
        tail = lastChunk(trailer_);
    } else if (framing_ == Framing::length && written_ < declared_) {
        closeAfter_ = true; // the answer cannot be completed
    }
    // Both are empty when earlier sends already carried the whole answer.
    std::string head = std::exchange(pending_, {});
    if (head.empty() && tail.empty())
        co_return;
    error_code ec;
    if (closeAfter_)
        ec = co_await c_.sendLast(net::buffer(head), net::buffer(tail));
    else
        ec = co_await c_.send(net::buffer(head), net::buffer(tail));
    if (ec)
        closeAfter_ = true;
}

} // namespace kw::http
