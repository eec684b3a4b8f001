// The reverse proxy: its pure rules (cookie filter, query re-encoding, hop-by-hop removal, the
// rewrite) as tables, then the whole road from an edge-side HTTP/1.1 client through the agent's
// proxy (served by the HTTP server on a loopback listener) to a real TLS lab (nginx with HTTP/2
// and HTTP/1.1, a test CA given as the system roots through SSL_CERT_FILE).
#include "agent/agent.hpp"
#include "agent/outbound.hpp"
#include "agent/proxy.hpp"
#include "base/text.hpp"
#include "http/conn.hpp"
#include "support/backend.hpp"
#include "support/coro.hpp"
#include "support/lab.hpp"
#include "support/scripted_lab.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = kw::http;
namespace up = kw::upstream;
using kw::error_code;
using kw::use_tuple;
using kw::agent::Agent;
using tcp = net::ip::tcp;

// ---- stripCookie ------------------------------------------------------------------------------

struct CookieCase {
    // Goes through the name generator into the test's name, so within one suite it must be unique
    // and made of letters, digits and underscores.
    const char* name;
    std::string received;
    // Compared as a whole string, so a case also fixes how the remaining pairs are joined: with ";
    // ", whatever blanks or empty pieces stood between them.
    std::string sent; // empty: no Cookie header
};

class StripCookie : public ::testing::TestWithParam<CookieCase> {};

TEST_P(StripCookie, removesOnlyTheSessionCookie) {
    EXPECT_EQ(kw::agent::stripCookie(GetParam().received, kw::agent::sessionCookie),
              GetParam().sent);
}

// The split at ";" knows no quoting: a="x;__Secure-kw_session=1" falls into a="x and a session
// pair, and the first piece is what stays. Name matching is exact, so a longer name, another case
// or a name without "=" is kept. In unicode_blanks the literal is broken after \xa0 because a hex
// escape would otherwise swallow the following "a" as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Proxy,
    StripCookie,
    ::testing::Values(
        CookieCase{"between_others", "a=1; __Secure-kw_session=xyz; b=2", "a=1; b=2"},
        CookieCase{"alone", "__Secure-kw_session=xyz", ""},
        CookieCase{"empty_value", "__Secure-kw_session=", ""},
        CookieCase{"empty_pieces", "a=1;;b=2 ;", "a=1; b=2"},
        CookieCase{"blanks", "a=1 ;  b=2", "a=1; b=2"},
        CookieCase{"longer_name", "__Secure-kw_session2=x", "__Secure-kw_session2=x"},
        CookieCase{"other_case", "__secure-kw_session=x", "__secure-kw_session=x"},
        CookieCase{"name_without_equals", "__Secure-kw_session", "__Secure-kw_session"},
        CookieCase{"twice", "__Secure-kw_session=1; a=1; __Secure-kw_session=2", "a=1"},
        CookieCase{"quotes_not_special", "a=\"x;__Secure-kw_session=1\"", "a=\"x"},
        CookieCase{"unicode_blanks",
                   "\xc2\xa0"
                   "a=1\xe3\x80\x80;\tb=2\n",
                   "a=1; b=2"},
        CookieCase{"only_separators", " ; ;", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- cleanQuery -------------------------------------------------------------------------------

struct QueryCase {
    const char* name;
    std::string in;
    std::string out;
};

class CleanQuery : public ::testing::TestWithParam<QueryCase> {};

// A query in which all pairs parse comes back byte for byte, even when unsorted. One bad pair is
// enough to drop that pair and have the rest decoded, sorted by key and written again.
TEST_P(CleanQuery, reencodesOnlyWhenNeeded) {
    EXPECT_EQ(kw::agent::cleanQuery(GetParam().in), GetParam().out);
}

// In "p=a/b c+d&e=%41&;" the last piece holds a semicolon, which forces the rewrite: %41 becomes
// A, the slash becomes %2F, blank and plus both come out as "+", and e moves before p. In
// "b=x&a=2&a=1&;" the two values of a keep their order 2, 1, because only keys are sorted. A key
// without a value gains "=", as in "flag=".
INSTANTIATE_TEST_SUITE_P(
    Proxy,
    CleanQuery,
    ::testing::Values(QueryCase{"empty", "", ""},
                      QueryCase{"valid_kept_as_is", "b=2&a=1&a=0", "b=2&a=1&a=0"},
                      QueryCase{"valid_escapes_kept", "q=a%2Fb+c&x=%E2%9C%93",
                                "q=a%2Fb+c&x=%E2%9C%93"},
                      QueryCase{"semicolon_pair_dropped", "x=1;y=2&b=2&a=1", "a=1&b=2"},
                      QueryCase{"only_semicolons", "a=1;b=2", ""},
                      QueryCase{"bad_escape_pair_dropped", "b=1&a=%zz", "b=1"},
                      QueryCase{"short_escape_at_end", "a=1&b=%4", "a=1"},
                      QueryCase{"lone_percent", "k=%", ""},
                      QueryCase{"sorted_values_in_order", "b=x&a=2&a=1&;", "a=2&a=1&b=x"},
                      QueryCase{"key_without_value", "flag&z=%G1", "flag="},
                      QueryCase{"written_escaped", "p=a/b c+d&e=%41&;", "e=A&p=a%2Fb+c+d"},
                      QueryCase{"escaped_key", "%41%42=1&x=%", "AB=1"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- hop-by-hop headers -----------------------------------------------------------------------

struct HopCase {
    const char* name;
    // A list of pairs, not a map: one case needs two Connection lines, and the expected names
    // depend on the order of insertion.
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept; // names left, in order
};

class HopByHop : public ::testing::TestWithParam<HopCase> {};

// Fields are added with insert, which keeps an earlier field of the same name, so both Connection
// lines of the second case are present when removeHopByHop runs. The names left are then compared
// in order, which shows a lost field as well as one too many.
TEST_P(HopByHop, removesHopHeadersAndTheNamedOnes) {
    http::Fields h;
    for (const auto& [k, v] : GetParam().in)
        h.insert(k, v);
    kw::agent::removeHopByHop(h);
    std::vector<std::string> names;
    for (const auto& f : h)
        names.emplace_back(f.name_string());
    EXPECT_EQ(names, GetParam().kept);
}

// The first case gives no hop header a mention in Connection apart from keep-alive, so the others
// must go by the fixed list. In the second, "X-Hop, , x-other " has to be split at commas,
// trimmed, rid of its empty piece and matched without regard to case, since the field itself is
// spelled X-Other. Names from the second Connection line count too.
INSTANTIATE_TEST_SUITE_P(Proxy,
                         HopByHop,
                         ::testing::Values(HopCase{"fixed_list",
                                                   {{"Connection", "keep-alive"},
                                                    {"Proxy-Connection", "x"},
                                                    {"Keep-Alive", "timeout=5"},
                                                    {"Proxy-Authenticate", "x"},
                                                    {"Proxy-Authorization", "x"},
                                                    {"TE", "trailers"},
                                                    {"Trailer", "X-Sum"},
                                                    {"Transfer-Encoding", "chunked"},
                                                    {"Upgrade", "websocket"},
                                                    {"Accept", "*/*"}},
                                                   {"Accept"}},
                                           HopCase{"named_in_connection",
                                                   {{"Connection", "X-Hop, , x-other "},
                                                    {"Connection", "X-Third"},
                                                    {"X-Hop", "1"},
                                                    {"X-Other", "2"},
                                                    {"X-Third", "3"},
                                                    {"X-Keep", "4"}},
                                                   {"X-Keep"}},
                                           HopCase{"end_to_end_untouched",
                                                   {{"Cookie", "a=1"},
                                                    {"X-Forwarded-For", "203.0.113.7"},
                                                    {"Range", "bytes=0-1"}},
                                                   {"Cookie", "X-Forwarded-For", "Range"}}),
                         [](const auto& p) { return std::string(p.param.name); });

// An Upgrade field alone yields the empty string. It counts once Connection lists the token
// "Upgrade", here as the second entry after keep-alive.
TEST(UpgradeType, needsConnectionUpgrade) {
    http::Fields h;
    h.insert("Upgrade", "websocket");
    EXPECT_EQ(kw::agent::upgradeType(h), "");
    h.insert("Connection", "keep-alive, Upgrade");
    EXPECT_EQ(kw::agent::upgradeType(h), "websocket");
}

// ---- rewriteUpstream --------------------------------------------------------------------------

// The outbound copy as the proxy hands it to the rewrite: the incoming fields without Host and
// without the forwarding headers.
up::Request copyOf(const http::Request& in) {
    up::Request out;
    out.method = in.method;
    // Starts as "http" so that the change to "https" made by the rewrite shows in the test.
    out.url.scheme = "http";
    out.url.host = in.host;
    // Path and query are fixed values here, unrelated to the incoming request; the Rewrite test
    // uses them to see that rewriteUpstream leaves both alone.
    out.url.path = "/p";
    out.url.rawQuery = "q=1";
    out.host = in.host;
    out.headers = in.headers;
    // Erasing by name removes repeated fields as well. What the result holds of these headers must
    // therefore have been put back by rewriteUpstream from the incoming request, which is why the
    // expected lists have them after the other fields.
    for (std::string_view k :
         {"Host", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
        out.headers.erase(k);
    return out;
}

struct RewriteCase {
    const char* name;
    std::string host;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want; // every field of the result, in order
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

// Builds the incoming request and its outbound copy, rewrites the copy and checks the target and
// then the full header list. Both requests are passed because the copy has already lost the
// forwarding headers.
TEST_P(Rewrite, pointsAtThePublicNameAndFiltersHeaders) {
    const auto& c = GetParam();
    http::Request in;
    in.method = "GET";
    in.host = c.host;
    in.headers.insert("Host", c.host);
    for (const auto& [k, v] : c.in)
        in.headers.insert(k, v);
    up::Request out = copyOf(in);
    kw::agent::rewriteUpstream(in, out);

    // The expected name comes from hostOnly itself, so this test ties the rewrite to that function
    // and does not check what hostOnly returns. The URL's host gets ":443" added, while the Host
    // to send stays without a port.
    const std::string name = kw::agent::hostOnly(c.host);
    EXPECT_EQ(out.url.scheme, "https");
    EXPECT_EQ(out.url.host, name + ":443");
    EXPECT_EQ(out.host, name);
    EXPECT_EQ(out.url.path, "/p");
    EXPECT_EQ(out.url.rawQuery, "q=1");
    // An ordered list of all fields catches an added header, a lost duplicate and a changed order
    // alike; looking up single names would miss those.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : out.headers)
        got.emplace_back(std::string(f.name_string()), std::string(f.value()));
    EXPECT_EQ(got, c.want);
}

// Forwarded is dropped while the X-Forwarded fields come back, repeated lines included, and an
// empty value is kept apart from an absent field. With several Cookie lines the first filtered
// one, if not empty, stands for them all: "a=1" stays and the b=2 of the second line is lost. If
// the first line is empty, the others survive one by one, filtered, as "b=2" and "c=3".
INSTANTIATE_TEST_SUITE_P(
    Proxy,
    Rewrite,
    ::testing::Values(
        RewriteCase{"forwarding_headers_kept",
                    "App.Example.com:443",
                    {{"X-Forwarded-For", "203.0.113.7"},
                     {"X-Forwarded-For", "198.51.100.2"},
                     {"X-Forwarded-Proto", "https"},
                     {"X-Forwarded-Host", "app.example.com"},
                     {"Accept", "*/*"}},
                    {{"Accept", "*/*"},
                     {"X-Forwarded-For", "203.0.113.7"},
                     {"X-Forwarded-For", "198.51.100.2"},
                     {"X-Forwarded-Proto", "https"},
                     {"X-Forwarded-Host", "app.example.com"}}},
        RewriteCase{"forwarding_headers_absent_stay_absent",
                    "dev.example.com",
                    {{"Forwarded", "for=192.0.2.1"}, {"Accept", "*/*"}},
                    {{"Accept", "*/*"}}},
        RewriteCase{"empty_forwarding_value_is_a_value",
                    "dev.example.com",
                    {{"X-Forwarded-For", ""}},
                    {{"X-Forwarded-For", ""}}},
        RewriteCase{"viewer_dropped",
                    "dev.example.com",
                    {{"X-Kw-Viewer", "alice@example.com"}, {"X-Kw-Other", "1"}},
                    {{"X-Kw-Other", "1"}}},
        RewriteCase{"session_cookie_dropped",
                    "dev.example.com",
                    {{"Cookie", "a=1; __Secure-kw_session=xyz; b=2"}},
                    {{"Cookie", "a=1; b=2"}}},
        RewriteCase{"only_session_cookie",
                    "dev.example.com",
                    {{"Cookie", "__Secure-kw_session=xyz"}, {"Accept", "*/*"}},
                    {{"Accept", "*/*"}}},
        RewriteCase{"first_cookie_line_replaces_all",
                    "dev.example.com",
                    {{"Cookie", "a=1"}, {"Cookie", "__Secure-kw_session=xyz; b=2"}},
                    {{"Cookie", "a=1"}}},
        RewriteCase{"empty_first_cookie_line",
                    "dev.example.com",
                    {{"Cookie", ""}, {"Cookie", "__Secure-kw_session=xyz; b=2"}, {"Cookie", "c=3"}},
                    {{"Cookie", "b=2"}, {"Cookie", "c=3"}}},
        RewriteCase{"no_user_agent_added", "dev.example.com", {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the whole road -----------------------------------------------------------------------------

// A handler that hands every request to one proxy.
class ProxyHandler final : public http::Handler {
public:
    // Not owned, and read anew for each request. Tests point it at another proxy while the server
    // keeps running, so it has to be set before the first request and moved back before the proxy
    // it names is destroyed.
    kw::agent::Proxy* proxy = nullptr;
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        co_await proxy->serve(w, r);
    }
};

// Also meaningful when ok is false: if the answer breaks off after its head, status, fields and
// the body bytes received so far are filled in, and error says what ended the reading.
struct Reply {
    bool ok = false; // a complete answer was read
    unsigned status = 0;
    bhttp::fields fields;
    std::string body; // the first `keep` bytes
    // Runs over the whole body, including what `keep` cut from `body`, so large answers can be
    // checked without being stored.
    kwtest::Fnv hash;
    bhttp::fields trailers;
    std::string error;
};

// The edge's side: HTTP/1.1 requests over a plain loopback connection to the agent's server.
class EdgeClient {
public:
    // Beast sizes its reads by the room the buffer already has, so the reserve lets a large answer
    // be read in big steps.
    explicit EdgeClient(const net::any_io_executor& ex) : sock(ex) { buf.reserve(64 * 1024); }

    net::awaitable<bool> connect(int port) {
        auto [ec] = co_await sock.async_connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            use_tuple);
        co_return !ec;
    }
    // The view is not copied, so its bytes must live until the write has ended. A temporary string
    // built inside the awaited expression does, because it lasts to the end of that full
    // expression. True means that the whole text was written, not just a part.
    net::awaitable<bool> send(std::string_view s) {
        auto [ec, n] = co_await net::async_write(sock, net::buffer(s.data(), s.size()), use_tuple);
        (void)n;
        co_return !ec;
    }
    // Reads the answer head into a fresh parser.
    net::awaitable<bool> readHead(bool head = false) {
        // A Beast parser handles one message, so each answer needs a new one. buf is left as it
        // is, since it may already hold bytes that arrived behind the previous read.
        parser.emplace();
        // Beast limits the size of a response body by default, and the big download would run into
        // that limit.
        parser->body_limit(boost::none);
        // The answer to a HEAD request may state a Content-Length with no body behind it. Without
        // skip the parser would wait for bytes that do not come.
        if (head)
            parser->skip(true);
        auto [ec, n] = co_await bhttp::async_read_header(sock, buf, *parser, use_tuple);
        (void)n;
        co_return !ec;
    }
    // Reads some body bytes; eof at the end of the body.
    net::awaitable<std::pair<error_code, std::size_t>> readBody(net::mutable_buffer out) {
        // True right after the head when there is no body to read, as for HEAD or 304, and again
        // on calls made after the end. Reading the socket then would wait for data that belongs to
        // no answer.
        if (parser->is_done())
            co_return std::pair{error_code(net::error::eof), std::size_t{0}};
        auto& b = parser->get().body();
        // One read may bring only chunk framing and no body bytes, so the read is repeated until
        // there is something to report. The bound ends the test with message_size instead of
        // letting it spin.
        for (int i = 0; i < 1000000; ++i) {
            // The parser moves data and size forward as it fills the buffer, so both are set again
            // before each read.
            b.data = out.data();
            b.size = out.size();
            auto [ec, n] = co_await bhttp::async_read_some(sock, buf, *parser, use_tuple);
            (void)n;
            // size now holds the room left over: with a 256-byte buffer and 245 left, 11 bytes
            // arrived.
            const std::size_t got = out.size() - b.size;
            // Says merely that the caller's buffer is full while the body goes on, which is the
            // normal case for a large body.
            if (ec == bhttp::error::need_buffer)
                ec = {};
            // Bytes come before errors: what arrived is handed out first, and the next call meets
            // the error again. A cut answer thus still shows the part that got through.
            if (got > 0)
                co_return std::pair{error_code{}, got};
            if (ec)
                co_return std::pair{ec, std::size_t{0}};
            // Reached when the last read brought just the end of the message, such as the final
            // chunk, and no body bytes.
            if (parser->is_done())
                co_return std::pair{error_code(net::error::eof), std::size_t{0}};
        }
        // Stands for "the read bound was used up", so that reply() reports an error and does not
        // take the answer for complete.
        co_return std::pair{error_code(net::error::message_size), std::size_t{0}};
    }
    // One whole answer.
    net::awaitable<Reply> reply(std::size_t keep = 1 << 20, bool head = false) {
        Reply r;
        if (!co_await readHead(head)) {
            r.error = "no answer head";
            co_return r;
        }
        r.status = parser->get().result_int();
        // Taken out before the body is read, since the parser puts trailer fields into the same
        // container. The moved-from container is empty, so what it holds after the body is the
        // trailers alone.
        r.fields = std::move(static_cast<bhttp::fields&>(parser->get()));
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await readBody(net::buffer(chunk));
            r.hash.add(chunk.data(), n);
            // The test guards the unsigned subtraction. With keep at 10, 8 bytes stored and 5 new
            // ones, 2 are appended; with keep at 0 nothing is stored and just the hash grows.
            if (r.body.size() < keep)
                r.body.append(chunk.data(), std::min(n, keep - r.body.size()));
            // eof from readBody marks the proper end of the message. A connection that closes too
            // early gives partial_message instead and leaves through the branch below with ok
            // still false.
            if (ec == net::error::eof)
                break;
            if (ec) {
                r.error = ec.message();
                co_return r;
            }
        }
        r.trailers = std::move(static_cast<bhttp::fields&>(parser->get()));
        r.ok = true;
        co_return r;
    }

    tcp::socket sock;
    // Lives across calls because a read can go past what the parser uses. After a 101 answer, the
    // bytes left here are the first ones of the new protocol.
    boost::beast::flat_buffer buf;
    // Empty until readHead has run; readBody and the tests that look at the head rely on that
    // order.
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
};

// "<absent>" keeps a missing header apart from one with an empty value, and a failed comparison
// then prints which of the two it was.
std::string field(const bhttp::fields& f, std::string_view name) {
    auto it = f.find(name);
    return it == f.end() ? std::string("<absent>") : std::string(it->value());
}

// On Linux ru_maxrss is the peak of the whole process in KiB and does not fall. The difference
// between two calls is the rise of the peak; use below an earlier peak shows as 0.
long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer adds shadow memory and holds freed blocks back, so resident memory says little
// about the proxy in such a build. The memory limit is checked only where this is false.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Shared by the tests of one suite and made anew for the next suite that derives from ProxyRoad.
// It is null outside of a suite's run.
kwtest::Lab* lab = nullptr;

// The agent's server and the edge clients share ioc, which each test drives through runFor for as
// long as its task needs. Between two runs the server stands still, so what a test awaits from it
// must be awaited inside the task.
class ProxyRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab = new kwtest::Lab();
        // The lab's CA as the system roots; set before any TLS context exists.
        ::setenv("SSL_CERT_FILE", lab->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete lab;
        lab = nullptr;
    }

    ProxyRoad() {
        // Maps public names to the addresses to dial. The h1 entry leads to the HTTP/1.1 lab, bad
        // to the one whose certificate does not fit, and the wildcard covers names without an
        // entry of their own, such as dev.example.com.
        kw::config::Table allowed = {
            {"app.example.com", lab->address(lab->h2)}, {"h1.example.com", lab->address(lab->h1)},
            {"up.example.com", lab->address(lab->h2)},  {"bad.example.com", lab->address(lab->bad)},
            {"*.example.com", lab->address(lab->h2)},
        };
        agent = Agent::NewAgent(allowed, log);
        defaultProxy = std::make_unique<kw::agent::Proxy>(*agent, kw::agent::Proxy::defaultConfig(),
                                                          kw::logTo(log));
        // Must be set before the server starts, since ServeHTTP uses the pointer without a check.
        handler.proxy = defaultProxy.get();
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The acceptor
        // listens from here on, so a client that connects before serve has run waits in the
        // backlog.
        tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        // Has to be read before the acceptor is moved into the listener on the next line.
        edgePort = acc.local_endpoint().port();
        listener = kw::makeTcpListener(std::move(acc));
        // Only queued here; it begins to accept when a test runs ioc. The server works on the
        // listener and handler members themselves, so a later change of handler.proxy takes effect
        // without a restart.
        net::co_spawn(ioc, http::serve(*listener, handler, http::ServerConfig{}), net::detached);
    }
    // Runs before the members are destroyed, so the listener is closed while the handler and the
    // proxy still exist.
    ~ProxyRoad() override { listener->close(); }

    // Parses a snapshot under the lock, so the caller can search the result while more lines are
    // being logged.
    std::vector<std::string> logged() {
        std::lock_guard lock(mu);
        return kwtest::logMessages(lines);
    }
    // Waits (on the loop) until the log holds `text`.
    net::awaitable<bool> waitLog(const std::string& text) {
        std::function<bool()> logs = [this, &text] {
            const auto l = logged();
            // Looks for a whole message equal to text, not for a part of one, so the tests pin the
            // exact wording of the log.
            return std::find(l.begin(), l.end(), text) != l.end();
        };
        const bool seen = co_await kwtest::waitUntil(std::move(logs), 10s);
        co_return seen;
    }

    // One request on a fresh connection; the answer read whole.
    net::awaitable<Reply> ask(std::string request, std::size_t keep = 1 << 20) {
        // The client lives in this coroutine, so its socket closes when the answer is returned and
        // no connection is carried over to the next request.
        EdgeClient c(co_await net::this_coro::executor);
        if (!co_await c.connect(edgePort) || !co_await c.send(request)) {
            Reply r;
            r.error = "cannot reach the agent";
            co_return r;
        }
        // The method is read off the request text, because the parser must be told that a HEAD
        // answer has no body.
        co_return co_await c.reply(keep, request.starts_with("HEAD "));
    }

    // mu, lines and log stand before ioc, so they are destroyed after it. A coroutine that is
    // dropped together with ioc can still find the log in place.
    std::mutex mu;
    std::string lines;
    kw::Logger log{[this](std::string_view line) {
        std::lock_guard lock(mu);
        lines.append(line);
    }};
    net::io_context ioc;
    kwtest::Backend backend{ioc, *lab};
    // Declared before defaultProxy, which is built on *agent, and so destroyed after it.
    std::unique_ptr<Agent> agent;
    std::unique_ptr<kw::agent::Proxy> defaultProxy;
    ProxyHandler handler;
    std::unique_ptr<kw::Listener> listener;
    int edgePort = 0;
};

struct NameCase {
    const char* name;
    std::string host; // as the edge sends it
    // What the lab reports as the protocol of the request it received, that is, of the hop between
    // agent and lab. The edge speaks HTTP/1.1 in both cases.
    std::string proto;
};

// Adds a parameter to a fixture that is not parameterized itself, so each TEST_P on it runs once
// against the HTTP/2 lab and once against the HTTP/1.1 lab.
class ProxyNames : public ProxyRoad, public ::testing::WithParamInterface<NameCase> {};

INSTANTIATE_TEST_SUITE_P(Proxy,
                         ProxyNames,
                         ::testing::Values(NameCase{"http2", "App.Example.com:443", "HTTP/2.0"},
                                           NameCase{"http1", "h1.example.com", "HTTP/1.1"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Sends one request that holds something for each rule of the rewrite, and reads from the lab's
// echo what really arrived. The pair c=%zz;x is dropped from the query, which forces the rewrite
// and turns b=2&a=1 into a=1&b=2.
TEST_P(ProxyNames, reachesTheLabAsThePublicNameWithFilteredHeaders) {
    const std::string name = kw::agent::hostOnly(GetParam().host);
    Reply r;
    auto task = [&]() -> net::awaitable<void> {
        r = co_await ask("GET /echo?b=2&a=1&c=%zz;x HTTP/1.1\r\n"
                         "Host: " +
                         GetParam().host +
                         "\r\n"
                         "User-Agent: viewer/1.0\r\n"
                         "X-Forwarded-For: 203.0.113.7\r\n"
                         "X-Forwarded-Proto: https\r\n"
                         "X-Forwarded-Host: " +
                         name +
                         "\r\n"
                         "Forwarded: for=192.0.2.1\r\n"
                         "X-Kw-Viewer: alice@example.com\r\n"
                         "Cookie: a=1; __Secure-kw_session=xyz; b=2\r\n"
                         "Connection: X-Hop\r\n"
                         "X-Hop: dropped\r\n"
                         "X-Keep: kept\r\n"
                         "TE: trailers\r\n"
                         "\r\n");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200u);
    auto f = kwtest::Lab::echoFields(r.body);
    EXPECT_EQ(f["host"], name);
    EXPECT_EQ(f["sni"], name);
    EXPECT_EQ(f["proto"], GetParam().proto);
    EXPECT_EQ(f["uri"], "/echo?a=1&b=2");
    EXPECT_EQ(f["xff"], "203.0.113.7");
    EXPECT_EQ(f["xfp"], "https");
    EXPECT_EQ(f["xfh"], name);
    EXPECT_EQ(f["forwarded"], "");
    EXPECT_EQ(f["viewer"], "");
    EXPECT_EQ(f["cookie"], "a=1; b=2");
    EXPECT_EQ(f["ua"], "viewer/1.0");
    // The viewer named no encoding, so the proxy asked for gzip on its own behalf. It then decodes
    // the answer, which is why the viewer sees no Content-Encoding below.
    EXPECT_EQ(f["ae"], "gzip");
    EXPECT_EQ(f["hop"], "");
    EXPECT_EQ(f["keep"], "kept");
    // TE is a hop-by-hop header and is removed as such, yet "trailers" still reaches the lab, so
    // that the lab may send trailers.
    EXPECT_EQ(f["te"], "trailers");
    EXPECT_EQ(field(r.fields, "Content-Encoding"), "<absent>");
}

// The viewer names an encoding itself, which keeps the proxy from asking for gzip. Cookie held
// nothing but the session and must vanish as a whole field, and no User-Agent may turn up.
TEST_F(ProxyRoad, addsNothingOfItsOwn) {
    // The backend lists every field it got (nginx in front of it adds only Host and
    // Connection of its own).
    Reply r;
    auto task = [&]() -> net::awaitable<void> {
        r = co_await ask("GET /backend/headers HTTP/1.1\r\n"
                         "Host: app.example.com\r\n"
                         "Accept-Encoding: identity\r\n"
                         "X-Kw-Viewer: alice@example.com\r\n"
                         "Forwarded: for=192.0.2.1\r\n"
                         "Cookie: __Secure-kw_session=xyz\r\n"
                         "\r\n");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    ASSERT_TRUE(r.ok) << r.error;
    // Field by field, in lower case (nginx writes them in its own order and spelling).
    std::vector<std::string> got;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);)
        got.push_back(kw::toLower(line));
    std::sort(got.begin(), got.end());
    // Kept in sorted order, because the received lines are sorted before the comparison. The host
    // is the one nginx uses towards the backend, not the public name.
    const std::vector<std::string> want = {"accept-encoding: identity", "connection: close",
                                           "host: 127.0.0.1:" + std::to_string(lab->backendPort)};
    EXPECT_EQ(got, want);
}

// The viewer gets a complete answer with a fixed text, and the reason of the failure goes to the
// log alone. r.ok is therefore true although the exchange with the lab failed.
TEST_F(ProxyRoad, labWithCertificateForAnotherNameGets502) {
    Reply r;
    // Hides the fixture's function of the same name inside this test, hence this->logged() further
    // down.
    bool logged = false;
    auto task = [&]() -> net::awaitable<void> {
        r = co_await ask("GET / HTTP/1.1\r\nHost: bad.example.com\r\n\r\n");
        logged = co_await waitLog(
            "upstream bad.example.com: tls: certificate verify failed: hostname mismatch");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "Keldarwick agent: the lab did not answer.\n");
    EXPECT_EQ(field(r.fields, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(r.fields, "X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(logged) << ::testing::PrintToString(this->logged());
}

TEST_F(ProxyRoad, nameTurnedOffGets502FromTheDialHook) {
    Reply on, off;
    bool logged = false;
    auto task = [&]() -> net::awaitable<void> {
        // dev.example.com is reachable through the wildcard entry only once it is on the active
        // list, so it is turned on first to show that the same request works.
        agent->replaceActive({"dev.example.com"});
        on = co_await ask("GET /echo HTTP/1.1\r\nHost: dev.example.com\r\n\r\n");
        // Turned off while requests may still come through, with no idle connection left.
        agent->replaceActive({});
        // The allow-list is checked when a connection is dialled. Without this call the second
        // request could travel on the connection left from the first, and no check would take
        // place.
        defaultProxy->transport().closeIdle();
        off = co_await ask("GET /echo HTTP/1.1\r\nHost: dev.example.com\r\n\r\n");
        logged = co_await waitLog(
            "upstream dev.example.com: address dev.example.com:443: host not in allow-list");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(on.status, 200u);
    EXPECT_EQ(kwtest::Lab::echoFields(on.body)["sni"], "dev.example.com");
    EXPECT_EQ(off.status, 502u);
    EXPECT_EQ(off.body, "Keldarwick agent: the lab did not answer.\n");
    EXPECT_TRUE(logged) << ::testing::PrintToString(this->logged());
}

TEST_P(ProxyNames, answersUncompressedWithTrailersWhenTheViewerAskedNoEncoding) {
    Reply plain, gz;
    auto task = [&]() -> net::awaitable<void> {
        plain = co_await ask("GET /files/small.txt HTTP/1.1\r\nHost: " + GetParam().host +
                             "\r\nTE: trailers\r\n\r\n");
        // Here the encoding was the viewer's own wish, so the answer passes through still
        // compressed and keeps its Content-Encoding.
        gz = co_await ask("GET /files/small.txt HTTP/1.1\r\nHost: " + GetParam().host +
                          "\r\nAccept-Encoding: gzip\r\n\r\n");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.body, lab->smallText);
    EXPECT_EQ(field(plain.fields, "Content-Encoding"), "<absent>");
    // The length the lab could give would be that of the compressed bytes, and the decoded length
    // is not known when the head is sent.
    EXPECT_EQ(field(plain.fields, "Content-Length"), "<absent>");
    EXPECT_EQ(field(plain.trailers, "X-Check"), "ok");
    ASSERT_TRUE(gz.ok) << gz.error;
    EXPECT_EQ(field(gz.fields, "Content-Encoding"), "gzip");
    EXPECT_NE(gz.body, lab->smallText);
}

TEST_P(ProxyNames, answersWithoutBodyPassThrough) {
    Reply head, fresh, notModified;
    auto task = [&]() -> net::awaitable<void> {
        head =
            co_await ask("HEAD /files/small.txt HTTP/1.1\r\nHost: " + GetParam().host + "\r\n\r\n");
        fresh = co_await ask("GET /files/small.txt HTTP/1.1\r\nHost: " + GetParam().host +
                             "\r\nAccept-Encoding: identity\r\n\r\n");
        // Sends back the ETag of the answer just read, so the lab can reply 304. Both requests ask
        // for identity, which keeps the proxy's own gzip out and makes them speak of the same form
        // of the file. If the ETag were missing, "<absent>" would be sent and the expected 304
        // would not come.
        notModified = co_await ask("GET /files/small.txt HTTP/1.1\r\nHost: " + GetParam().host +
                                   "\r\nAccept-Encoding: identity\r\nIf-None-Match: " +
                                   field(fresh.fields, "ETag") + "\r\n\r\n");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.status, 200u);
    // A HEAD answer states the length of the full file although no body follows.
    EXPECT_EQ(field(head.fields, "Content-Length"), std::to_string(lab->smallText.size()));
    EXPECT_EQ(head.body, "");
    ASSERT_TRUE(notModified.ok) << notModified.error;
    EXPECT_EQ(notModified.status, 304u);
    EXPECT_EQ(notModified.body, "");
}

// The copy's buffer is sized from the answer's length, or starts small and grows without one:
// answers on both sides of each size it may take arrive whole, with a length and without (.txt,
// which the lab compresses and the agent decodes for a viewer that asked no encoding).
TEST_P(ProxyNames, answersOfEverySizeArriveWhole) {
    // Values just below, on and just above 512, 4096 and 131072 (128 KiB), where an error by one
    // in the copy would show; 300000 needs more than two buffers of the largest of these sizes.
    const std::vector<std::uint64_t> sizes = {1,    511,  512,    513,    1024,   4095,
                                              4096, 4097, 131071, 131072, 131073, 300000};
    for (std::uint64_t size : sizes)
        for (const char* ext : {".bin", ".txt"})
            lab->makePatternFile("size" + std::to_string(size) + ext, size);
    std::vector<std::pair<std::string, Reply>> got;
    auto task = [&]() -> net::awaitable<void> {
        for (std::uint64_t size : sizes)
            for (const char* ext : {".bin", ".txt"}) {
                const std::string name = "size" + std::to_string(size) + ext;
                got.emplace_back(name, co_await ask("GET /files/" + name + " HTTP/1.1\r\nHost: " +
                                                        GetParam().host + "\r\n\r\n",
                                                    0));
            }
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 60s));
    ASSERT_EQ(got.size(), sizes.size() * 2);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& [name, r] = got[i];
        // Two answers were stored for each size, .bin first, so i / 2 finds the size: entries 4
        // and 5 both belong to sizes[2], which is 512.
        const auto want = kwtest::patternHash(sizes[i / 2]);
        ASSERT_TRUE(r.ok) << name << ": " << r.error;
        EXPECT_EQ(r.status, 200u) << name;
        EXPECT_EQ(r.hash.bytes, want.bytes) << name;
        EXPECT_EQ(r.hash.h, want.h) << name;
        // A decoded answer has no length; the HTTP/2 lab gives its files one (the HTTP/1.1 lab
        // sends them chunked, for its trailer).
        const bool length = field(r.fields, "Content-Length") != "<absent>";
        EXPECT_EQ(length, name.ends_with(".bin") && GetParam().proto == "HTTP/2.0") << name;
    }
}

TEST_P(ProxyNames, streamsLargeDownloadsAndUploadsWithBoundedMemory) {
    // Made before the first memory reading, so that what it takes to create the file is not
    // charged to the proxy.
    lab->makeBigFile();
    constexpr std::uint64_t upSize = 40ull << 20;
    Reply down, upAnswer;
    const long before = maxRssKiB();
    auto task = [&]() -> net::awaitable<void> {
        // Read with keep at 0: the client must not store the body, because it lives in the same
        // process whose memory is measured.
        down =
            co_await ask("GET /files/big.bin HTTP/1.1\r\nHost: " + GetParam().host + "\r\n\r\n", 0);

        EdgeClient c(co_await net::this_coro::executor);
        CO_ASSERT(co_await c.connect(edgePort));
        const std::string path = std::string("/upload/proxy-") + GetParam().name + ".bin";
        CO_ASSERT(co_await c.send("PUT " + path + " HTTP/1.1\r\nHost: " + GetParam().host +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // Carries its position from one fill to the next, so the chunks together form one pattern
        // that can be compared with patternHash(upSize).
        kwtest::PatternBytes gen;
        std::vector<char> chunk(256 * 1024);
        // Runs 160 times: 40 MiB in chunks of 256 KiB. The same buffer is filled again each time,
        // so the test itself holds just one chunk.
        for (std::uint64_t left = upSize; left > 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            gen.fill(chunk.data(), n);
            char line[32];
            // The size line of a chunk is hexadecimal: 262144 bytes give "40000". The data and a
            // closing CRLF follow, and after the loop a chunk of size 0 ends the body.
            const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
            CO_ASSERT(co_await c.send(std::string_view(line, static_cast<std::size_t>(len))));
            CO_ASSERT(co_await c.send(std::string_view(chunk.data(), n)));
            CO_ASSERT(co_await c.send("\r\n"));
            left -= n;
        }
        CO_ASSERT(co_await c.send("0\r\n\r\n"));
        upAnswer = co_await c.reply();
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 120s));
    const long grown = maxRssKiB() - before;
    ASSERT_TRUE(down.ok) << down.error;
    const auto want = kwtest::patternHash(kwtest::Lab::bigSize);
    EXPECT_EQ(down.hash.bytes, want.bytes);
    EXPECT_EQ(down.hash.h, want.h);
    ASSERT_TRUE(upAnswer.ok) << upAnswer.error;
    EXPECT_EQ(upAnswer.status, 201u);
    // Taken from the file the lab stored, so it covers the whole way of the upload and not merely
    // what the client sent.
    const kwtest::Fnv h =
        kwtest::fileHash(lab->uploadPath(std::string("proxy-") + GetParam().name + ".bin"));
    const auto wantUp = kwtest::patternHash(upSize);
    EXPECT_EQ(h.bytes, wantUp.bytes);
    EXPECT_EQ(h.h, wantUp.h);
    // The limit is 32 MiB written in KiB, less than either transfer alone, so holding one of them
    // whole would go beyond it.
    if (!sanitized) {
        // 48 MiB down and 40 MiB up went through; neither was held whole.
        EXPECT_LT(grown, 32 * 1024) << "peak resident memory grew too much";
    }
}

// Passes everything to the server's writer and records what the proxy hands over: the size of
// each body piece, and a flush as 0.
class PieceRecorder final : public http::ResponseWriter {
public:
    // Keeps references, so the inner writer and the list must outlive the recorder.
    PieceRecorder(http::ResponseWriter& inner, std::vector<std::size_t>& events)
        : in_(inner), events_(events) {}
    http::Fields& header() override { return in_.header(); }
    void writeHeader(unsigned status) override { in_.writeHeader(status); }
    net::awaitable<error_code> write(net::const_buffer data) override {
        // Recorded at the call, before the data goes out, so the list shows the order in which the
        // proxy handed things over, whatever the speed of the socket.
        events_.push_back(data.size());
        events_.push_back(0); // a write goes out at once
        return in_.write(data);
    }
    net::awaitable<error_code> writeSoon(net::const_buffer data) override {
        events_.push_back(data.size());
        return in_.writeSoon(data);
    }
    net::awaitable<error_code> flush() override {
        events_.push_back(0);
        return in_.flush();
    }
    http::Fields& trailer() override { return in_.trailer(); }
    kw::Result<http::Hijacked> hijack() override { return in_.hijack(); }

private:
    http::ResponseWriter& in_;
    std::vector<std::size_t>& events_;
};

class RecordingProxyHandler final : public http::Handler {
public:
    kw::agent::Proxy* proxy = nullptr;
    // Collects across all requests this handler serves, so the test sends a single one and reads
    // the list after the run.
    std::vector<std::size_t> events;
    net::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        // Lives in this coroutine's frame until serve has ended, as does the writer it wraps.
        PieceRecorder rec(w, events);
        co_await proxy->serve(rec, r);
    }
};

// What the lab sent together goes on together: a long answer leaves in long pieces, not in
// pieces that each stop a few bytes short of a read's worth followed by those few bytes on their
// own (flushed before the copy waits for the lab), each in a frame and a TLS record of its own on
// the way to the edge.
TEST_P(ProxyNames, aLongAnswerLeavesInLongPieces) {
    constexpr std::uint64_t size = 4u << 20;
    lab->makePatternFile("pieces.bin", size);
    // Gets a server of its own next to the fixture's and shares defaultProxy with it. It is a
    // local object that the server refers to, so the server must not serve again once this test
    // has returned.
    RecordingProxyHandler recording;
    recording.proxy = defaultProxy.get();
    tcp::acceptor acc(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const int port = acc.local_endpoint().port();
    auto listening = kw::makeTcpListener(std::move(acc));
    net::co_spawn(ioc, http::serve(*listening, recording, http::ServerConfig{}), net::detached);
    Reply r;
    auto task = [&]() -> net::awaitable<void> {
        EdgeClient c(co_await net::this_coro::executor);
        CO_ASSERT(co_await c.connect(port));
        CO_ASSERT(co_await c.send("GET /files/pieces.bin HTTP/1.1\r\nHost: " + GetParam().host +
                                  "\r\n\r\n"));
        r = co_await c.reply(0);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 60s));
    listening->close();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.hash.bytes, size);
    // What the writer sent each time: writeSoon keeps back up to holdLimit bytes, which go with
    // the next piece or the next flush.
    std::vector<std::size_t> sent;
    std::size_t held = 0;
    // Replays the writer's rule. A piece of 100 bytes that fits is held; a following 0 sends it,
    // giving one entry of 100, while a 0 with nothing held gives none. A piece that would push the
    // held bytes past holdLimit goes out together with them as one entry.
    for (std::size_t e : recording.events) {
        if (e > 0 && held + e <= http::ServerResponse::holdLimit) {
            held += e;
            continue;
        }
        if (held + e > 0)
            sent.push_back(held + e);
        held = 0;
    }
    // The first and the last piece are left out of the count below, so at least three are needed
    // for it to say something.
    ASSERT_GE(sent.size(), 3u);
    std::size_t shortOnes = 0;
    // The first piece may be short because of how the answer starts, and the last is whatever
    // remains. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < sent.size(); ++i)
        shortOnes += sent[i] < 4096 ? 1 : 0;
    // The lab's own records may end anywhere now and then; a short piece behind every long one
    // is what to catch.
    EXPECT_LT(shortOnes * 10, sent.size())
        << shortOnes << " short pieces of " << sent.size() << " went out on their own";
}

TEST_F(ProxyRoad, serverSentEventsArriveAtOnce) {
    std::string first, all;
    bool sawTwoEarly = false;
    auto task = [&]() -> net::awaitable<void> {
        EdgeClient c(co_await net::this_coro::executor);
        CO_ASSERT(co_await c.connect(edgePort));
        // Asking for identity keeps gzip out of the way, so the events travel as the lab wrote
        // them.
        CO_ASSERT(co_await c.send("GET /backend/sse HTTP/1.1\r\nHost: app.example.com\r\n"
                                  "Accept-Encoding: identity\r\n\r\n"));
        CO_ASSERT(co_await c.readHead());
        CO_ASSERT(field(c.parser->get(), "Content-Type") == "text/event-stream");
        char buf[256];
        // The first event comes while the lab still holds the second one back.
        for (int i = 0; i < 100 && first.find("data: one\n\n") == std::string::npos; ++i) {
            auto [ec, n] = co_await c.readBody(net::buffer(buf));
            first.append(buf, n);
            CO_ASSERT(!ec);
        }
        // The second event is released only on the next line, so seeing "two" by now would mean
        // that it had not been held back.
        sawTwoEarly = first.find("two") != std::string::npos;
        backend.release();
        all = first;
        // Reads on until an error, which includes the eof at the proper end of the body; the exact
        // comparison below shows whether something was lost.
        for (int i = 0; i < 100; ++i) {
            auto [ec, n] = co_await c.readBody(net::buffer(buf));
            all.append(buf, n);
            if (ec)
                break;
        }
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(first, "data: one\n\n");
    EXPECT_FALSE(sawTwoEarly);
    EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
}

TEST_F(ProxyRoad, upgradeTurnsIntoAByteCopyBothWays) {
    std::string head101, echoed;
    auto task = [&]() -> net::awaitable<void> {
        EdgeClient c(co_await net::this_coro::executor);
        CO_ASSERT(co_await c.connect(edgePort));
        // The first bytes of the new protocol travel with the handshake.
        CO_ASSERT(co_await c.send("GET /backend/ws HTTP/1.1\r\nHost: up.example.com\r\n"
                                  "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly;"));
        CO_ASSERT(co_await c.readHead());
        head101 = std::to_string(c.parser->get().result_int()) + " " +
                  field(c.parser->get(), "Upgrade") + " " +
                  kw::toLower(field(c.parser->get(), "Connection"));
        // What the parser read past the head is the start of the echo.
        echoed.assign(static_cast<const char*>(c.buf.data().data()), c.buf.size());
        // These bytes are now in echoed. The reads that follow go straight to the socket, past buf
        // and the parser, because the stream is no longer HTTP.
        c.buf.clear();
        CO_ASSERT(co_await c.send("ping-1;"));
        CO_ASSERT(co_await c.send("ping-2"));
        char buf[256];
        // A byte stream keeps no message borders, so the echo may come in parts and is collected
        // until the expected length is reached.
        for (int i = 0; i < 100 && echoed.size() < std::string("early;ping-1;ping-2").size(); ++i) {
            auto [ec, n] = co_await c.sock.async_read_some(net::buffer(buf), use_tuple);
            echoed.append(buf, n);
            CO_ASSERT(!ec);
        }
        // Ending one side ends the copy: the agent closes the other side too.
        c.sock.shutdown(tcp::socket::shutdown_send);
        // A read that ends in eof with no bytes shows two things: the agent closed its side, and
        // nothing more than the echo was sent.
        auto [ec, n] = co_await c.sock.async_read_some(net::buffer(buf), use_tuple);
        CO_ASSERT(ec == net::error::eof && n == 0);
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(head101, "101 websocket upgrade");
    EXPECT_EQ(echoed, "early;ping-1;ping-2");
}

// Uses the same path and host as the upgrade that works, so the protocol name alone makes the
// difference. The log line carries the name's bytes unchanged, in quotes.
TEST_F(ProxyRoad, upgradeToANonPrintableProtocolGets502) {
    Reply r;
    bool logged = false;
    auto task = [&]() -> net::awaitable<void> {
        r = co_await ask("GET /backend/ws HTTP/1.1\r\nHost: up.example.com\r\n"
                         "Connection: Upgrade\r\nUpgrade: web\xc3\xb6socket\r\n\r\n");
        logged = co_await waitLog("upstream up.example.com: client tried to switch to invalid "
                                  "protocol \"web\xc3\xb6socket\"");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(logged) << ::testing::PrintToString(this->logged());
}

TEST_F(ProxyRoad, edgeGivingUpCancelsTheExchange) {
    bool logged = false;
    auto task = [&]() -> net::awaitable<void> {
        EdgeClient c(co_await net::this_coro::executor);
        CO_ASSERT(co_await c.connect(edgePort));
        CO_ASSERT(co_await c.send("GET /backend/hang HTTP/1.1\r\nHost: app.example.com\r\n\r\n"));
        // Gives the request time to get to the lab, which does not answer on this path, so that
        // the close hits an exchange already under way.
        co_await kwtest::sleepFor(200ms);
        c.sock.close();
        // The client is gone and no answer can be read, so the log is the one place where the
        // cancelled exchange shows.
        logged = co_await waitLog("upstream app.example.com: request cancelled");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    EXPECT_TRUE(logged) << ::testing::PrintToString(this->logged());
}

TEST_F(ProxyRoad, labThatSendsNoHeadInTimeGets502) {
    auto cfg = kw::agent::Proxy::defaultConfig();
    cfg.responseHeaderTimeout = 300ms;
    // A proxy of its own with a 300 ms limit, on the same agent and log. It lives on this test's
    // stack, so the handler may point to it only until the test returns.
    kw::agent::Proxy quick(*agent, cfg, kw::logTo(log));
    handler.proxy = &quick;
    Reply r;
    bool logged = false;
    auto task = [&]() -> net::awaitable<void> {
        r = co_await ask("GET /backend/hang HTTP/1.1\r\nHost: app.example.com\r\n\r\n");
        logged = co_await waitLog("upstream app.example.com: timeout awaiting response headers");
    };
    const bool ran = kwtest::runFor(ioc, task, 20s);
    // Done before the assertion, which leaves the function on failure and would leave the handler
    // pointing at a destroyed proxy.
    handler.proxy = defaultProxy.get();
    ASSERT_TRUE(ran);
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(logged) << ::testing::PrintToString(this->logged());
}

TEST_P(ProxyNames, answerThatBreaksOffIsNotCompleted) {
    Reply r;
    auto task = [&]() -> net::awaitable<void> {
        r = co_await ask("GET /backend/cut HTTP/1.1\r\nHost: " + GetParam().host +
                         "\r\nAccept-Encoding: identity\r\n\r\n");
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    // The head had been passed on before the lab broke off, so the status can no longer become a
    // 502. Leaving the answer without its end is what tells the edge.
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.ok); // the edge never sees the end of the answer
    EXPECT_EQ(r.body, "partial answer");
    // Not a failed exchange: nothing goes to the agent's log.
    for (const auto& m : logged())
        EXPECT_EQ(m.find("upstream "), std::string::npos) << m;
}

// ---- a scripted lab -----------------------------------------------------------------------------

// The proxy in front of a scripted lab at up.example.com (the nginx lab stays at
// app.example.com), installed for one test.
class ScriptedRoad : public ProxyRoad {
protected:
    // Builds a second agent and proxy, because the scripted lab's address is known only inside the
    // test, and then turns the running server over to them. The table has no wildcard, so just
    // these two names are allowed.
    void useLab(const kwtest::ScriptedLab& scripted) {
        kw::config::Table allowed = {{"up.example.com", scripted.address()},
                                     {"app.example.com", lab->address(lab->h2)}};
        scriptedAgent = Agent::NewAgent(allowed, log);
        scriptedProxy = std::make_unique<kw::agent::Proxy>(
            *scriptedAgent, kw::agent::Proxy::defaultConfig(), kw::logTo(log));
        handler.proxy = scriptedProxy.get();
    }
    // This body runs before scriptedProxy is destroyed, so the handler does not point to a dead
    // proxy while the base fixture is taken down.
    ~ScriptedRoad() override { handler.proxy = defaultProxy.get(); }

    // Declared before the proxy that is built on it, so it is destroyed after it.
    std::unique_ptr<Agent> scriptedAgent;
    std::unique_ptr<kw::agent::Proxy> scriptedProxy;
};

struct SwitchRow {
    const char* name;
    std::string head;   // the edge's request head
    std::string first;  // body sent with the head
    std::string second; // body sent once the lab has answered
    std::string logged; // the error of the "upstream" log line
};

// A lab that switches protocols right after the request head (to the protocol the request names
// in X-Offer, else websocket; a bare 101 to a request that asked for no upgrade). Each such
// answer is the lab's error: 502, the lab's connection closed, and the agent serves on. A body
// that is still arriving when the 101 comes never reaches a connection that changed hands.
TEST_F(ScriptedRoad, switchWithoutAWholeUpgradeRequestGets502AndTheProxyServesOn) {
    // The script blocks while it reads, on a thread other than the test's, so the counters shared
    // with the test are atomic. They are declared before the scripted lab that uses them and so
    // outlive it.
    std::atomic<int> answered{0};
    std::atomic<int> ended{0};
    kwtest::ScriptedLab scripted(*lab, [&](kwtest::LabConn& conn, int) {
        const std::string head = conn.readHead();
        // An empty head means that the connection ended without a request; it is not counted as
        // answered.
        if (head.empty())
            return;
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
        // The leading line break ties the match to a header's start, so the value in "Connection:
        // Upgrade" does not count. The search is exact about case and relies on how the agent
        // spells the name.
        if (head.find("\r\nUpgrade: ") != std::string::npos) {
            const auto offer = head.find("\r\nX-Offer: ");
            // 11 is the length of the searched text, its line break included. For "X-Offer: h2c"
            // the value starts there and runs up to the next line break, which gives a length of
            // 3.
            const std::string proto =
                offer == std::string::npos
                    ? "websocket"
                    : head.substr(offer + 11, head.find("\r\n", offer + 11) - offer - 11);
            answer += "Connection: Upgrade\r\nUpgrade: " + proto + "\r\n";
        }
        conn.write(answer + "\r\n");
        // Raised after the 101 has been written; the test's wait for the rest of the body depends
        // on that order.
        ++answered;
        // Counts a connection only if the agent closes it within five seconds, which is how the
        // test learns that it was not left open.
        if (conn.readToEnd(5s))
            ++ended;
    });
    useLab(scripted);
    // The first row announces 10 body bytes and holds five back until the 101 is there. The others
    // send the whole request and differ in what is wrong with the switch: nobody asked for it,
    // with or without a body, or it names h2c where websocket was requested.
    const std::vector<SwitchRow> rows = {
        {"body_still_coming",
         "GET /ws HTTP/1.1\r\nHost: up.example.com\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nContent-Length: 10\r\n\r\n",
         "12345", "67890", "lab switched protocols before the request was sent whole"},
        {"not_asked", "GET /plain HTTP/1.1\r\nHost: up.example.com\r\n\r\n", "", "",
         "lab switched protocols without being asked to"},
        {"not_asked_with_body",
         "POST /plain HTTP/1.1\r\nHost: up.example.com\r\nContent-Length: 4\r\n\r\n", "body", "",
         "lab switched protocols without being asked to"},
        {"other_protocol",
         "GET /ws HTTP/1.1\r\nHost: up.example.com\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nX-Offer: h2c\r\n\r\n",
         "", "", "lab tried to switch protocol \"h2c\" when \"websocket\" was requested"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = answered;
        Reply r, after;
        bool logged = false;
        auto task = [&]() -> net::awaitable<void> {
            EdgeClient c(co_await net::this_coro::executor);
            CO_ASSERT(co_await c.connect(edgePort));
            CO_ASSERT(co_await c.send(row.head + row.first));
            if (!row.second.empty()) {
                // Waits up to ten seconds for the lab's 101. The pause that follows lets the proxy
                // read it before the rest of the body comes in.
                for (int i = 0; i < 1000 && answered == before; ++i)
                    co_await kwtest::sleepFor(10ms);
                co_await kwtest::sleepFor(300ms);
                // The result is ignored, because the agent may have ended the request by then and
                // the write may fail.
                co_await c.send(row.second);
            }
            r = co_await c.reply();
            logged = co_await waitLog("upstream up.example.com: " + row.logged);
            // Other streams are served as before.
            after = co_await ask("GET /echo HTTP/1.1\r\nHost: app.example.com\r\n\r\n");
        };
        ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
        // Exactly one more: the failed request was not sent to the lab a second time.
        EXPECT_EQ(answered, before + 1);
        EXPECT_EQ(r.status, 502u) << r.error;
        EXPECT_EQ(r.body, "Keldarwick agent: the lab did not answer.\n");
        EXPECT_TRUE(logged) << ::testing::PrintToString(this->logged());
        EXPECT_EQ(after.status, 200u) << after.error;
        // Blocks the test's thread for up to five seconds while the script's own thread notes the
        // end of the connection. ioc is not being run here.
        for (int i = 0; i < 500 && ended < answered; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(ended, answered) << "the lab's connection was left open";
    }
}

// The edge ends its side while a streamed answer is on its way: the answer stops where it is,
// without the last chunk, and the stream is closed, so the edge cannot take it for a whole one.
TEST_P(ProxyNames, answerCutByTheEdgeIsNotCompleted) {
    std::string got;
    // Both start at the value that fails the test, so a task that stops early cannot pass for a
    // good result.
    bool done = true;
    bool closed = false;
    auto task = [&]() -> net::awaitable<void> {
        EdgeClient c(co_await net::this_coro::executor);
        CO_ASSERT(co_await c.connect(edgePort));
        CO_ASSERT(co_await c.send("GET /backend/sse HTTP/1.1\r\nHost: " + GetParam().host +
                                  "\r\nAccept-Encoding: identity\r\n\r\n"));
        CO_ASSERT(co_await c.readHead());
        char buf[256];
        for (int i = 0; i < 100 && got.find("data: one\n\n") == std::string::npos; ++i) {
            auto [ec, n] = co_await c.readBody(net::buffer(buf));
            got.append(buf, n);
            CO_ASSERT(!ec);
        }
        // The edge gives up on the request: end of its data on the stream.
        c.sock.shutdown(tcp::socket::shutdown_send);
        for (int i = 0; i < 100; ++i) {
            auto [ec, n] = co_await c.readBody(net::buffer(buf));
            got.append(buf, n);
            if (ec) {
                // Beast reports partial_message when the stream ends inside a message, while a
                // complete answer would end in eof. This tells a cut answer from one that was
                // finished in order.
                closed = ec == bhttp::error::partial_message;
                break;
            }
        }
        done = c.parser->is_done();
    };
    ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
    // Released only after the run, so during the test the answer cannot have ended by itself: the
    // edge's shutdown is what stopped it.
    backend.release();
    EXPECT_EQ(got, "data: one\n\n");
    EXPECT_FALSE(done) << "the cut answer was completed";
    EXPECT_TRUE(closed) << "the stream was not closed after the cut answer";
}

struct CutRow {
    const char* name;
    std::string answer; // what the lab sends before it dies
    bool closeNotify;   // it ends TLS in order (else the connection just drops)
};

// A lab that dies in the middle of its answer: the edge gets what came, then the stream closes
// without the answer's end (no last chunk, fewer bytes than the Content-Length said).
TEST_F(ScriptedRoad, answerCutByTheLabIsNotCompleted) {
    // Both kinds of framing are cut in both ways. In chunked_in_a_chunk 9 bytes are announced and
    // 5 sent, and the length rows promise 100 and send 5, so the edge gets "hello" each time with
    // its end missing.
    const std::vector<CutRow> rows = {
        {"chunked_drop", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         false},
        {"chunked_close_notify",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
        {"chunked_in_a_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello",
         true},
        {"length_drop", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", false},
        {"length_close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true},
    };
    // Tells the script, which runs on another thread, which row to play. It is set before the
    // request goes out.
    std::atomic<std::size_t> row{0};
    kwtest::ScriptedLab scripted(*lab, [&](kwtest::LabConn& conn, int) {
        if (conn.readHead().empty())
            return;
        const CutRow& c = rows[row];
        conn.write(c.answer);
        // Gives the answer time to be read by the agent before the connection ends, so that the
        // edge can be expected to get the whole of "hello".
        std::this_thread::sleep_for(100ms);
        if (c.closeNotify)
            conn.close();
        else
            conn.drop();
    });
    useLab(scripted);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        row = i;
        Reply r;
        auto task = [&]() -> net::awaitable<void> {
            r = co_await ask("GET /cut HTTP/1.1\r\nHost: up.example.com\r\n"
                             "Accept-Encoding: identity\r\n\r\n");
        };
        ASSERT_TRUE(kwtest::runFor(ioc, task, 20s));
        EXPECT_EQ(r.status, 200u);
        EXPECT_FALSE(r.ok) << "the cut answer was completed";
        // The text of Beast's partial_message: the edge's connection was closed inside the
        // message, whichever way the lab went away.
        EXPECT_EQ(r.error, "partial message");
        EXPECT_EQ(r.body, "hello");
    }
    // Checked once, after all rows. An answer whose head had already gone to the edge does not
    // count as a failed exchange, so no row may leave an "upstream" line.
    for (const auto& m : logged())
        EXPECT_EQ(m.find("upstream "), std::string::npos) << m;
}

} // namespace
