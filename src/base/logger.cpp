/*
 * Builds the finished line before taking the lock and hands it on under the lock, so lines from
 * several threads stay whole.
 */
#include "base/logger.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace kw {

Logger::Logger(int fd) : fd_(fd) {}
Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

std::string Logger::format(std::chrono::system_clock::time_point when, std::string_view message) {
    // Floored first, since to_time_t alone may round up to the next second.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char head[64];
    const auto n = std::strftime(head, sizeof head, "kw-agent %Y/%m/%d %H:%M:%S ", &tm);
    std::string line(head, n);
    line.append(message);
    if (message.empty() || message.back() != '\n')
        line.push_back('\n');
    return line;
}

void Logger::print(std::string_view message) {
    const std::string line = format(std::chrono::system_clock::now(), message);
    std::lock_guard lock(mu_);
    // The sink runs with the mutex held, so it must not print through the same Logger.
    if (sink_) {
        sink_(line);
        return;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take only part of the line; the loop goes on from the first byte not yet written.
    while (left > 0) {
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report a broken standard error
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

Logger& processLog() {
    static Logger log(2);
    return log;
}

// The sink keeps a reference, so `log` must outlive it.
LogSink logTo(Logger& log) {
    return [&log](std::string_view message) { log.print(message); };
}

} // namespace kw
