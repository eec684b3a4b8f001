/*
 * Checks a session's settings before use and supplies the two ready-made log sinks. validate stops
 * at the first bad setting.
 */
#include "mux/config.hpp"

#include "mux/frame.hpp"

#include <cstdio>
#include <string>

namespace kw {

Status MuxConfig::validate() const {
    if (backlog < 1)
        return Error("backlog must be positive");
    if (maxStreams < 1)
        return Error("stream limit must be positive");
    // Checked even when keepAlive is off.
    if (pingInterval <= Duration::zero())
        return Error("keep-alive interval must be positive");
    // Streams start with a receive window of initialWindow, so a smaller maximum would contradict
    // credit already granted.
    if (maxWindow < mux::initialWindow)
        return Error("max stream window must be at least 262144");
    if (!logSink)
        return Error("no log sink for session diagnostics");
    return {};
}

MuxConfig::LogSink MuxConfig::stderrSink() {
    return [](std::string_view line) {
        std::string s = "mux: ";
        s.append(line);
        s.push_back('\n');
        // One call writes the whole line, so lines from several threads do not mix.
        std::fwrite(s.data(), 1, s.size(), stderr);
    };
}

// Does nothing yet is not an empty function, so validate accepts it.
MuxConfig::LogSink MuxConfig::discardSink() {
    return [](std::string_view) {};
}

} // namespace kw
