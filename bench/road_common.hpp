#pragma once
// Shared pieces of the whole-road benches, beside the test lab and road (tests/support): CPU
// time read from /proc, the descriptor limit, and percentiles. Every child process is ended by
// PID when its owner goes out of scope.
#include "support/lab.hpp"
#include "support/process.hpp"
#include "support/road.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kwbench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kwtest::Env;
using kwtest::Lab;
using kwtest::Process;
using kwtest::Road;
using kwtest::rssKiB;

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
