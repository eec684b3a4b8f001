#pragma once
// Shared pieces of the whole-road benches: the programs of this build tree (kw-agent,
// kw-trial-edge) started as child processes on free loopback ports, nginx as a TLS lab with a
// throwaway CA, resident memory read from /proc, and percentiles. Everything is ended by PID
// when the bench object goes out of scope.
#include "support/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KW_BUILD_DIR
#error "KW_BUILD_DIR must name the build tree"
#endif

namespace kwbench {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
using kwtest::Process;

inline std::string buildDir() { return KW_BUILD_DIR; }

// Ends the bench: thrown, so that every child process is ended by its owner on the way out.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] inline void die(const std::string& what) { throw Failure(what); }

// Runs a bench's body; a failure is printed and gives exit status 1.
template <class Body> int runBench(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// VmRSS of `pid` in KiB; -1 when it cannot be read.
inline long rssKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Seconds of CPU (user + system) that `pid` has used.
inline double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Raises the soft limit on open descriptors to the hard limit (children inherit it).
inline void raiseFdLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

inline bool runTool(const std::vector<std::string>& argv) {
    Process p(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
              Env{{"PATH", "/usr/bin:/bin"}});
    return p.wait(60s) == 0;
}

// nginx with a certificate for app.example.com from a throwaway CA, on one TLS port that offers
// HTTP/2 and HTTP/1.1. /hello answers a short text.
class Lab {
public:
    Lab() : dir(kwtest::makeTempDir()), port(kwtest::freePort()) {
        const std::string d = dir + "/";
        if (!runTool({"/usr/bin/openssl",
                      "req",
                      "-x509",
                      "-newkey",
                      "ec",
                      "-pkeyopt",
                      "ec_paramgen_curve:prime256v1",
                      "-nodes",
                      "-keyout",
                      d + "ca.key",
                      "-out",
                      d + "ca.crt",
                      "-subj",
                      "/CN=kw bench CA",
                      "-days",
                      "2",
                      "-addext",
                      "basicConstraints=critical,CA:TRUE",
                      "-addext",
                      "keyUsage=critical,keyCertSign"}))
            die("openssl ca");
        writeText(d + "lab.ext", "subjectAltName=DNS:app.example.com\n");
        if (!runTool({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "lab.key", "-out",
                      d + "lab.csr", "-subj", "/CN=app.example.com"}) ||
            !runTool({"/usr/bin/openssl", "x509", "-req", "-in", d + "lab.csr", "-CA", d + "ca.crt",
                      "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "lab.crt", "-days",
                      "2", "-extfile", d + "lab.ext"}))
            die("openssl leaf");
        runTool({"/bin/mkdir", "-p", d + "tmp"});
        std::ostringstream c;
        c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "pid " << d << "nginx.pid;\nerror_log " << d << "error.log warn;\n"
          << "events { worker_connections 4096; }\n"
          << "http {\n  access_log off;\n"
          << "  client_body_temp_path " << d << "tmp/body;\n"
          << "  proxy_temp_path " << d << "tmp/proxy;\n"
          << "  fastcgi_temp_path " << d << "tmp/fastcgi;\n"
          << "  uwsgi_temp_path " << d << "tmp/uwsgi;\n"
          << "  scgi_temp_path " << d << "tmp/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
          << "    ssl_certificate " << d << "lab.crt;\n"
          << "    ssl_certificate_key " << d << "lab.key;\n"
          << "    keepalive_requests 1000000;\n    http2_max_requests 1000000;\n"
          << "    location = /hello { default_type text/plain; return 200 \"hello from the "
             "lab\\n\"; }\n"
          << "  }\n}\n";
        writeText(d + "nginx.conf", c.str());
        nginx_ = std::make_unique<Process>(
            "/usr/sbin/nginx",
            std::vector<std::string>{"-p", dir, "-c", d + "nginx.conf", "-e", d + "error.log"},
            Env{{"PATH", "/usr/bin:/bin"}});
    }
    ~Lab() {
        nginx_.reset();
        kwtest::removeTree(dir);
    }
    std::string caFile() const { return dir + "/ca.crt"; }
    int pid() const { return nginx_->pid(); }

    std::string dir;
    int port;

private:
    std::unique_ptr<Process> nginx_;
};

// The trial edge and one agent joined to it.
class Road {
public:
    Road()
        : dir(kwtest::makeTempDir()), agentPort(kwtest::freePort()),
          publicPort(kwtest::freePort()) {}
    ~Road() {
        agent.reset();
        edge.reset();
        kwtest::removeTree(dir);
    }

    // `tcp`: (local port, target) pairs of the edge's TCP front.
    void start(const Env& agentEnv, const std::vector<std::pair<int, std::string>>& tcp = {}) {
        std::vector<std::string> args{"serve",
                                      "--state",
                                      dir + "/edge",
                                      "--name",
                                      "edge.test",
                                      "--listen",
                                      "127.0.0.1:" + std::to_string(agentPort),
                                      "--public",
                                      "127.0.0.1:" + std::to_string(publicPort),
                                      "--token",
                                      "bench-token"};
        for (const auto& [port, target] : tcp) {
            args.push_back("--tcp");
            args.push_back("127.0.0.1:" + std::to_string(port) + "=" + target);
        }
        edge =
            std::make_unique<Process>(buildDir() + "/tools/trial-edge/kw-trial-edge", args, Env{});
        if (!edge->waitFor("ready ", 10s))
            die("edge not ready: " + edge->output());
        Env env{{"KW_EDGE", "edge.test"},
                {"KW_EDGE_IP", "127.0.0.1:" + std::to_string(agentPort)},
                {"KW_STATE", dir + "/agent"},
                {"KW_JOIN", "bench-token"},
                {"KW_CA_FILE", dir + "/edge/ca.pem"}};
        for (const auto& [k, v] : agentEnv)
            env[k] = v;
        agent = std::make_unique<Process>(buildDir() + "/src/app/kw-agent",
                                          std::vector<std::string>{}, env);
        if (!agent->waitFor("connected to edge.test", 10s))
            die("agent not connected: " + agent->output() + "\nedge: " + edge->output());
    }

    std::string dir;
    int agentPort;
    int publicPort;
    std::unique_ptr<Process> edge;
    std::unique_ptr<Process> agent;
};

// The p-th percentile (0..100) of `v`, which is sorted in place.
template <class T> T percentile(std::vector<T>& v, double p) {
    if (v.empty())
        return T{};
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace kwbench
