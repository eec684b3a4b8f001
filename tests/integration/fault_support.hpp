#pragma once
// Fixtures of the fault tests: the whole road with a scripted lab whose answer the request path
// picks and TCP services that refuse or close first (RoadFaults), and the real agent behind an
// in-process trial edge whose session streams a test writes raw bytes onto (StreamFaults). Both
// know the level of the agent's open descriptors once the road is warm.
#include "road_support.hpp"
#include "support/coro.hpp"
#include "support/scripted_lab.hpp"
#include "trial-edge/edge.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace kwfault {

using namespace kwroad;
namespace net = boost::asio;
namespace te = kw::trialedge;
using kw::use_tuple;

const std::string labDown = "Keldarwick agent: the lab did not answer.\n";
// Descriptors the agent may hold beyond its level after a case: a lab connection that the pool
// keeps, one that is still being closed.
constexpr int fdSlack = 2;

// The nginx lab of the whole test binary: its CA is the agent's system roots, its certificate the
// scripted lab's.
inline kwtest::Lab& sharedLab() {
    static kwtest::Lab lab;
    return lab;
}

// Broken answer heads of the scripted lab, by the N of /broken/N.
inline const std::vector<std::string>& brokenHeads() {
    static const std::vector<std::string> heads = {
        "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "SSH-2.0-OpenSSH_9.2\r\n\r\n",
    };
    return heads;
}

// The scripted lab's part, picked by the request path:
//   /ok                   200 with the body "ok", then closes
//   /sink                 reads the body until it is whole (counted in `complete` and answered
//                         200) or the request ends without it
//   /stall                reads on and never answers
//   /reset                the head of a 100-byte answer and 5 bytes of it, then a TCP reset
//   /close-after-request  closes without answering
//   /close-after-head     the head of a 100-byte answer, then closes in order
//   /broken/N             brokenHeads()[N], then closes
inline void labScript(kwtest::LabConn& c, std::atomic<int>& complete) {
    const std::string head = c.readHead();
    if (head.empty())
        return;
    const auto sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // The body is whole once the Content-Length bytes or a chunked body's last chunk have come.
    const auto cl = head.find("\r\nContent-Length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 18));
    auto ended = [&] {
        if (cl != std::string::npos)
            return c.buffered.size() >= length;
        return c.buffered.ends_with("\r\n0\r\n\r\n") || c.buffered == "0\r\n\r\n";
    };
    if (path == "/ok") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (path == "/sink") {
        for (int i = 0; i < 10000 && !ended(); ++i)
            if (!c.readAtLeast(c.buffered.size() + 1, 2s))
                return;
        ++complete;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\ncomplete");
    } else if (path == "/stall") {
        c.readToEnd(90s);
        return;
    } else if (path == "/reset") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
        std::this_thread::sleep_for(100ms);
        c.reset();
        return;
    } else if (path == "/close-after-head") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        std::this_thread::sleep_for(100ms);
    } else if (path.starts_with("/broken/")) {
        c.write(brokenHeads().at(std::stoul(path.substr(8))));
        std::this_thread::sleep_for(100ms);
    }
    c.close();
}

// The status code of an answer's first line; 0 when there is none.
inline unsigned statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
        return 0;
    return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

// ---- requests that could be read two ways -------------------------------------------------------

struct ViewerRow {
    const char* name;
    std::string request;  // every byte the viewer sends
    unsigned status;      // the refusal of the head, both from the edge and from the agent
    bool afterHead;       // the fault is in the body: the head went on before it showed
    std::string agentLog; // then the agent's log line
};

inline std::vector<ViewerRow> viewerRows() {
    const std::string post = "POST /sink HTTP/1.1\r\nHost: up.example.com\r\nConnection: close\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string bodyLog = "upstream up.example.com: request cancelled";
    return {
        {"length_and_chunked",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                "0\r\n\r\n",
         400, false, ""},
        {"chunked_and_length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                "0\r\n\r\n",
         400, false, ""},
        {"two_different_lengths", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400,
         false, ""},
        {"the_same_length_twice", post + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd", 400,
         false, ""},
        {"length_list", post + "Content-Length: 4, 4\r\n\r\nabcd", 400, false, ""},
        {"blank_before_colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400, false,
         ""},
        {"obsolete_line_folding", post + "X-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n", 400,
         false, ""},
        {"folded_transfer_encoding",
         post + "Transfer-Encoding: identity\r\n chunked\r\n\r\n"
                "0\r\n\r\n",
         400, false, ""},
        {"bare_lf_line_ends",
         "POST /sink HTTP/1.1\nHost: up.example.com\nConnection: close\nContent-Length: 0\n\n", 400,
         false, ""},
        {"one_bare_lf", post + "X-A: a\nContent-Length: 0\r\n\r\n", 400, false, ""},
        {"bare_cr_in_a_value", post + "X-A: a\rContent-Length: 0\r\n\r\n", 400, false, ""},
        {"head_over_one_mebibyte",
         post + "X-Big: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 0\r\n\r\n", 431, false,
         ""},
        {"chunk_size_not_hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", 0, true, bodyLog},
        {"negative_chunk_size", chunked + "-5\r\nhello\r\n0\r\n\r\n", 0, true, bodyLog},
        {"chunk_size_overflows", chunked + "1" + std::string(16, '0') + "5\r\nhello\r\n0\r\n\r\n",
         0, true, bodyLog},
        {"chunk_extension_of_megabytes",
         chunked + "5;ext=" + std::string(2 << 20, 'x') + "\r\nhello\r\n0\r\n\r\n", 0, true,
         bodyLog},
    };
}

// A loopback listener whose queue of connections is full and never accepted from: the kernel
// drops every further connection attempt, so a dial to it stalls until its own time limit.
class FullListener {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 0) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(a.sin_port);
        // A queue of length 0 holds one connection; a second attempt is on its way for good
        // measure and stays unanswered.
        for (int i = 0; i < 2; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    int port = 0;

private:
    int fd_ = -1;
    std::vector<int> fillers_;
};

// ---- the whole road -----------------------------------------------------------------------------

class RoadFaults : public ::testing::Test {
protected:
    // Starts the lab side, the edge with TCP fronts for refused:1, closing:2, svc:3 and
    // stalled:4, and the
    // agent with `extraAllow` appended to its web names and the CA file `extraCa` appended to
    // the edge's as its KW_CA_FILE; then warms the road up and takes the descriptor level.
    void startRoad(const std::string& extraAllow = "", const std::string& extraCa = "") {
        kwtest::Lab& lab = sharedLab();
        scripted = std::make_unique<kwtest::ScriptedLab>(
            lab, [this](kwtest::LabConn& c, int) { labScript(c, completeBodies); });
        road.startEdge({"refused:1", "closing:2", "svc:3", "stalled:4"});
        Env env{{"KW_ALLOW", "up.example.com=" + scripted->address() +
                                 ",app.example.com=" + lab.address(lab.h2) + extraAllow},
                {"KW_ALLOW_TCP", "refused:1=127.0.0.1:" + std::to_string(closedPort.port()) +
                                     ",closing:2=127.0.0.1:" + std::to_string(closing.port) +
                                     ",svc:3=127.0.0.1:" + std::to_string(svc.port()) +
                                     ",stalled:4=127.0.0.1:" + std::to_string(stalled.port)},
                {"SSL_CERT_FILE", lab.caFile()}};
        if (!extraCa.empty()) {
            kwtest::writeText(road.dir + "/roots.pem", kwtest::readText(road.dir + "/edge/ca.pem") +
                                                           kwtest::readText(extraCa));
            env["KW_CA_FILE"] = road.dir + "/roots.pem";
        }
        road.startAgent(env);
        ASSERT_EQ(get("app.example.com", "/echo").status, 200);
        ASSERT_EQ(get("up.example.com", "/ok").body, "ok");
        std::this_thread::sleep_for(200ms);
        fdLevel = openFds(road.agent->pid());
        ASSERT_GT(fdLevel, 0);
    }

    CurlAnswer get(const std::string& host, const std::string& path) {
        return curl({"-H", "Host: " + host, "-H", "Accept-Encoding: identity", road.url(path)});
    }

    // After a case: both labs answer the next request, the agent has written `logLines` lines
    // in all, and its descriptors are back to their level.
    void expectServedOn(std::size_t logLines) {
        const CurlAnswer a = get("app.example.com", "/echo");
        EXPECT_EQ(a.status, 200) << a.head;
        const CurlAnswer b = get("up.example.com", "/ok");
        EXPECT_EQ(b.status, 200) << b.head;
        EXPECT_EQ(b.body, "ok");
        EXPECT_EQ(road.log().size(), logLines) << road.agent->output();
        EXPECT_LE(fdsSettle(road.agent->pid(), fdLevel + fdSlack), fdLevel + fdSlack)
            << "level " << fdLevel;
    }

    const kwtest::HeldPort closedPort{false};                     // nothing listens there
    ThreadServer closing{[](Sock&, const std::atomic<bool>&) {}}; // closes every connection at once
    HalfCloseService svc;
    FullListener stalled;
    std::atomic<int> completeBodies{0};
    std::unique_ptr<kwtest::ScriptedLab> scripted;
    int fdLevel = 0;
    Road road;
};

// ---- raw session streams
// --------------------------------------------------------------------------

class StreamFaults : public ::testing::Test {
protected:
    void start() {
        kwtest::Lab& lab = sharedLab();
        scripted = std::make_unique<kwtest::ScriptedLab>(
            lab, [this](kwtest::LabConn& c, int) { labScript(c, completeBodies); });
        dir = kwtest::makeTempDir();
        te::Settings s;
        s.state = dir + "/edge";
        s.tokens = {"stream-faults-token"};
        s.events = [](std::string_view) {};
        auto started = te::TrialEdge::start(ioc.get_executor(), s);
        ASSERT_TRUE(started) << started.error().text();
        edge = std::move(*started);
        agent = std::make_unique<kwtest::Process>(
            agentBinary(), std::vector<std::string>{},
            Env{{"KW_ALLOW", "up.example.com=" + scripted->address()},
                {"SSL_CERT_FILE", lab.caFile()},
                {"KW_EDGE", "edge.test"},
                {"KW_EDGE_IP", te::endpointText(edge->agentEndpoint())},
                {"KW_STATE", dir + "/agent"},
                {"KW_JOIN", "stream-faults-token"},
                {"KW_CA_FILE", edge->files().ca}});
        ASSERT_TRUE(kwtest::runUntil(
            ioc, [&] { return edge->link().current() != nullptr; }, 10s))
            << agent->output();
        ASSERT_EQ(statusOf(exchange(okRequest)), 200u) << agent->output();
        std::this_thread::sleep_for(200ms);
        fdLevel = openFds(agent->pid());
        ASSERT_GT(fdLevel, 0);
        startLines = log().size();
    }
    void TearDown() override {
        agent.reset();
        if (edge)
            edge->stop();
        ioc.restart();
        ioc.run_for(50ms);
        edge.reset();
        if (!dir.empty())
            kwtest::removeTree(dir);
    }

    // Writes `request` on a new stream of the session and reads until the agent ends the stream.
    std::string exchange(const std::string& request, milliseconds limit = 15s) {
        std::string got;
        auto task = [&]() -> net::awaitable<void> {
            auto [ec, stream] = co_await edge->link().current()->open();
            CO_ASSERT(!ec);
            stream->setDeadline(Clock::now() + limit);
            auto [wec, wn] = co_await net::async_write(*stream, net::buffer(request), use_tuple);
            (void)wec; // the agent may stop reading once it has refused
            (void)wn;
            std::vector<char> buf(1 << 16);
            for (int i = 0; i < 100000; ++i) {
                auto [rec, n] = co_await stream->async_read_some(net::buffer(buf), use_tuple);
                got.append(buf.data(), n);
                if (rec)
                    break;
            }
            stream->close();
        };
        EXPECT_TRUE(kwtest::runFor(ioc, task, limit + 5s));
        return got;
    }

    std::vector<std::string> log() { return kwtest::logMessages(agent->output()); }

    const std::string okRequest =
        "GET /ok HTTP/1.1\r\nHost: up.example.com\r\nConnection: close\r\n\r\n";
    net::io_context ioc{1};
    std::string dir;
    std::atomic<int> completeBodies{0};
    std::unique_ptr<kwtest::ScriptedLab> scripted;
    std::unique_ptr<te::TrialEdge> edge;
    std::unique_ptr<kwtest::Process> agent;
    int fdLevel = 0;
    std::size_t startLines = 0;
};

} // namespace kwfault
