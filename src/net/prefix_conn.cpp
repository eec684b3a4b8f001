/*
 * Serves reads and readiness waits from the stored prefix until it is used up, then from the inner
 * connection; one read never mixes the two.
 */
#include "net/prefix_conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace kw {

// With 10 bytes left, reads into a 4-byte buffer get 4, 4 and 2.
std::size_t PrefixConn::takePrefix(net::mutable_buffer buf) {
    const std::size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::memcpy(buf.data(), prefix_.data() + off_, n);
    off_ += n;
    if (off_ == prefix_.size()) {
        // Frees the memory once drained; off_ equal to the size means nothing is left.
        prefix_.clear();
        prefix_.shrink_to_fit();
        off_ = 0;
    }
    return n;
}

void PrefixConn::startRead(net::mutable_buffer buf, Handler handler) {
    if (off_ < prefix_.size() && buf.size() > 0) {
        const std::size_t n = takePrefix(buf);
        // Posted, so the handler never runs inside startRead itself.
        net::post(inner_->get_executor(), net::append(std::move(handler), error_code{}, n));
        return;
    }
    inner_->startRead(buf, std::move(handler));
}

std::size_t PrefixConn::readNow(net::mutable_buffer buf) {
    if (off_ < prefix_.size())
        return takePrefix(buf);
    return inner_->readNow(buf);
}

void PrefixConn::startWaitReadable(Handler handler) {
    if (off_ < prefix_.size()) {
        // Zero bytes: off_ stays put, and the read that follows takes the data.
        net::post(inner_->get_executor(), net::append(std::move(handler), error_code{}, std::size_t{0}));
        return;
    }
    inner_->startWaitReadable(std::move(handler));
}

ConnPtr makePrefixConn(ConnPtr inner, std::string prefix) {
    if (prefix.empty())
        return inner;
    return std::make_unique<PrefixConn>(std::move(inner), std::move(prefix));
}

} // namespace kw
