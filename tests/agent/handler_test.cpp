// The front handler, the control endpoint and CONNECT, served by the real HTTP server over
// loopback TCP and driven by raw client sockets.
#include "agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Lines = std::vector<std::string>;

// The server runs on `thread` with its own io_context while the test body drives it from the main
// thread with blocking sockets. A test calls start() first, then connect() or exchange();
// TearDown() stops the loop before the members go away. Both threads touch the log lines, so tests
// read them through logged() or waitLogged().
class Served : public ::testing::Test {
protected:
    // Nothing is served before the last line: co_spawn just queues the accept loop until run()
    // starts on the new thread. So agent, port and listener are set before that thread exists.
    void start(const kw::config::Table& allowed, const kw::config::Table& tcpTable = {}) {
        agent = kw::agent::Agent::NewAgent(allowed, log);
        agent->WithTCP(tcpTable);
        tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
        // Read before the move below, which leaves `acc` without its socket.
        port = acc.local_endpoint().port();
        listener = kw::makeTcpListener(std::move(acc));
        net::co_spawn(ioc, kw::http::serve(*listener, *agent, kw::http::ServerConfig{}),
                      net::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        if (thread.joinable()) {
            net::post(ioc, [this] { listener->close(); });
            work.reset();
            // stop() makes run() return without waiting for connections still open, so the join
            // ends. The join must come before the members are destroyed: the loop's thread uses
            // agent, listener and log, and destroying a joinable std::thread ends the program.
            ioc.stop();
            thread.join();
        }
    }

    tcp::socket connect() {
        tcp::socket s(client);
        s.connect({net::ip::make_address("127.0.0.1"), port});
        // No blocking read in these tests may hang the suite.
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }
    // Sends one request with "Connection: close" semantics and returns the whole answer.
    std::string exchange(const std::string& raw) {
        auto s = connect();
        net::write(s, net::buffer(raw));
        std::string out;
        boost::system::error_code ec;
        // End of file is the normal end here and comes back as an error, so `ec` keeps read from
        // throwing. It is not checked: another failure shows as a short or empty answer.
        net::read(s, net::dynamic_buffer(out), ec);
        return out;
    }
    static std::string body(const std::string& answer) {
        const auto at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }
    static std::string put(const std::string& json, const std::string& host = "kw-agent.control",
                           const std::string& path = "/config") {
        return "PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
               "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    }
    Lines logged() {
        std::lock_guard lock(mu);
        return lines;
    }
    bool waitLogged(const std::string& line, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu);
        // The condition is tested before the first wait, so a line that is already there counts.
        // False means that `limit` passed without it.
        return cv.wait_for(lock, limit, [&] {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    std::mutex mu;
    std::condition_variable cv;
    Lines lines;
    kw::Logger log{[this](std::string_view l) {
        std::lock_guard lock(mu);
        // Drops the first 29 characters and the last one: a line of 50 characters leaves the 20
        // from index 29 to 48. A line shorter than 29 would make substr throw.
        lines.emplace_back(l.substr(29, l.size() - 30));
        cv.notify_all();
    }};
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
    net::io_context client;
    std::unique_ptr<kw::agent::Agent> agent;
    std::unique_ptr<kw::Listener> listener;
    unsigned short port = 0;
    std::thread thread;
};

// One fixed name and one pattern. The fixed name is active from the start; the pattern says which
// further names a console may turn on. Its star stands for a single label: dev.example.com is
// covered, a.b.example.com is not.
const kw::config::Table labs = {{"app.example.com", "10.0.0.5:443"},
                                {"*.example.com", "10.0.0.9:443"}};

struct ControlCase {
    const char* name;
    bool remote;
    std::string json;
    std::string wantBody;
    Lines wantLog;
};

class ControlTest : public Served, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTest, answersAndLogs) {
    const auto& c = GetParam();
    start(labs);
    agent->setRemote(c.remote);
    const std::string answer = exchange(put(c.json));
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body(answer), c.wantBody);
    // Read without waiting, so the agent must write its lines before it ends the answer.
    EXPECT_EQ(logged(), c.wantLog);
}

// In "mixed", "Dev.Example.com " is trimmed and put in lower case, the pattern covers it, and it
// is the 1 name turned on; the other two entries are ignored. "fixed_name_also_covered" lists
// app.example.com twice, once as the fixed name and once as the name turned on. In
// "blank_entries_ignored_as_empty" two empty names are joined by a space, which gives the two
// blanks at the end of the log line.
INSTANTIATE_TEST_SUITE_P(
    Agent, ControlTest,
    ::testing::Values(
        ControlCase{"mixed",
                    true,
                    R"({"hosts":["Dev.Example.com ","other.net","a.b.example.com"]})",
                    "{\"active\":[\"app.example.com\",\"dev.example.com\"],"
                    "\"ignored\":[\"other.net\",\"a.b.example.com\"]}\n",
                    {"console names outside KW_ALLOW ignored: other.net a.b.example.com",
                     "console turned on 1 names"}},
        ControlCase{"fixed_name_also_covered",
                    true,
                    R"({"hosts":["app.example.com"]})",
                    "{\"active\":[\"app.example.com\",\"app.example.com\"],\"ignored\":null}\n",
                    {"console turned on 1 names"}},
        ControlCase{"empty_list", true, R"({"hosts":[]})",
                    "{\"active\":[\"app.example.com\"],\"ignored\":null}\n",
                    {"console turned on 0 names"}},
        ControlCase{"empty_object", true, "{}",
                    "{\"active\":[\"app.example.com\"],\"ignored\":null}\n",
                    {"console turned on 0 names"}},
        ControlCase{"null", true, "null", "{\"active\":[\"app.example.com\"],\"ignored\":null}\n",
                    {"console turned on 0 names"}},
        ControlCase{"remote_off",
                    false,
                    R"({"hosts":["app.example.com","dev.example.com"]})",
                    "{\"active\":[\"app.example.com\"],\"ignored\":[\"dev.example.com\"]}\n",
                    {"console names outside KW_ALLOW ignored: dev.example.com",
                     "console turned on 0 names"}},
        ControlCase{"duplicates_count_once",
                    true,
                    R"({"hosts":["dev.example.com","DEV.example.com"]})",
                    "{\"active\":[\"app.example.com\",\"dev.example.com\"],\"ignored\":null}\n",
                    {"console turned on 1 names"}},
        ControlCase{"blank_entries_ignored_as_empty",
                    true,
                    "{\"hosts\":[\"\",\" \\t\"]}",
                    "{\"active\":[\"app.example.com\"],\"ignored\":[\"\",\"\"]}\n",
                    {"console names outside KW_ALLOW ignored:  ", "console turned on 0 names"}},
        ControlCase{"key_without_case", true, R"({"HOSTS":["dev.example.com"],"x":1})",
                    "{\"active\":[\"app.example.com\",\"dev.example.com\"],\"ignored\":null}\n",
                    {"console turned on 1 names"}},
        ControlCase{"only_first_value_read", true, R"({"hosts":[]} trailing [1,)",
                    "{\"active\":[\"app.example.com\"],\"ignored\":null}\n",
                    {"console turned on 0 names"}},
        ControlCase{"html_safe_escaping",
                    true,
                    R"({"hosts":["<b>&"]})",
                    "{\"active\":[\"app.example.com\"],\"ignored\":[\"\\u003cb\\u003e\\u0026\"]}\n",
                    {"console names outside KW_ALLOW ignored: <b>&", "console turned on 0 names"}},
        // Control characters never reach the log raw; printable text stays as it is, unquoted.
        ControlCase{"control_characters_escaped_in_log",
                    true,
                    R"({"hosts":["evil\n\u001b[31mkw-agent 2025/01/01 00:00:00 x.net","a\"b\\c.org"]})",
                    "{\"active\":[\"app.example.com\"],\"ignored\":[\"evil\\n\\u001b[31mkw-agent "
                    "2025/01/01 00:00:00 x.net\",\"a\\\"b\\\\c.org\"]}\n",
                    {"console names outside KW_ALLOW ignored: evil\\n\\x1b[31mkw-agent 2025/01/01 "
                     "00:00:00 x.net a\"b\\c.org",
                     "console turned on 0 names"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Served, ControlRefusalsChangeNothing) {
    start(labs);
    // Turns one name on first, so that a refusal that cleared or replaced the set would show
    // below.
    exchange(put(R"({"hosts":["dev.example.com"]})"));
    ASSERT_TRUE(agent->route("dev.example.com").routed);

    struct Refusal {
        std::string request;
        std::string wantStatus;
        std::string wantBody;
    };
    // Well-formed JSON of 1,048,590 bytes: 11 before the name, 1,048,576 in it and 3 after. A
    // short foreign name is merely ignored with 200, so this 400 comes from the length.
    const std::string big = "{\"hosts\":[\"" + std::string(1 << 20, 'a') + "\"]}";
    // Bodies that do not fit give 400; a wrong method or path gives 404. The path is compared
    // exactly, so a trailing slash or capitals are enough to miss it.
    const Refusal cases[] = {
        {put(R"({"hosts":"dev.example.com"})"), "400", "bad config\n"},
        {put(R"({"hosts":[1]})"), "400", "bad config\n"},
        {put("[]"), "400", "bad config\n"},
        {put(""), "400", "bad config\n"},
        {put("{\"hosts\":["), "400", "bad config\n"},
        {put(big), "400", "bad config\n"},
        {"GET /config HTTP/1.1\r\nHost: kw-agent.control\r\nConnection: close\r\n\r\n", "404",
         "404 page not found\n"},
        {put("{}", "kw-agent.control", "/config/"), "404", "404 page not found\n"},
        {put("{}", "kw-agent.control", "/CONFIG"), "404", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(c.request);
        EXPECT_EQ(answer.substr(9, 3), c.wantStatus) << c.request.substr(0, 80);
        EXPECT_EQ(body(answer), c.wantBody);
        EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
    EXPECT_TRUE(agent->route("dev.example.com").routed);
    EXPECT_EQ(logged(), Lines{"console turned on 1 names"});

    // Query strings play no part, and the Host's case and port do not matter.
    const std::string answer = exchange(put("{}", "KW-Agent.Control:443", "/config?x=1"));
    EXPECT_EQ(answer.substr(9, 3), "200");
    // A PUT replaces the whole set instead of adding to it, so "{}" turns dev.example.com off
    // again.
    EXPECT_FALSE(agent->route("dev.example.com").routed);
}

TEST_F(Served, UnsharedHostIsRefusedWith421) {
    start(labs);
    const std::string answer =
        exchange("GET / HTTP/1.1\r\nHost: Nope.Example.org:8080\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 421") << answer;
    EXPECT_EQ(body(answer), "Keldarwick agent: this hostname is not shared.\n");
    EXPECT_EQ(logged(), Lines{"refused host \"Nope.Example.org:8080\""});
}

// A one-connection TCP service on loopback: records what it reads until end of input, then
// sends `reply` and closes (or closes first when `closeFirst`).
struct Service {
    net::io_context ioc;
    // Listening from construction on, so address() is valid before run(), and a connection made
    // before accept() waits in the backlog.
    tcp::acceptor acc{ioc, {net::ip::make_address("127.0.0.1"), 0}};
    // Written by the service's thread; a test may read it only after joining `thread`.
    std::string received;
    std::thread thread;
    // `reply` and `closeFirst` must be set before run(), since the thread reads them without a
    // lock.
    std::string reply;
    bool closeFirst = false;

    void run() {
        thread = std::thread([this] {
            tcp::socket s(ioc);
            // Blocks until one connection comes, and the destructor waits for this thread, so a
            // test that calls run() must make the agent dial in.
            acc.accept(s);
            boost::system::error_code ec;
            if (closeFirst) {
                net::write(s, net::buffer(reply), ec);
                s.close();
                return;
            }
            net::read(s, net::dynamic_buffer(received), ec); // until the half-close
            net::write(s, net::buffer(reply), ec);
            s.close();
        });
    }
    ~Service() {
        if (thread.joinable())
            thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
};

TEST_F(Served, ConnectRefusals) {
    start({}, {{"db:5432", "127.0.0.1:1"}});
    std::string answer = exchange("CONNECT db:5433 HTTP/1.1\r\nHost: db:5433\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 421") << answer;
    EXPECT_EQ(body(answer), "Keldarwick agent: this TCP service is not allowed.\n");
    // "05432" is the same number as the allowed port, yet it is refused: the target is matched as
    // text.
    answer = exchange("CONNECT db:05432 HTTP/1.1\r\nHost: db:05432\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 421");
    answer = exchange("CONNECT kw-agent.control:443 HTTP/1.1\r\nHost: kw-agent.control\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 421");
    // Capitals in the name do not matter: this one passes the table, and the refused dial turns
    // into 502 instead of 421.
    answer = exchange("CONNECT DB:5432 HTTP/1.1\r\nHost: db:5432\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 502") << answer;
    EXPECT_EQ(body(answer), "Keldarwick agent: the service did not answer.\n");
    EXPECT_EQ(logged(), (Lines{"refused TCP target \"db:5433\"", "refused TCP target \"db:05432\"",
                               "refused TCP target \"kw-agent.control:443\"",
                               "TCP db:5432: dial tcp 127.0.0.1:1: connection refused"}));
}

TEST_F(Served, ConnectSplicesWithReadAheadAndHalfClose) {
    Service svc;
    svc.reply = "+PONG\r\n";
    svc.run();
    start({}, {{"db:5432", svc.address()}});
    auto s = connect();
    // The first bytes for the service ride in the same write as the request head.
    net::write(s, net::buffer(std::string("CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\nPING")));
    // The expected head has 39 characters, 35 for the status line and 4 for the two line ends.
    // Reading exactly that many leaves the service's bytes in the socket.
    std::string head(39, '\0');
    net::read(s, net::buffer(head));
    EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
    net::write(s, net::buffer(std::string(" more")));
    // The service answers once it sees end of input, so a reply proves that the half-close was
    // passed on while the way back stayed open.
    s.shutdown(tcp::socket::shutdown_send);
    std::string rest;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_EQ(rest, "+PONG\r\n");
    // Joining first makes `received` complete and readable without a lock.
    svc.thread.join();
    EXPECT_EQ(svc.received, "PING more");
    // The line may be written after the client has seen the end, so it is awaited before the whole
    // log is compared.
    EXPECT_TRUE(waitLogged("TCP db:5432 closed"));
    EXPECT_EQ(logged(), (Lines{"TCP db:5432 opened", "TCP db:5432 closed"}));
}

TEST_F(Served, ConnectServiceClosesFirst) {
    Service svc;
    svc.reply = "bye";
    // The service sends and closes without reading, and the client keeps its side open. The read
    // below ends because the agent closes the client's connection too.
    svc.closeFirst = true;
    svc.run();
    start({}, {{"db:5432", svc.address()}});
    auto s = connect();
    net::write(s, net::buffer(std::string("CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\n")));
    std::string all;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(all), ec);
    EXPECT_EQ(all, "HTTP/1.1 200 Connection established\r\n\r\nbye");
    EXPECT_TRUE(waitLogged("TCP db:5432 closed"));
    EXPECT_EQ(logged(), (Lines{"TCP db:5432 opened", "TCP db:5432 closed"}));
}

} // namespace
