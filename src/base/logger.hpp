#pragma once
// The agent's one logger. Every entry is one whole line on standard error:
//   "kw-agent YYYY/MM/DD HH:MM:SS message\n"   (UTC, no level word, no fractions)
// A line feed is added only when the message does not already end with one. Entries from many
// threads never interleave: each is written with a single write(2) under a mutex.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kw {

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Writes to the given file descriptor (standard error by default).
    explicit Logger(int fd = 2);
    // Hands every finished line to `sink` (tests capture lines this way).
    explicit Logger(Sink sink);

    void print(std::string_view message);

    // The whole line for `message` logged at `when`.
    static std::string format(std::chrono::system_clock::time_point when, std::string_view message);

private:
    std::mutex mu_;
    int fd_ = 2;
    Sink sink_;
};

// Where a component sends its diagnostic messages: one message per call, a line feed is not needed.
// The multiplexer, the HTTP server and the proxy all take one.
using LogSink = std::function<void(std::string_view message)>;

// The process's log: standard error, in the line format above.
Logger& processLog();

// A sink that prints every message through `log`.
LogSink logTo(Logger& log = processLog());

} // namespace kw
