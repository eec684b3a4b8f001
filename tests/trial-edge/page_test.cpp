// The console page's handlers without a connection: what the page shows as JSON, the methods it
// takes, the event stream's head, the names taken from the agent's answer, and the status a
// relayed request is reported with.
#include "support/coro.hpp"
#include "support/recording_writer.hpp"
#include "trial-edge/page.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kw::trialedge::AgentLink;

// Path and target are set to the same text, so these requests carry no query string.
kw::http::Request request(std::string method, std::string path) {
    kw::http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    return r;
}

TEST(ConsolePage, StateShowsTheTunnelTheNamesAndTheRefusal) {
    boost::asio::io_context ioc;
    AgentLink link([](std::string_view) {});
    // This records the agent and its names but attaches no session, which is why the state below
    // shows agent "7" and still reports "up" as false.
    link.tunnelOpened("7", "*.dev.example.com,a.example.com");
    link.consoleNames({"x.dev.example.com"});
    link.refuse(503);

    kwtest::RecordingWriter w;
    auto r = request("GET", "/__trial/state");
    ASSERT_TRUE(kwtest::runFor(ioc, kw::trialedge::servePage(link, w, r), 10s));
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.fields[boost::beast::http::field::content_type], "application/json");
    const auto v = boost::json::parse(w.body).as_object();
    EXPECT_EQ(v.at("agent").as_string(), "7");
    EXPECT_EQ(v.at("hosts").as_string(), "*.dev.example.com,a.example.com");
    EXPECT_FALSE(v.at("up").as_bool()) << "no session attached";
    EXPECT_EQ(v.at("console").as_array().size(), 1u);
    // The refusal set by refuse(503) comes out as a JSON number, whereas the agent id is a string.
    EXPECT_EQ(v.at("refusing").as_int64(), 503);
}

TEST(ConsolePage, PathsAndMethods) {
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        const char* type; // expected Content-Type prefix
    };
    const Case cases[] = {
        {"GET", "/__trial/", 200, "text/html"},
        {"HEAD", "/__trial/", 200, "text/html"},
        {"GET", "/__trial/state", 200, "application/json"},
        {"HEAD", "/__trial/events", 200, "text/event-stream"}, // the head only, then it ends
        {"POST", "/__trial/", 405, "text/plain"},
        {"DELETE", "/__trial/events", 405, "text/plain"},
    };
    for (const auto& c : cases) {
        // Each row gets its own context, link and writer, so a status or header left by one row
        // cannot satisfy the next.
        boost::asio::io_context ioc;
        AgentLink link([](std::string_view) {});
        kwtest::RecordingWriter w;
        auto r = request(c.method, c.path);
        ASSERT_TRUE(kwtest::runFor(ioc, kw::trialedge::servePage(link, w, r), 10s))
            << c.method << " " << c.path;
        EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
        // rfind with position 0 can only match at the very start, which makes this a prefix test:
        // "text/html; charset=utf-8" would pass for "text/html".
        EXPECT_EQ(std::string(w.fields[boost::beast::http::field::content_type]).rfind(c.type, 0), 0u)
            << c.method << " " << c.path;
    }
    EXPECT_TRUE(kw::trialedge::isPagePath("/__trial/events"));
    // The page claims only its own paths, not everything below the prefix: the console path and
    // the prefix without its closing slash are both left to other handling.
    EXPECT_FALSE(kw::trialedge::isPagePath("/__trial/console"));
    EXPECT_FALSE(kw::trialedge::isPagePath("/__trial"));
}

TEST(ConsolePage, EventsKeptAndWaitedFor) {
    boost::asio::io_context ioc;
    std::vector<std::string> printed;
    // The callback receives the lines meant for standard output; collecting them here tells
    // events, which are printed, from notices, which are only kept in the history.
    AgentLink link([&](std::string_view l) { printed.emplace_back(l); });
    link.event("joined agent=1");
    link.notice("request a.example.com 200 3ms");
    EXPECT_EQ(printed, std::vector<std::string>{"joined agent=1"}) << "notices stay off standard output";
    // Asking for entries after 0 returns the whole history, so sequence numbers must start above
    // 0. Passing the last number seen returns just what came later, hence the empty answer two
    // checks below.
    const auto all = link.entriesAfter(0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].line, "request a.example.com 200 3ms");
    EXPECT_TRUE(link.entriesAfter(all[1].seq).empty());

    // A waiter wakes at the next entry, long before its limit.
    bool woke = false;
    // The 20s limit on the run is shorter than the 30s the waiter is allowed, so a waiter that
    // wakes only by its own timeout cannot pass.
    ASSERT_TRUE(kwtest::runFor(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            auto ex = co_await boost::asio::this_coro::executor;
            // post never runs the handler inside the call, so the coroutine goes on to waitAfter
            // while the event is still queued. all[1] is the newest entry at this point, so
            // nothing already in the history can end the wait.
            boost::asio::post(ex, [&] { link.event("tunnel ended: session shutdown"); });
            co_await link.waitAfter(all[1].seq, 30s);
            woke = std::chrono::steady_clock::now() - start < 10s;
        },
        20s));
    EXPECT_TRUE(woke);
    for (int i = 0; i < 600; ++i)
        link.notice("request " + std::to_string(i));
    // Together with the three earlier entries the loop brings the total to 603, so an exact match
    // with the limit shows that the history is capped and old entries are dropped.
    EXPECT_EQ(link.entriesAfter(0).size(), AgentLink::historyLimit);
}

TEST(ConsolePage, ActiveNamesFromTheAgentsAnswer) {
    using V = std::vector<std::string>;
    // Only the "active" array matters; other keys are passed over. A wrong type, a wrong top-level
    // value or text that is not JSON gives an empty list instead of an error, so a caller cannot
    // tell these from an agent with no active names.
    EXPECT_EQ(kw::trialedge::activeNames(R"({"active":["a.x","b.x"],"ignored":null})"), (V{"a.x", "b.x"}));
    EXPECT_EQ(kw::trialedge::activeNames(R"({"active":[]})"), V{});
    EXPECT_EQ(kw::trialedge::activeNames(R"({"active":"a.x"})"), V{});
    EXPECT_EQ(kw::trialedge::activeNames("not json"), V{});
    EXPECT_EQ(kw::trialedge::activeNames(R"([1,2])"), V{});
}

TEST(ConsolePage, StatusNoteKeepsTheFinalStatus) {
    boost::asio::io_context ioc;
    struct Case {
        std::vector<unsigned> headers; // writeHeader calls in order
        bool write;
        unsigned noted;
    };
    // Zero means that no status was ever sent. In {100, 204} the later status replaces the interim
    // one, while 101 is kept although it is below 200, because switching protocols ends the HTTP
    // exchange.
    const Case cases[] = {
        {{}, false, 0},       // nothing answered: reported as cut
        {{}, true, 200},      // a write implies 200
        {{502}, false, 502},
        {{100, 204}, false, 204}, // an interim answer, then the final one
        {{101}, false, 101},
    };
    for (const auto& c : cases) {
        kwtest::RecordingWriter inner;
        kw::trialedge::StatusNote note(inner);
        for (unsigned s : c.headers)
            note.writeHeader(s);
        // write is a coroutine and has to be run on the context, unlike writeHeader, which is a
        // plain call. The row with no headers and a write covers a handler that sends a body
        // without ever naming a status.
        if (c.write) {
            ASSERT_TRUE(kwtest::runFor(
                ioc,
                [&]() -> boost::asio::awaitable<void> { co_await note.write(boost::asio::buffer("x", 1)); },
                10s));
        }
        EXPECT_EQ(note.status(), c.noted);
    }
}

} // namespace
