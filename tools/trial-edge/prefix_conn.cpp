/*
 * Puts a given string in front of what a connection delivers. Reads are served from that string
 * until it is used up and then go to the inner connection, while writes, deadlines and closing
 * pass straight through. An empty string gets no wrapper: the caller receives its own connection
 * back.
 */
#include "trial-edge/prefix_conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace kw::trialedge {

namespace {

class PrefixConn final : public Conn {
public:
    PrefixConn(ConnPtr inner, std::string prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

    executor_type get_executor() noexcept override { return inner_->get_executor(); }

    void startRead(net::mutable_buffer buf, Handler handler) override {
        if (off_ < prefix_.size() && buf.size() > 0) {
            // One read returns prefix bytes or inner bytes, not a mix: a 10-byte prefix read
            // through 4-byte buffers comes out as 4, 4 and 2.
            const std::size_t n = std::min(buf.size(), prefix_.size() - off_);
            std::memcpy(buf.data(), prefix_.data() + off_, n);
            off_ += n;
            if (off_ == prefix_.size()) {
                prefix_.clear();
                prefix_.shrink_to_fit();
                off_ = 0;
            }
            // Posted, not called directly, so the handler does not run inside startRead and a
            // chain of short reads does not nest.
            net::post(inner_->get_executor(), net::append(std::move(handler), error_code{}, n));
            return;
        }
        inner_->startRead(buf, std::move(handler));
    }
    void startWrite(std::span<const net::const_buffer> bufs, Handler handler) override {
        inner_->startWrite(bufs, std::move(handler));
    }
    void setReadDeadline(Deadline when) override { inner_->setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { inner_->setWriteDeadline(when); }
    void closeWrite() override { inner_->closeWrite(); }
    void close() override { inner_->close(); }
    net::ip::tcp::endpoint localEndpoint() const override { return inner_->localEndpoint(); }
    net::ip::tcp::endpoint remoteEndpoint() const override { return inner_->remoteEndpoint(); }

private:
    ConnPtr inner_;
    std::string prefix_;
    std::size_t off_ = 0;
};

} // namespace

ConnPtr makePrefixConn(ConnPtr inner, std::string prefix) {
    if (prefix.empty())
        return inner;
    return std::make_unique<PrefixConn>(std::move(inner), std::move(prefix));
}

} // namespace kw::trialedge
