#pragma once
// The whole road for tests and benches, on loopback: the trial edge and an agent of this build
// tree as child processes in a temp dir of their own, and curl as the viewer. Every listener of
// the edge takes a port of the system's choosing and reports it on its ready lines. Start-up
// failures throw, with the programs' output.
#include "support/process.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kwtest {

using Env = std::map<std::string, std::string>;

// ---- curl as the viewer -----------------------------------------------------------------------

struct CurlAnswer {
    int exit = -1;
    int status = 0;
    std::string head;
    std::string body;

    // The value of the first header line called `name` (ASCII case ignored); empty if none.
    std::string header(std::string_view name) const {
        std::size_t pos = 0;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos)
                end = head.size();
            const std::string_view line(head.data() + pos, end - pos);
            const auto colon = line.find(':');
            if (colon == name.size() &&
                std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                auto v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ')
                    v.remove_prefix(1);
                return std::string(v);
            }
            pos = end + 2;
        }
        return {};
    }
    bool hasHeader(std::string_view name) const {
        return head.find("\r\n" + std::string(name) + ":") != std::string::npos;
    }
};

inline CurlAnswer parseCurl(int exit, const std::string& out) {
    CurlAnswer c;
    c.exit = exit;
    const auto end = out.find("\r\n\r\n");
    c.head = out.substr(0, end);
    c.body = end == std::string::npos ? "" : out.substr(end + 4);
    if (c.head.rfind("HTTP/1.1 ", 0) == 0)
        c.status = std::stoi(c.head.substr(9, 3));
    return c;
}

// A curl run that may go on while the test does something else.
class CurlRun {
public:
    explicit CurlRun(std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", "-S", "-i", "--max-time", "15"});
        p_ = std::make_unique<Process>("/usr/bin/curl", args, Env{});
    }
    CurlAnswer finish() {
        const int rc = p_->wait(std::chrono::seconds(20));
        return parseCurl(rc, p_->output());
    }

private:
    std::unique_ptr<Process> p_;
};

inline CurlAnswer curl(std::vector<std::string> args) { return CurlRun(std::move(args)).finish(); }

// ---- the trial edge and the agent ---------------------------------------------------------------

// A trial edge and one agent joined to it, each a child process, in a temp dir of their own.
class Road {
public:
    Road() : dir(makeTempDir()) {}
    ~Road() {
        agent.reset();
        edge.reset();
        removeTree(dir);
    }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // `tcpTargets` are the CONNECT targets of the edge's TCP fronts. Every listener of the edge
    // takes a port of the system's choosing; the ports are read from its ready lines.
    void startEdge(const std::vector<std::string>& tcpTargets = {}) {
        std::vector<std::string> args{"serve",       "--state",  dir + "/edge", "--name",
                                      "edge.test",   "--listen", "127.0.0.1:0", "--public",
                                      "127.0.0.1:0", "--token",  "road-token"};
        for (const auto& target : tcpTargets) {
            args.push_back("--tcp");
            args.push_back("127.0.0.1:0=" + target);
        }
        edge = std::make_unique<Process>(edgeBinary(), args, Env{});
        const std::string lastLine = tcpTargets.empty() ? "ready " : "target=" + tcpTargets.back();
        if (!edge->waitFor(lastLine, std::chrono::seconds(10)))
            throw std::runtime_error("edge not ready: " + edge->output());
        const std::string out = edge->output();
        agentPort = reportedPort(out, "agents=");
        publicPort = reportedPort(out, "public=");
        for (const auto& target : tcpTargets)
            tcpFronts[target] = reportedPort(out, "tcp=", " target=" + target);
    }

    // The local port of the edge's TCP front for `target`.
    int tcpFront(const std::string& target) const {
        const auto it = tcpFronts.find(target);
        return it == tcpFronts.end() ? 0 : it->second;
    }

    // Starts the agent with the edge settings plus `extra` and waits until its tunnel is up.
    void startAgent(const Env& extra) {
        Env env{{"KW_EDGE", "edge.test"},
                {"KW_EDGE_IP", "127.0.0.1:" + std::to_string(agentPort)},
                {"KW_STATE", dir + "/agent"},
                {"KW_JOIN", "road-token"},
                {"KW_CA_FILE", dir + "/edge/ca.pem"}};
        for (const auto& [k, v] : extra)
            env[k] = v;
        agent = std::make_unique<Process>(agentBinary(), std::vector<std::string>{}, env);
        if (!agent->waitFor("connected to edge.test", std::chrono::seconds(10)))
            throw std::runtime_error("agent not connected: " + agent->output() +
                                     "\nedge: " + edge->output());
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(publicPort) + path;
    }

    // Sends the console's list of names; returns the answer.
    CurlAnswer console(const std::vector<std::string>& names) {
        std::string body = "{\"hosts\":[";
        for (std::size_t i = 0; i < names.size(); ++i)
            body += (i ? ",\"" : "\"") + names[i] + "\"";
        body += "]}";
        return curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data", body,
                     url("/__trial/console")});
    }

    // The agent's log messages (without the date prefix).
    std::vector<std::string> log() { return logMessages(agent->output()); }
    bool logHas(const std::string& message) {
        const auto l = log();
        return std::find(l.begin(), l.end(), message) != l.end();
    }
    std::size_t logCount(const std::string& message) {
        const auto l = log();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), message));
    }
    // Waits until the log holds `message` as a whole line.
    bool waitLog(const std::string& message, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (logHas(message))
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            agent->waitFor(message, std::chrono::milliseconds(50));
        }
    }
    // The first log message that begins with `prefix`; empty when none.
    std::string logStarting(const std::string& prefix) {
        for (const auto& m : log())
            if (m.rfind(prefix, 0) == 0)
                return m;
        return {};
    }

    std::string dir;
    int agentPort = 0;
    int publicPort = 0;
    std::map<std::string, int> tcpFronts;
    std::unique_ptr<Process> edge;
    std::unique_ptr<Process> agent;
};

} // namespace kwtest
