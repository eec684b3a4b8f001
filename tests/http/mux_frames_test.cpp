// The frames an answer leaves in: served over a multiplexed stream to a scripted peer, an answer
// after which the server closes the stream carries the FIN on the frame with its last bytes,
// and no frame of its own follows it.
#include "http/server.hpp"
#include "mux/peer.hpp"
#include "support/coro.hpp"

#include <boost/beast/http/field.hpp>

namespace {

using namespace kw;
using namespace kw::muxtest;
namespace flag = kw::mux::flag;
namespace bhttp = boost::beast::http;

class FnHandler final : public http::Handler {
public:
    std::function<net::awaitable<void>(http::ResponseWriter&, http::Request&)> fn;
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        co_await fn(w, r);
    }
};

struct AnswerCase {
    const char* name;
    const char* request;
    bool withLength; // the handler declares Content-Length
    const char* ending; // how the answer on the wire ends
};

class ClosingAnswer : public SessionFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ClosingAnswer, EndsWithTheFinOnItsLastFrame) {
    const AnswerCase& c = GetParam();
    start();
    FnHandler handler;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        if (c.withLength)
            w.header().set(bhttp::field::content_length, "5");
        co_await w.write(net::buffer(std::string_view("hello")));
    };
    net::co_spawn(ioc, http::serve(*session, handler, http::ServerConfig{}), net::detached);
    peer->send(windowUpdate(flag::syn, 1, 0) + dataFrame(0, 1, c.request));

    std::string answer;
    std::vector<Frame> got = frames(2);
    for (int i = 0; i < 100 && (got.empty() || !(got.back().h.flags & flag::fin)); ++i) {
        auto more = frames(1, 50ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(isFrame(got[0], FrameType::windowUpdate, flag::ack, 1, 0)) << describe(got[0]);
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].h.type, FrameType::data) << describe(got[i]);
        EXPECT_EQ(got[i].h.flags, i + 1 == got.size() ? flag::fin : 0) << describe(got[i]);
        answer += got[i].payload;
    }
    EXPECT_TRUE(answer.ends_with(c.ending)) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(silent());
    // The server still reads until the peer's FIN, and then the stream is gone.
    peer->send(windowUpdate(flag::fin, 1, 0));
    EXPECT_TRUE(until([&] { return session->stats().streams == 0; }));
    EXPECT_TRUE(silent());
    session->close();
    runFor(ioc, 10ms);
}

INSTANTIATE_TEST_SUITE_P(
    Http, ClosingAnswer,
    ::testing::Values(
        AnswerCase{"lengthAnswer", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true,
                   "\r\n\r\nhello"},
        AnswerCase{"chunkedAnswer", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                   false, "5\r\nhello\r\n0\r\n\r\n"},
        AnswerCase{"headAnswer", "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true,
                   "GMT\r\n\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// An answer larger than the pieces a write is usually cut into (64 KiB) still ends only after
// its last byte: the FIN must not ride on the first piece.
class BigAnswer : public SessionFixture {};

TEST_F(BigAnswer, EndsAfterItsLastByte) {
    start();
    const std::string body(100 << 10, 'x');
    FnHandler handler;
    handler.fn = [&](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
        w.header().set(bhttp::field::content_length, std::to_string(body.size()));
        co_await w.write(net::buffer(body));
    };
    net::co_spawn(ioc, http::serve(*session, handler, http::ServerConfig{}), net::detached);
    peer->send(windowUpdate(flag::syn, 1, 0) +
               dataFrame(0, 1, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string answer;
    std::vector<Frame> got;
    for (int i = 0; i < 200 && (got.empty() || !(got.back().h.flags & flag::fin)); ++i) {
        auto more = frames(1, 50ms);
        for (auto& f : more)
            if (f.h.type == FrameType::data)
                answer += f.payload;
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().h.flags & flag::fin) << describe(got.back());
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer.size();
    session->close();
    runFor(ioc, 10ms);
}

// Pieces written with writeSoon wait in the writer: an answer written that way leaves in one
// frame when the handler returns, and a flush sends what waits at once.
class HeldAnswer : public SessionFixture {
protected:
    void serve(std::function<net::awaitable<void>(http::ResponseWriter&)> fn) {
        start();
        handler.fn = [fn](http::ResponseWriter& w, http::Request&) { return fn(w); };
        net::co_spawn(ioc, http::serve(*session, handler, http::ServerConfig{}), net::detached);
        peer->send(windowUpdate(flag::syn, 1, 0) +
                   dataFrame(0, 1, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    }
    FnHandler handler;
};

TEST_F(HeldAnswer, PiecesWrittenSoonLeaveInOneFrame) {
    serve([](http::ResponseWriter& w) -> net::awaitable<void> {
        co_await w.writeSoon(net::buffer(std::string_view("hel")));
        co_await w.writeSoon(net::buffer(std::string_view("lo")));
    });
    std::vector<Frame> got = frames(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(isFrame(got[0], FrameType::windowUpdate, flag::ack, 1, 0)) << describe(got[0]);
    EXPECT_EQ(got[1].h.type, FrameType::data) << describe(got[1]);
    EXPECT_EQ(got[1].h.flags, flag::fin) << describe(got[1]);
    EXPECT_TRUE(got[1].payload.starts_with("HTTP/1.1 200 OK\r\n")) << got[1].payload;
    EXPECT_TRUE(got[1].payload.ends_with("\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"))
        << got[1].payload;
    EXPECT_TRUE(silent());
    session->close();
    runFor(ioc, 10ms);
}

TEST_F(HeldAnswer, FlushSendsWhatWaits) {
    bool seen = false;
    serve([&](http::ResponseWriter& w) -> net::awaitable<void> {
        co_await w.writeSoon(net::buffer(std::string_view("hello")));
        co_await w.flush();
        for (int i = 0; i < 1000 && !seen; ++i)
            co_await kwtest::sleepFor(10ms);
    });
    std::vector<Frame> got = frames(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].h.flags, 0) << "the answer ended before the handler did";
    EXPECT_TRUE(got[1].payload.ends_with("\r\n\r\n5\r\nhello\r\n")) << got[1].payload;
    seen = true;
    got = frames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.flags, flag::fin) << describe(got[0]);
    EXPECT_EQ(got[0].payload, "0\r\n\r\n");
    session->close();
    runFor(ioc, 10ms);
}

} // namespace
