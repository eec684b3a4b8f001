#pragma once
// MuxConfig: the settings of one multiplexed session. Defaults are the protocol's; the agent
// changes pingInterval (20 s) and logSink (discard). Tests shrink the durations.
#include "base/error.hpp"
#include "base/logger.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kw {

struct MuxConfig {
    using Duration = std::chrono::steady_clock::duration;
    using LogSink = kw::LogSink;

    // Streams the peer may have opened that are not accepted yet; a SYN beyond is refused (RST).
    int backlog = 256;
    // Most streams the session tracks at once: waiting for accept, held, or closed here and
    // awaiting the peer's FIN. At the limit a SYN first ends the close wait of the oldest stream
    // nobody holds any more (RST), and is refused with RST when there is none.
    std::size_t maxStreams = 16384;
    // Whether the session sends keep-alive pings.
    bool keepAlive = true;
    // Wait before each keep-alive ping (counted from the previous answer).
    Duration pingInterval = std::chrono::seconds(30);
    // Limit for handing a frame to the writer and getting it written; also how long a
    // keep-alive answer is awaited.
    Duration writeTimeout = std::chrono::seconds(10);
    // Largest receive window per stream; credit goes back once half of it has been read.
    std::uint32_t maxWindow = 262144;
    // How long a stream this side opens waits for the peer's ACK (client role only).
    Duration openWait = std::chrono::seconds(75);
    // After a local close, how long the peer's FIN is awaited before the stream is reset;
    // zero or less turns the limit off.
    Duration closeWait = std::chrono::seconds(300);
    // Destination of the session's own diagnostic lines; an empty function is no destination
    // at all (rejected by validate). The default writes to standard error.
    LogSink logSink = stderrSink();

    // The first configuration error, if any.
    Status validate() const;

    static LogSink stderrSink();
    static LogSink discardSink();
};

} // namespace kw
