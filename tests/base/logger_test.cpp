/*
 * Checks the logger at three levels: the pure formatting of a given time and message, the delivery
 * of lines to a callback from several threads, and the bytes that reach a file descriptor. The
 * last two use the current time, so they compare only the fixed parts of a line.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

TEST(Logger, FormatsUtcWithoutFractions) {
    // 2025-03-14 09:26:53.999 UTC
    const auto t = sys_days{year{2025} / 3 / 14} + hours{9} + minutes{26} + seconds{53} +
                   milliseconds{999};
    EXPECT_EQ(kw::Logger::format(t, "TCP db:5432 opened"),
              "kw-agent 2025/03/14 09:26:53 TCP db:5432 opened\n");
    EXPECT_EQ(kw::Logger::format(t, "ends with newline\n"),
              "kw-agent 2025/03/14 09:26:53 ends with newline\n");
    EXPECT_EQ(kw::Logger::format(t, ""), "kw-agent 2025/03/14 09:26:53 \n");
    EXPECT_EQ(kw::Logger::format(sys_days{year{1999} / 1 / 2}, "x"),
              "kw-agent 1999/01/02 00:00:00 x\n");
}

TEST(Logger, WholeLinesFromManyThreads) {
    std::vector<std::string> lines;
    // The callback appends to a vector without a lock of its own, so the test relies on print
    // calling it for one line at a time.
    kw::Logger log([&](std::string_view l) { lines.emplace_back(l); });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                log.print("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& t : ts)
        t.join();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.rfind("kw-agent ", 0), 0u);
        // The first newline must also be the last character, which rules out two messages joined
        // in one entry.
        EXPECT_EQ(l.find('\n'), l.size() - 1);
    }
}

TEST(Logger, WritesOneLineToFd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        kw::Logger log(fds[1]);
        log.print("hello");
    }
    char buf[128];
    const auto n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    close(fds[1]);
    ASSERT_GT(n, 0);
    std::string s(buf, static_cast<std::size_t>(n));
    // Seven characters are the space, "hello" and the newline.
    EXPECT_EQ(s.substr(s.size() - 7), " hello\n");
    // The timestamp has a fixed width, so any sample date gives the right length.
    EXPECT_EQ(s.size(), std::string("kw-agent 2025/03/14 09:26:53 hello\n").size());
}

} // namespace
