// The trial edge's console page in a real browser: headless chromium, driven through its
// DevTools protocol, turns a name on, sees a viewer's request through it appear as a live event,
// and drops the tunnel. Skipped where chromium is not installed.
#include "road_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>
#include <regex>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

const char* const chromiumPath = "/usr/bin/chromium";

// A headless browser with one page, driven over its DevTools websocket. Every read waits at
// most 5 s; every wait below is bounded in rounds and time.
class Browser {
public:
    explicit Browser(const std::string& dir) {
        proc_ = std::make_unique<kwtest::Process>(
            chromiumPath,
            std::vector<std::string>{"--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--window-size=1100,900",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0", "--user-data-dir=" + dir,
                                     "about:blank"},
            std::map<std::string, std::string>{{"HOME", dir}, {"PATH", "/usr/bin:/bin"}});
    }

    ::testing::AssertionResult connect() {
        if (!proc_->waitFor("DevTools listening on ws://", 60s))
            return ::testing::AssertionFailure() << "no DevTools line: " << proc_->output();
        static const std::regex url("DevTools listening on ws://127\\.0\\.0\\.1:([0-9]+)(/\\S+)");
        std::smatch m;
        const std::string out = proc_->output();
        if (!std::regex_search(out, m, url))
            return ::testing::AssertionFailure() << out;
        tcp::socket& sock = ws_.next_layer();
        sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(m[1]))));
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1:" + std::string(m[1]), std::string(m[2]));
        return ::testing::AssertionSuccess();
    }

    // One command; its result (null on error or time-out).
    json::value call(const std::string& method, json::object params = {}, bool onPage = true) {
        json::object msg{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (onPage)
            msg["sessionId"] = session_;
        ws_.write(boost::asio::buffer(json::serialize(msg)));
        for (int i = 0; i < 1000; ++i) {
            boost::beast::flat_buffer buf;
            boost::system::error_code ec;
            ws_.read(buf, ec);
            if (ec)
                return nullptr;
            const json::value v = json::parse(boost::beast::buffers_to_string(buf.data()), ec);
            if (ec || !v.is_object())
                continue;
            const auto* got = v.as_object().if_contains("id");
            if (got && got->is_int64() && got->as_int64() == id_) {
                const auto* r = v.as_object().if_contains("result");
                return r ? *r : json::value(nullptr);
            }
        }
        return nullptr;
    }

    bool open(const std::string& url) {
        const json::value t = call("Target.createTarget", {{"url", url}}, false);
        if (!t.is_object())
            return false;
        const json::value s = call("Target.attachToTarget",
                                   {{"targetId", t.at("targetId")}, {"flatten", true}}, false);
        if (!s.is_object())
            return false;
        session_ = json::value_to<std::string>(s.at("sessionId"));
        return true;
    }

    // The value of a JavaScript expression on the page (awaited when it is a promise).
    json::value eval(const std::string& expression) {
        const json::value r = call("Runtime.evaluate", {{"expression", expression},
                                                        {"returnByValue", true},
                                                        {"awaitPromise", true}});
        if (!r.is_object() || !r.as_object().contains("result"))
            return nullptr;
        const auto& res = r.at("result").as_object();
        const auto* v = res.if_contains("value");
        return v ? *v : json::value(nullptr);
    }

    std::string text(const std::string& id) {
        const json::value v = eval("document.getElementById('" + id + "').textContent");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    }

    // Waits until the text of element `id` holds `want`; the last text seen otherwise.
    bool waitText(const std::string& id, const std::string& want, std::chrono::seconds limit,
                  std::string* last) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
            *last = text(id);
            if (last->find(want) != std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string screenshot() {
        const json::value r = call("Page.captureScreenshot", {{"format", "png"}});
        if (!r.is_object())
            return {};
        const std::string b64 = json::value_to<std::string>(r.at("data"));
        std::string png(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
        const auto n = boost::beast::detail::base64::decode(png.data(), b64.data(), b64.size());
        png.resize(n.first);
        return png;
    }

    ~Browser() {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
        proc_->stop();
    }

private:
    boost::asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    std::unique_ptr<kwtest::Process> proc_;
    std::string session_;
    std::int64_t id_ = 0;
};

TEST(ConsolePage, TurnsANameOnAndShowsItsRequestsLive) {
    if (::access(chromiumPath, X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    kwroad::Road road;
    ASSERT_NO_THROW(road.startEdge());
    // The lab's address refuses connections: every request through the name is a 502.
    ASSERT_NO_THROW(road.startAgent({{"KW_ALLOW", "*.dev.example.com=127.0.0.1:9"}}));

    const std::string profile = road.dir + "/browser";
    Browser browser(profile);
    ASSERT_TRUE(browser.connect());
    ASSERT_TRUE(browser.open(road.url("/__trial/")));

    std::string seen;
    EXPECT_TRUE(browser.waitText("tunnel", "up", 30s, &seen)) << seen;
    EXPECT_TRUE(browser.waitText("agent", "agent 1", 10s, &seen)) << seen;
    EXPECT_TRUE(browser.waitText("hosts", "*.dev.example.com", 10s, &seen)) << seen;
    EXPECT_TRUE(browser.waitText("events", "tunnel agent=1 ", 10s, &seen)) << seen;

    // Turn a name on with the page's own form.
    browser.eval("document.getElementById('names').value = 'app.dev.example.com';"
                 "document.getElementById('turn-on').click(); true");
    EXPECT_TRUE(browser.waitText("result", "200", 15s, &seen)) << seen;
    EXPECT_TRUE(browser.waitText("console", "app.dev.example.com", 10s, &seen)) << seen;

    // A viewer's request through the name shows up live, with host and status.
    const kwroad::CurlAnswer a = kwroad::curl({"-H", "Host: app.dev.example.com", road.url("/")});
    EXPECT_EQ(a.status, 502) << a.head;
    EXPECT_TRUE(browser.waitText("events", "request app.dev.example.com 502 ", 10s, &seen)) << seen;

    if (const char* out = std::getenv("KW_CONSOLE_SCREENSHOT")) {
        std::ofstream(out, std::ios::binary) << browser.screenshot();
    } else {
        const std::string png = browser.screenshot();
        EXPECT_EQ(png.substr(0, 4), "\x89PNG");
    }

    // Refusing and dropping from the page: the tunnel goes down, redials and is refused.
    browser.eval("document.getElementById('refuse').click(); true");
    EXPECT_TRUE(browser.waitText("refusing", "refused with 503", 10s, &seen)) << seen;
    browser.eval("document.getElementById('drop').click(); true");
    EXPECT_TRUE(browser.waitText("events", "tunnel ended", 10s, &seen)) << seen;
    EXPECT_TRUE(browser.waitText("tunnel", "down", 10s, &seen)) << seen;
    EXPECT_TRUE(browser.waitText("events", "tunnel refused: status 503", 20s, &seen)) << seen;
}

} // namespace
