#pragma once
// bufConn: the edge connection handed to the multiplexer. Its reads first hand out the bytes the
// exchange's buffered reader already holds (the edge may send its first frames right behind the
// 101 head) and only then read from the connection. Everything else goes straight to `Conn`.
#include "base/conn.hpp"

#include <string>

namespace kw::edge {

class bufConn final : public kw::Conn {
public:
    bufConn(ConnPtr conn, std::string buffered) : Conn(std::move(conn)), r(std::move(buffered)) {}

    executor_type get_executor() noexcept override { return Conn->get_executor(); }
    void startRead(net::mutable_buffer buf, Handler handler) override;
    void startWrite(std::span<const net::const_buffer> bufs, Handler handler) override {
        Conn->startWrite(bufs, std::move(handler));
    }
    void setReadDeadline(Deadline when) override { Conn->setReadDeadline(when); }
    void setWriteDeadline(Deadline when) override { Conn->setWriteDeadline(when); }
    void closeWrite() override { Conn->closeWrite(); }
    void close() override { Conn->close(); }
    net::ip::tcp::endpoint localEndpoint() const override { return Conn->localEndpoint(); }
    net::ip::tcp::endpoint remoteEndpoint() const override { return Conn->remoteEndpoint(); }

private:
    ConnPtr Conn;
    std::string r;      // bytes read together with the 101 head, not yet handed out
    std::size_t rOff = 0;
};

} // namespace kw::edge
