#pragma once
// Test helpers for the multiplexed session: a scripted peer that writes exact frames into a
// session's connection and parses what the session writes back, plus small runners that drive
// an io_context until a condition holds (bounded in time).
#include "mux/frame.hpp"
#include "base/pipe.hpp"
#include "mux/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kw {
// Test failures name stream states.
inline void PrintTo(MuxStreamState s, std::ostream* os) { *os << name(s); }
} // namespace kw

namespace kw::muxtest {

using namespace std::chrono_literals;
using mux::FrameHeader;
using mux::FrameType;

struct Frame {
    FrameHeader h;
    std::string payload;
};

inline std::string header(FrameType t, std::uint16_t flags, std::uint32_t sid, std::uint32_t len,
                          std::uint8_t version = 0) {
    auto a = mux::encodeHeader(FrameHeader{version, t, flags, sid, len});
    return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

inline std::string dataFrame(std::uint16_t flags, std::uint32_t sid, const std::string& payload) {
    return header(FrameType::data, flags, sid, static_cast<std::uint32_t>(payload.size())) + payload;
}

inline std::string windowUpdate(std::uint16_t flags, std::uint32_t sid, std::uint32_t len) {
    return header(FrameType::windowUpdate, flags, sid, len);
}

inline std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// Runs `ioc` until `pred` holds or `limit` passes.
inline bool runUntil(net::io_context& ioc, const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        ioc.restart();
        ioc.run_one_for(5ms);
    }
    return true;
}

inline void runFor(net::io_context& ioc, std::chrono::milliseconds d) {
    ioc.restart();
    ioc.run_for(d);
}

// The far end of a session's connection, scripted frame by frame.
class Peer {
public:
    explicit Peer(ConnPtr c) : conn_(std::move(c)), buf_(256 * 1024) { readMore(); }

    void send(std::string bytes) {
        pending_.push_back(std::move(bytes));
        if (!writing_)
            writeNext();
    }
    // Stops taking bytes from the connection (the session's writes then back up).
    void pause() { paused_ = true; }
    void resume() {
        paused_ = false;
        if (!reading_)
            readMore();
    }
    void closeWrite() { conn_->closeWrite(); }
    void close() { conn_->close(); }

    // Everything given to send() has been taken by the connection.
    bool sent() const { return !writing_ && pending_.empty(); }
    bool eof() const { return eof_; }
    std::size_t received() const { return got_.size(); }
    // Reads that brought bytes: how many writes the session's bytes came in (the memory pipe
    // hands one write over whole to a read that has room).
    std::size_t reads() const { return reads_; }

    // Frames parsed so far and not yet taken.
    std::vector<Frame> take() {
        std::vector<Frame> out;
        for (;;) {
            if (got_.size() - pos_ < mux::headerSize)
                break;
            FrameHeader h;
            mux::decodeHeader({reinterpret_cast<const std::uint8_t*>(got_.data() + pos_),
                               mux::headerSize},
                              h);
            std::size_t body = h.type == FrameType::data ? h.length : 0;
            if (got_.size() - pos_ - mux::headerSize < body)
                break;
            out.push_back(Frame{h, got_.substr(pos_ + mux::headerSize, body)});
            pos_ += mux::headerSize + body;
        }
        return out;
    }
    bool partialFrame() const { return got_.size() != pos_; }

private:
    void readMore() {
        if (paused_ || eof_) {
            reading_ = false;
            return;
        }
        reading_ = true;
        conn_->async_read_some(net::buffer(buf_), [this](error_code ec, std::size_t n) {
            got_.append(buf_.data(), n);
            reads_ += n > 0;
            if (ec) {
                eof_ = true;
                reading_ = false;
                return;
            }
            readMore();
        });
    }
    void writeNext() {
        if (pending_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        current_ = std::move(pending_.front());
        pending_.pop_front();
        net::async_write(*conn_, net::buffer(current_), [this](error_code ec, std::size_t) {
            if (ec) {
                writing_ = false;
                return;
            }
            writeNext();
        });
    }

    ConnPtr conn_;
    std::vector<char> buf_;
    std::string got_;
    std::size_t pos_ = 0;
    std::size_t reads_ = 0;
    std::deque<std::string> pending_;
    std::string current_;
    bool writing_ = false;
    bool reading_ = false;
    bool paused_ = false;
    bool eof_ = false;
};

// Result slot for a coroutine or callback run by a test.
template <class T> struct Pending {
    std::optional<T> value;
    bool done() const { return value.has_value(); }
};

struct ReadResult {
    error_code ec;
    std::string data;
};

inline std::shared_ptr<Pending<ReadResult>> startRead(Conn& c, std::size_t n) {
    auto p = std::make_shared<Pending<ReadResult>>();
    auto buf = std::make_shared<std::string>(n, '\0');
    c.async_read_some(net::buffer(*buf), [p, buf](error_code ec, std::size_t got) {
        p->value = ReadResult{ec, buf->substr(0, got)};
    });
    return p;
}

struct WriteResult {
    error_code ec;
    std::size_t n = 0;
};

inline std::shared_ptr<Pending<WriteResult>> startWrite(Conn& c, std::string data) {
    auto p = std::make_shared<Pending<WriteResult>>();
    auto buf = std::make_shared<std::string>(std::move(data));
    c.async_write_some(net::buffer(*buf), [p, buf](error_code ec, std::size_t n) {
        p->value = WriteResult{ec, n};
    });
    return p;
}

inline MuxConfig quietConfig() {
    MuxConfig c;
    c.keepAlive = false;
    c.logSink = MuxConfig::discardSink();
    return c;
}

// A session on one end of a memory pipe and a scripted peer on the other.
class SessionFixture : public ::testing::Test {
protected:
    void start(MuxConfig cfg = quietConfig(), MuxRole role = MuxRole::server,
               std::size_t capacity = 4 * 1024 * 1024) {
        auto [a, b] = makeMemoryPipe(ioc.get_executor(), capacity);
        auto r = MuxSession::create(std::move(a), std::move(cfg), role);
        ASSERT_TRUE(r.has_value());
        session = std::move(r.value());
        peer = std::make_unique<Peer>(std::move(b));
    }

    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
        return runUntil(ioc, pred, limit);
    }

    // Frames the session sent within `limit` (waits for at least `count`, then settles briefly).
    std::vector<Frame> frames(std::size_t count = 1, std::chrono::milliseconds limit = 2000ms) {
        std::vector<Frame> got;
        until(
            [&] {
                for (auto& f : peer->take())
                    got.push_back(std::move(f));
                return got.size() >= count;
            },
            limit);
        runFor(ioc, 5ms);
        for (auto& f : peer->take())
            got.push_back(std::move(f));
        return got;
    }

    // Runs briefly and asserts the session sent nothing.
    ::testing::AssertionResult silent(std::chrono::milliseconds d = 30ms) {
        runFor(ioc, d);
        auto f = peer->take();
        if (f.empty() && !peer->partialFrame())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "session sent " << f.size() << " frame(s)";
    }

    std::unique_ptr<MuxStream> accept() {
        auto result = std::make_shared<Pending<std::pair<error_code, std::unique_ptr<MuxStream>>>>();
        net::co_spawn(ioc, session->acceptStream(),
                      [result](std::exception_ptr, std::pair<error_code, std::unique_ptr<MuxStream>> r) {
                          result->value = std::move(r);
                      });
        EXPECT_TRUE(until([&] { return result->done(); })) << "accept did not complete";
        if (!result->done())
            return nullptr;
        acceptError = result->value->first;
        return std::move(result->value->second);
    }

    ReadResult read(Conn& c, std::size_t n) {
        auto p = startRead(c, n);
        EXPECT_TRUE(until([&] { return p->done(); })) << "read did not complete";
        return p->done() ? *p->value : ReadResult{net::error::timed_out, {}};
    }

    WriteResult write(Conn& c, std::string data) {
        auto p = startWrite(c, std::move(data));
        EXPECT_TRUE(until([&] { return p->done(); })) << "write did not complete";
        return p->done() ? *p->value : WriteResult{net::error::timed_out, 0};
    }

    bool ended(std::chrono::milliseconds limit = 3000ms) {
        return until([&] { return session->isEnded(); }, limit);
    }

    // Stalls the session's writer: the peer stops reading and sends ping requests until the
    // answers fill a connection of a small `capacity` given to start().
    void stallWriter() {
        peer->pause();
        std::string pings;
        for (std::uint32_t i = 0; i < 20; ++i)
            pings += header(FrameType::ping, mux::flag::syn, 0, i);
        peer->send(pings);
    }

    net::io_context ioc;
    std::unique_ptr<MuxSession> session;
    std::unique_ptr<Peer> peer;
    error_code acceptError;
};

inline bool isFrame(const Frame& f, FrameType t, std::uint16_t flags, std::uint32_t sid,
                    std::uint32_t len) {
    return f.h.version == 0 && f.h.type == t && f.h.flags == flags && f.h.streamId == sid &&
           f.h.length == len;
}

inline std::string describe(const Frame& f) {
    return std::string(mux::typeName(f.h.type)) + " flags=" + std::to_string(f.h.flags) +
           " sid=" + std::to_string(f.h.streamId) + " len=" + std::to_string(f.h.length);
}

} // namespace kw::muxtest
