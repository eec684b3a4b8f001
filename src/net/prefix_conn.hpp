#pragma once
// A connection whose reads first hand out bytes that were already read from it: what a server
// read together with a request head before the connection was taken over, or what the edge
// link's reader holds behind the 101 head. Everything else goes straight to the inner Conn.
#include "base/conn.hpp"

#include <string>

namespace kw {

class PrefixConn final : public Conn {
public:
    PrefixConn(ConnPtr inner, std::string prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

    executor_type get_executor() noexcept override { return inner_->get_executor(); }
    void startRead(net::mutable_buffer buf, Handler handler) override;
    void startWaitReadable(Handler handler) override;
    void startWrite(std::span<const net::const_buffer> bufs, Handler handler) override {
        inner_->startWrite(bufs, std::move(handler));
    }
    std::size_t readNow(net::mutable_buffer buf) override;
    std::size_t writeNow(net::const_buffer buf) override { return inner_->writeNow(buf); }
    void setReadDeadline(Deadline when) override { inner_->setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { inner_->setWriteDeadline(when); }
    void closeWrite() override { inner_->closeWrite(); }
    // Closes the inner connection; bytes of the prefix not yet read are still handed out.
    // Closes the wrapped connection.
    void close() override { inner_->close(); }
    net::awaitable<error_code> waitGone() override { return inner_->waitGone(); }
    void startWaitGone(GoneHandler handler) override { inner_->startWaitGone(std::move(handler)); }
    bool tellsItsEnd() const noexcept override { return inner_->tellsItsEnd(); }
    net::ip::tcp::endpoint localEndpoint() const override { return inner_->localEndpoint(); }
    net::ip::tcp::endpoint remoteEndpoint() const override { return inner_->remoteEndpoint(); }

private:
    std::size_t takePrefix(net::mutable_buffer buf);

    ConnPtr inner_;
    std::string prefix_; // not yet handed out from off_ on
    std::size_t off_ = 0;
};

// `inner` behind `prefix`, or `inner` itself when the prefix is empty.
ConnPtr makePrefixConn(ConnPtr inner, std::string prefix);

} // namespace kw
