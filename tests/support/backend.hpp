#pragma once
// The plain HTTP server behind the test lab's /backend/ location, run in the test's own
// io_context on the port nginx proxies to. It gives the tests answers nginx cannot give by
// itself:
//   /backend/headers   the request's header fields, one "Name: value" line each
//   /backend/wait?ms=N answers "ok" after N milliseconds
//   /backend/hang      never answers (until the client side closes)
//   /backend/sse       a server-sent event, then a second one once `release()` was called
//   /backend/drip?n=N  N lines "drip I\n" (I from 0), each written on its own 20 ms apart
//   /backend/ws        101 to "Upgrade: websocket", then echoes bytes until end of data
//   /backend/cut       a chunked answer that breaks off: some bytes, then the connection closes
#include "http/server.hpp"
#include "support/lab.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

namespace kwtest {

class Backend final : public kw::http::Handler {
public:
    // Serves the lab's backend port until it is destroyed.
    Backend(boost::asio::io_context& ioc, const Lab& lab) : release_(ioc) {
        namespace net = boost::asio;
        net::ip::tcp::acceptor acc(ioc, net::ip::tcp::v4(), ::dup(lab.backendListener()));
        listener_ = kw::makeTcpListener(std::move(acc));
        net::co_spawn(ioc, kw::http::serve(*listener_, *this, kw::http::ServerConfig{}),
                      net::detached);
    }
    ~Backend() override { listener_->close(); }

    // Lets /backend/sse send its second event.
    void release() {
        released_ = true;
        release_.cancel();
    }
    int sseServed = 0;

    boost::asio::awaitable<void> ServeHTTP(kw::http::ResponseWriter& w,
                                           kw::http::Request& r) override {
        namespace net = boost::asio;
        using kw::use_tuple;
        const std::string& p = r.path;
        if (p == "/backend/headers") {
            std::string body;
            for (const auto& f : r.headers) {
                body.append(f.name_string());
                body += ": ";
                body.append(f.value());
                body += '\n';
            }
            co_await w.write(net::buffer(body));
        } else if (p == "/backend/wait") {
            int ms = 0;
            if (r.rawQuery.starts_with("ms="))
                ms = std::stoi(r.rawQuery.substr(3));
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(ms));
            co_await t.async_wait(use_tuple);
            co_await w.write(net::buffer(std::string_view("ok")));
        } else if (p == "/backend/hang") {
            co_await r.waitClosed();
        } else if (p == "/backend/sse") {
            ++sseServed;
            w.header().set("Content-Type", "text/event-stream");
            co_await w.write(net::buffer(std::string_view("data: one\n\n")));
            if (!released_) {
                release_.expires_after(std::chrono::seconds(20));
                co_await release_.async_wait(use_tuple);
            }
            co_await w.write(net::buffer(std::string_view("data: two\n\n")));
        } else if (p == "/backend/drip") {
            int n = 0;
            if (r.rawQuery.starts_with("n="))
                n = std::min(1000, std::stoi(r.rawQuery.substr(2)));
            net::steady_timer t(co_await net::this_coro::executor);
            for (int i = 0; i < n; ++i) {
                if (i > 0) {
                    t.expires_after(std::chrono::milliseconds(20));
                    co_await t.async_wait(use_tuple);
                }
                const std::string line = "drip " + std::to_string(i) + "\n";
                if (co_await w.write(net::buffer(line)))
                    break;
            }
        } else if (p == "/backend/cut") {
            co_await w.write(net::buffer(std::string_view("partial answer")));
            if (auto taken = w.hijack())
                taken->conn->close();
        } else if (p == "/backend/ws") {
            w.header().set("Upgrade", "websocket");
            w.header().set("Connection", "Upgrade");
            w.writeHeader(101);
            if (co_await w.flush())
                co_return;
            auto taken = w.hijack();
            if (!taken)
                co_return;
            kw::ConnPtr c = std::move(taken->conn);
            std::string pending = std::move(taken->buffered);
            char buf[4096];
            for (int i = 0; i < 100000; ++i) {
                if (!pending.empty()) {
                    auto [wec, wn] = co_await net::async_write(*c, net::buffer(pending), use_tuple);
                    (void)wn;
                    pending.clear();
                    if (wec)
                        break;
                }
                auto [ec, n] = co_await c->async_read_some(net::buffer(buf), use_tuple);
                pending.assign(buf, n);
                if (ec)
                    break;
            }
            c->close();
        } else {
            co_await kw::http::plainError(w, 404, "not found");
        }
    }

private:
    std::unique_ptr<kw::Listener> listener_;
    boost::asio::steady_timer release_;
    bool released_ = false;
};

} // namespace kwtest
