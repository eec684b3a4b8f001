// The whole road for web names: curl (or a raw socket) as the viewer, the real kw-trial-edge, the
// real kw-agent, and nginx as a TLS lab with HTTP/2 whose test CA the agent gets as its system
// roots (SSL_CERT_FILE). What the lab receives (Host, TLS name, forwarding headers, cookies,
// User-Agent, Accept-Encoding, protocol), the 502 answers of a lab that cannot be reached, the
// console turning a wildcard name on and off, upgrades, large bodies both ways with the
// agent's memory watched, and viewers that stop reading while others are served.
#include "road_support.hpp"
#include "support/backend.hpp"
#include "support/lab.hpp"
#include "support/scripted_lab.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <gtest/gtest.h>

namespace {

using namespace kwroad;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;

const std::string labDown = "Keldarwick agent: the lab did not answer.\n";
const std::string notShared = "Keldarwick agent: this hostname is not shared.\n";

// The lab, and a plain HTTP backend behind its /backend/ location on an io_context thread of
// its own, shared by the suite.
kwtest::Lab* lab = nullptr;
net::io_context* backendIo = nullptr;
kwtest::Backend* backend = nullptr;
std::thread* backendThread = nullptr;
using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;
WorkGuard* backendWork = nullptr;

class RoadHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab = new kwtest::Lab();
        backendIo = new net::io_context(1);
        backend = new kwtest::Backend(*backendIo, *lab);
        backendWork = new WorkGuard(backendIo->get_executor());
        backendThread = new std::thread([] { backendIo->run(); });
    }
    static void TearDownTestSuite() {
        backendIo->stop();
        backendThread->join();
        delete backendThread;
        delete backendWork;
        delete backend;
        delete backendIo;
        delete lab;
    }

    // The agent's web names: fixed names on the HTTP/2 and the HTTP/1.1-only ports, a wildcard,
    // a lab whose certificate names only its internal address, a name the lab's certificate
    // does not hold, and a port where nothing listens.
    std::string allowList() const {
        return "app.example.com=" + lab->address(lab->h2) +
               ",up.example.com=" + lab->address(lab->h2) +
               ",h1.example.com=" + lab->address(lab->h1) +
               ",*.example.com=" + lab->address(lab->h2) +
               ",wrong.example.com=" + lab->address(lab->bad) +
               ",other.example.org=" + lab->address(lab->h2) +
               ",gone.example.com=127.0.0.1:" + std::to_string(closed.port());
    }

    void startRoad(const std::string& allow) {
        road.startEdge();
        road.startAgent({{"KW_ALLOW", allow}, {"SSL_CERT_FILE", lab->caFile()}});
    }

    // GET through the public front with `host` and extra curl arguments.
    CurlAnswer
    get(const std::string& host, const std::string& path, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"-H", "Host: " + host});
        extra.push_back(road.url(path));
        return curl(extra);
    }

    const kwtest::HeldPort closed{false}; // nothing listens there
    Road road;
};

// ---- what the lab receives ---------------------------------------------------------------------

TEST_F(RoadHttp, LabSeesThePublicNameAndTheEdgesForwardingHeaders) {
    startRoad(allowList());
    // The viewer's own X-Forwarded-For is replaced by the edge; Forwarded and X-Kw-Viewer pass
    // the edge and must be dropped by the agent.
    CurlAnswer a = get("App.Example.com:443", "/echo",
                       {"-H", "X-Forwarded-For: 203.0.113.7", "-H", "Forwarded: for=203.0.113.7",
                        "-H", "X-Kw-Viewer: alice@example.com", "-H", "User-Agent:"});
    ASSERT_EQ(a.status, 200) << a.head << a.body;
    auto f = kwtest::Lab::echoFields(a.body);
    EXPECT_EQ(f["host"], "app.example.com");
    EXPECT_EQ(f["sni"], "app.example.com");
    EXPECT_EQ(f["proto"], "HTTP/2.0");
    EXPECT_EQ(f["method"], "GET");
    EXPECT_EQ(f["uri"], "/echo");
    EXPECT_EQ(f["xff"], "127.0.0.1");
    EXPECT_EQ(f["xfp"], "http");
    EXPECT_EQ(f["xfh"], "App.Example.com:443");
    EXPECT_EQ(f["forwarded"], "");
    EXPECT_EQ(f["viewer"], "");
    EXPECT_EQ(f["ua"], "");
    EXPECT_EQ(f["ae"], "gzip"); // asked for by the agent's transport, decoded on the way back

    // A viewer's own User-Agent and Accept-Encoding go through as they are; the second request
    // shares the first one's HTTP/2 connection.
    a = get("app.example.com", "/echo",
            {"-H", "User-Agent: road-viewer/1.0", "-H", "Accept-Encoding: identity"});
    ASSERT_EQ(a.status, 200) << a.head;
    f = kwtest::Lab::echoFields(a.body);
    EXPECT_EQ(f["ua"], "road-viewer/1.0");
    EXPECT_EQ(f["ae"], "identity");
    EXPECT_EQ(f["requests"], "2");

    // A lab that does not offer HTTP/2 is spoken to in HTTP/1.1.
    a = get("h1.example.com", "/echo");
    ASSERT_EQ(a.status, 200) << a.head;
    f = kwtest::Lab::echoFields(a.body);
    EXPECT_EQ(f["proto"], "HTTP/1.1");
    EXPECT_EQ(f["sni"], "h1.example.com");
    EXPECT_EQ(f["host"], "h1.example.com");
}

TEST_F(RoadHttp, QueryWithSemicolonIsReencoded) {
    startRoad(allowList());
    CurlAnswer a = get("app.example.com", "/echo?z=1&b=2;a=1&c=%zz&a=0");
    ASSERT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(kwtest::Lab::echoFields(a.body)["uri"], "/echo?a=0&z=1");
    a = get("app.example.com", "/echo?b=2&a=%41");
    EXPECT_EQ(kwtest::Lab::echoFields(a.body)["uri"], "/echo?b=2&a=%41"); // left as it was
}

// The header lines the lab's backend received, as "Name: value".
std::vector<std::string> headerLines(const std::string& body, const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(body);
    std::string line;
    const std::string prefix = name + ": ";
    while (std::getline(in, line))
        if (line.size() >= name.size() &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       }) &&
            line.compare(name.size(), 2, ": ") == 0)
            out.push_back(line.substr(name.size() + 2));
    return out;
}

TEST_F(RoadHttp, SessionCookieNeverReachesTheLab) {
    startRoad(allowList());
    struct Row {
        std::string received;
        std::vector<std::string> sent; // the Cookie lines behind the lab; none for no header
    };
    const std::vector<Row> rows = {
        {"a=1; __Secure-kw_session=xyz; b=2", {"a=1; b=2"}},
        {"__Secure-kw_session=xyz", {}},
        {"__Secure-kw_session=", {}},
        {"a=1;;b=2 ;", {"a=1; b=2"}},
        {"a=1 ;  b=2", {"a=1; b=2"}},
        {"__Secure-kw_session2=x", {"__Secure-kw_session2=x"}},
        {"__secure-kw_session=x", {"__secure-kw_session=x"}},
        {"__Secure-kw_session", {"__Secure-kw_session"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("Cookie: " + row.received);
        CurlAnswer a =
            get("app.example.com", "/backend/headers", {"-H", "Cookie: " + row.received});
        ASSERT_EQ(a.status, 200) << a.head << a.body;
        EXPECT_EQ(headerLines(a.body, "Cookie"), row.sent) << a.body;
    }
    // No User-Agent is added when the viewer sent none.
    CurlAnswer a = get("app.example.com", "/backend/headers", {"-H", "User-Agent:"});
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(headerLines(a.body, "User-Agent").empty()) << a.body;
    EXPECT_TRUE(headerLines(a.body, "X-Kw-Viewer").empty()) << a.body;
}

TEST_F(RoadHttp, AnswersComeBackDecodedWithTrailers) {
    startRoad(allowList());
    // curl -i prints the trailer fields after the body.
    const std::string trailer = "X-Check: ok\r\n";
    // No Accept-Encoding from the viewer: the lab gzips, the viewer gets plain text.
    CurlAnswer a = get("app.example.com", "/files/small.txt");
    ASSERT_EQ(a.status, 200) << a.head;
    EXPECT_FALSE(a.hasHeader("Content-Encoding")) << a.head;
    EXPECT_FALSE(a.hasHeader("Content-Length")) << a.head;
    EXPECT_TRUE(a.body == lab->smallText + trailer) << a.body.size();

    // A viewer that asks for gzip gets it as the lab sent it.
    CurlAnswer gz = get("app.example.com", "/files/small.txt", {"-H", "Accept-Encoding: gzip"});
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip") << gz.head;
    EXPECT_LT(gz.body.size(), lab->smallText.size());
    EXPECT_TRUE(gz.body.ends_with(trailer));

    // A range is not compressed and comes back as asked.
    CurlAnswer r = get("app.example.com", "/files/small.txt", {"-H", "Range: bytes=0-6"});
    EXPECT_EQ(r.status, 206) << r.head;
    EXPECT_EQ(r.body.substr(0, 7), "line 0:");
}

// The edge ends a stream as soon as the last bytes of its answer have come: the lab connection
// that carried the answer must still go back to the pool, whatever framing the lab used.
TEST_F(RoadHttp, ViewersOneAfterAnotherShareOneLabConnection) {
    HeldRelay relay(lab->h1);
    relay.release();
    startRoad("h1.example.com=127.0.0.1:" + std::to_string(relay.port()));
    struct Row {
        std::string path;
        std::string framing;
    };
    const std::vector<Row> rows = {
        {"/echo", "length"},
        {"/files/small.txt", "chunked (gzip)"},
        {"/backend/wait?ms=1", "from a proxied backend"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.framing);
        for (int i = 0; i < 5; ++i) {
            CurlAnswer a = get("h1.example.com", row.path, {"-H", "Accept-Encoding: gzip"});
            ASSERT_EQ(a.status, 200) << a.head << a.body;
        }
    }
    EXPECT_EQ(relay.accepted(), 1) << "lab connections were cut after their answers";
}

// ---- a lab that does not answer -----------------------------------------------------------------

TEST_F(RoadHttp, UnreachableOrMisnamedLabGets502) {
    startRoad(allowList());
    struct Row {
        std::string host;
        std::string reason; // a piece of the log line's error text
    };
    const std::vector<Row> rows = {
        {"wrong.example.com", "certificate"}, // the certificate names only the internal address
        {"other.example.org", "certificate"}, // the lab's certificate lacks the public name
        {"gone.example.com", "connection refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        CurlAnswer a = get(row.host, "/echo");
        EXPECT_EQ(a.status, 502) << a.head;
        EXPECT_EQ(a.body, labDown);
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
        ASSERT_TRUE(road.agent->waitFor("upstream " + row.host + ": ", 10s));
        const std::string line = road.logStarting("upstream " + row.host + ": ");
        EXPECT_NE(line.find(row.reason), std::string::npos) << line;
    }
    EXPECT_EQ(road.logStarting("upstream app.example.com"), "");
}

// ---- the console and wildcard names -----------------------------------------------------------

TEST_F(RoadHttp, WildcardNameIsServedOnlyWhileTurnedOn) {
    startRoad(allowList());
    CurlAnswer a = get("dev.example.com", "/echo");
    EXPECT_EQ(a.status, 421);
    EXPECT_EQ(a.body, notShared);
    EXPECT_TRUE(road.waitLog("refused host \"dev.example.com\"", 10s));

    CurlAnswer c = road.console({"Dev.Example.com", "elsewhere.net"});
    ASSERT_EQ(c.status, 200) << c.head << c.body;
    EXPECT_NE(c.body.find("\"dev.example.com\""), std::string::npos) << c.body;
    EXPECT_NE(c.body.find("\"ignored\":[\"elsewhere.net\"]"), std::string::npos) << c.body;
    a = get("dev.example.com", "/echo");
    ASSERT_EQ(a.status, 200) << a.head << a.body;
    auto f = kwtest::Lab::echoFields(a.body);
    EXPECT_EQ(f["host"], "dev.example.com");
    EXPECT_EQ(f["sni"], "dev.example.com");
    // A sibling name stays off, a deeper name is not covered at all.
    EXPECT_EQ(get("qa.example.com", "/echo").status, 421);
    EXPECT_EQ(get("x.dev.example.com", "/echo").status, 421);

    c = road.console({});
    ASSERT_EQ(c.status, 200);
    ASSERT_TRUE(road.waitLog("console turned on 0 names", 10s));
    a = get("dev.example.com", "/echo");
    EXPECT_EQ(a.status, 421) << a.body;
    EXPECT_EQ(a.body, notShared);
    // The fixed names were never affected.
    EXPECT_EQ(get("app.example.com", "/echo").status, 200);
}

// A request that passed the front handler while its name was on and then needs a new lab
// connection after the console turned the name off: the dial hook refuses it. The wildcard's
// lab sits behind a relay that holds the first connection, so the second request waits for
// that dial (it might turn out HTTP/2 and carry both); the lab then picks HTTP/1.1 and the
// second request must dial for itself, after the turn-off. The first answer takes a second, so
// its connection does not come back while the second request waits before dialling.
TEST_F(RoadHttp, NameTurnedOffBeforeItsDialGets502FromTheDialHook) {
    HeldRelay relay(lab->h1);
    startRoad("*.example.com=127.0.0.1:" + std::to_string(relay.port()));
    ASSERT_EQ(road.console({"dev.example.com"}).status, 200);

    CurlRun first({"-H", "Host: dev.example.com", road.url("/backend/wait?ms=1000")});
    for (int i = 0; i < 200 && relay.accepted() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay.accepted(), 1);
    CurlRun second({"-H", "Host: dev.example.com", road.url("/echo?second")});
    // Time for the second request to pass the front handler and wait for the held dial (nothing
    // outside the agent shows that moment; the dial's TLS limit of 10 s leaves room).
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(relay.accepted(), 1) << "the second request dialled while the first was dialling";

    ASSERT_EQ(road.console({}).status, 200);
    ASSERT_TRUE(road.waitLog("console turned on 0 names", 10s));
    relay.release();

    const CurlAnswer a = first.finish();
    EXPECT_EQ(a.status, 200) << a.head << a.body; // already connected: the turn-off leaves it be
    EXPECT_EQ(a.body, "ok");
    const CurlAnswer b = second.finish();
    EXPECT_EQ(b.status, 502) << b.head << b.body;
    EXPECT_EQ(b.body, labDown);
    EXPECT_TRUE(road.waitLog(
        "upstream dev.example.com: address dev.example.com:443: host not in allow-list", 10s))
        << road.agent->output();
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(get("dev.example.com", "/echo").status, 421);
}

// ---- upgrades -----------------------------------------------------------------------------------

TEST_F(RoadHttp, UpgradedConnectionEchoesBytesBothWays) {
    startRoad(allowList());
    Sock s(road.publicPort);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.sendAll("GET /backend/ws HTTP/1.1\r\nHost: app.example.com\r\n"
                          "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    std::string in;
    ASSERT_TRUE(s.readUntil(in, "\r\n\r\n", 10s)) << in;
    const auto headEnd = in.find("\r\n\r\n") + 4;
    const std::string head = in.substr(0, headEnd);
    in.erase(0, headEnd);
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;

    ASSERT_TRUE(s.sendAll("hello through the road"));
    ASSERT_TRUE(s.readAtLeast(in, 22, 5s)) << in;
    EXPECT_EQ(in, "hello through the road");

    // Larger pieces, each echoed whole before the next goes out.
    kwtest::PatternBytes gen;
    for (int round = 0; round < 8; ++round) {
        std::string piece(200 * 1024, '\0');
        gen.fill(piece.data(), piece.size());
        ASSERT_TRUE(s.sendAll(piece));
        std::string back;
        ASSERT_TRUE(s.readAtLeast(back, piece.size(), 10s)) << round << ": " << back.size();
        ASSERT_TRUE(back == piece) << "round " << round;
    }
    // The viewer ends its side: the backend ends too, and the viewer reads the end.
    s.shutdownWrite();
    std::string rest;
    EXPECT_TRUE(s.readToEof(rest, 10s));
    EXPECT_EQ(rest, "");
}

// A lab that switches protocols right after the head of an upgrade request whose body is still
// on its way (the viewer sends it in two pieces a second apart), and a lab that switches
// without being asked: each viewer gets 502, and the agent goes on serving every other stream
// on the same tunnel.
TEST_F(RoadHttp, LabSwitchingProtocolsEarlyOrUnaskedGets502AndTheAgentServesOn) {
    std::atomic<int> answered{0};
    auto script = [&](kwtest::LabConn& conn, int) {
        const std::string head = conn.readHead();
        if (head.empty())
            return;
        if (head.find("\r\nUpgrade: websocket") != std::string::npos)
            conn.write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\n\r\n");
        else
            conn.write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        ++answered;
        conn.readToEnd(5s);
    };
    // The lab's port is the system's choice: it must not be one the road picked for itself.
    std::unique_ptr<kwtest::ScriptedLab> scripted;
    for (int i = 0; i < 10; ++i) {
        scripted = std::make_unique<kwtest::ScriptedLab>(*lab, script);
        if (scripted->port != road.agentPort && scripted->port != road.publicPort)
            break;
    }
    startRoad("up.example.com=" + scripted->address() +
              ",app.example.com=" + lab->address(lab->h2));

    struct Row {
        const char* name;
        std::string head;
        std::string first, second; // body with the head, and a second later
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"upgrade_with_body_in_two_pieces",
         "GET /ws HTTP/1.1\r\nHost: up.example.com\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nContent-Length: 10\r\n\r\n",
         "12345", "67890", "lab switched protocols before the request was sent whole"},
        {"no_upgrade_asked", "GET /plain HTTP/1.1\r\nHost: up.example.com\r\n\r\n", "", "",
         "lab switched protocols without being asked to"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = answered;
        Sock s(road.publicPort);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.sendAll(row.head + row.first));
        if (!row.second.empty()) {
            for (int i = 0; i < 1000 && answered == before; ++i)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(1s);
            s.sendAll(row.second); // the agent may have closed the stream already
        }
        std::string in;
        ASSERT_TRUE(s.readUntil(in, "\r\n\r\n", 10s)) << in << road.agent->output();
        EXPECT_EQ(in.rfind("HTTP/1.1 502 ", 0), 0u) << in;
        EXPECT_TRUE(s.readUntil(in, labDown, 5s)) << in; // the agent's answer, not the edge's
        EXPECT_TRUE(road.waitLog("upstream up.example.com: " + row.logged, 10s))
            << road.agent->output();
        EXPECT_EQ(answered, before + 1);
        // Another stream of the same tunnel is served.
        const CurlAnswer a = get("app.example.com", "/echo");
        EXPECT_EQ(a.status, 200) << a.head << road.agent->output();
    }
    EXPECT_TRUE(road.agent->running());
    EXPECT_EQ(road.logCount("connected to edge.test"), 1u) << road.agent->output();
}

// ---- large bodies -------------------------------------------------------------------------------

// Reads an HTTP answer from `s` piece by piece and hashes its body.
struct Download {
    unsigned status = 0;
    PatternCheck body;
    bool complete = false;
};

Download readAnswer(Sock& s, milliseconds limit) {
    Download d;
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);
    p.eager(true);
    std::vector<char> body(1 << 16);
    std::string in;
    const auto until = Clock::now() + limit;
    for (int i = 0; i < 10000000 && !p.is_done(); ++i) {
        if (in.empty()) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0)
                return d;
            const Sock::Read r = s.readSome(in, left);
            if (r == Sock::Read::eof) {
                boost::system::error_code ec;
                p.put_eof(ec);
                break;
            }
            if (r != Sock::Read::data)
                return d;
        }
        p.get().body().data = body.data();
        p.get().body().size = body.size();
        boost::system::error_code ec;
        const std::size_t used = p.put(net::buffer(in), ec);
        in.erase(0, used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer)
            ec = {};
        if (ec)
            return d;
        d.body.add(body.data(), body.size() - p.get().body().size);
        if (p.is_header_done())
            d.status = p.get().result_int();
    }
    d.complete = p.is_done();
    return d;
}

TEST_F(RoadHttp, LargeUploadAndDownloadStreamWithBoundedAgentMemory) {
    startRoad(allowList());
    ASSERT_EQ(get("up.example.com", "/echo").status, 200); // the lab connection exists
    std::this_thread::sleep_for(200ms);
    const long before = rssKiB(road.agent->pid());
    ASSERT_GT(before, 0);

    // Both bodies are at least twice the memory bound below; the download is a range of the
    // upload, which keeps the test short in debug builds.
    constexpr std::uint64_t size = 128ull << 20;
    constexpr std::uint64_t rangeSize = 48ull << 20;
    constexpr long boundKiB = 24 * 1024;
    RssSampler sampler(road.agent->pid());
    {
        Sock s(road.publicPort);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.sendAll("PUT /upload/road.bin HTTP/1.1\r\nHost: up.example.com\r\n"
                              "Content-Length: " +
                              std::to_string(size) + "\r\n\r\n"));
        PatternStream gen;
        std::string piece(1 << 18, '\0');
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            gen.fill(piece.data(), n);
            ASSERT_TRUE(s.sendAll(std::string_view(piece.data(), n), 20s)) << "left " << left;
            left -= n;
        }
        const Download d = readAnswer(s, 20s);
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.status, 201u);
    }
    const long afterUpload = sampler.peak();
    const PatternCheck stored = checkFile(lab->uploadPath("road.bin"));
    EXPECT_TRUE(stored.intact(size)) << stored.bytes << " bytes, first bad " << stored.firstBad;

    {
        Sock s(road.publicPort);
        ASSERT_TRUE(s.sendAll("GET /upload/road.bin HTTP/1.1\r\nHost: up.example.com\r\n"
                              "Range: bytes=0-" +
                              std::to_string(rangeSize - 1) + "\r\n\r\n"));
        const Download d = readAnswer(s, 30s);
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.status, 206u);
        EXPECT_TRUE(d.body.intact(rangeSize))
            << d.body.bytes << " bytes, first bad " << d.body.firstBad;
    }
    const long peak = sampler.stop();
    ::unlink(lab->uploadPath("road.bin").c_str());
    std::printf("agent RSS: %ld KiB before, %ld KiB peak during upload, %ld KiB peak overall\n",
                before, afterUpload, peak);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's agent keeps freed memory aside (quarantine, shadow), so its resident memory
    // grows with the bytes moved and says nothing about buffering; the bytes are still checked.
    (void)boundKiB;
#else
    EXPECT_LT(peak - before, boundKiB) << "before " << before << " KiB, peak " << peak << " KiB";
#endif
}

TEST_F(RoadHttp, ViewersThatStopReadingHoldUpOnlyThemselves) {
    lab->makeBigFile();
    constexpr std::size_t nextSize = 100 << 10;
    lab->makePatternFile("road-next.bin", nextSize);
    startRoad(allowList());
    ASSERT_EQ(get("app.example.com", "/echo").status, 200); // the lab connection (HTTP/2) exists
    std::this_thread::sleep_for(200ms);
    const long before = rssKiB(road.agent->pid());

    // Twenty viewers start a large download from the lab and stop reading after the head. Their
    // receive buffers are small, so what they hold up is soon back on the road.
    constexpr int held = 20;
    std::vector<std::unique_ptr<Sock>> viewers;
    for (int i = 0; i < held; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(road.publicPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        auto s = Sock::adopt(fd);
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(s->sendAll("GET /files/big.bin HTTP/1.1\r\nHost: app.example.com\r\n\r\n"));
        std::string head;
        ASSERT_TRUE(s->readUntil(head, "\r\n\r\n", 10s)) << i;
        EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head.substr(0, 40);
        viewers.push_back(std::move(s));
    }
    // The road fills up for them: wait until the agent's memory has settled (grown by less than
    // 64 KiB in each of three seconds in a row), at most 40 s.
    long holding = rssKiB(road.agent->pid());
    for (int i = 0, calm = 0; i < 40 && calm < 3; ++i) {
        std::this_thread::sleep_for(1s);
        const long now = rssKiB(road.agent->pid());
        calm = now - holding < 64 ? calm + 1 : 0;
        holding = now;
    }

    // Another viewer of the same lab is answered at once, whole.
    const auto a = get("app.example.com", "/files/road-next.bin", {"--max-time", "10"});
    EXPECT_EQ(a.exit, 0);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), nextSize);
    viewers.clear();
    std::printf("agent RSS: %ld KiB before, %ld KiB with %d viewers not reading (%ld KiB each)\n",
                before, holding, held, (holding - before) / held);
}

} // namespace
