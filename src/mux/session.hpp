#pragma once
// MuxSession: one end of a multiplexed session over a single connection. The agent runs it in
// the server role (the edge opens every stream and the agent accepts them); the client role
// opens streams and exists for the trial edge, tests and benches.
//
// Threading: the session runs on its transport's executor (one io_context, one thread). Every
// method is called on that executor, except close(), which any thread may call.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "mux/config.hpp"
#include "mux/error.hpp"
#include "mux/stream.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace kw {

namespace mux::detail {
class SessionImpl;
}

enum class MuxRole { client, server };

// A snapshot of what the session holds (tests, benches, the fuzz target).
struct MuxStats {
    std::size_t streams = 0;         // entries of the stream table
    std::size_t detachedStreams = 0; // of which nobody holds any more (closed, awaiting FIN)
    std::size_t acceptQueued = 0;    // streams waiting for accept
    std::size_t bufferedBytes = 0;   // received bytes not yet read, over the stream table
    std::size_t queuedFrames = 0;    // frames handed to the writer and not yet taken
};

class MuxSession final : public Listener {
public:
    // Validates the settings and starts the receive loop, the writer and (with keepAlive) the
    // keep-alive loop on the connection's executor; sends nothing. Takes ownership of the
    // connection and closes it when the settings are rejected.
    static Result<std::unique_ptr<MuxSession>> create(ConnPtr conn, MuxConfig config, MuxRole role);

    // Ends the session (as close()) if it is still open.
    ~MuxSession() override;
    MuxSession(const MuxSession&) = delete;
    MuxSession& operator=(const MuxSession&) = delete;

    // The next stream the peer opened: sends its ACK and waits until that has been written.
    // Once the session has ended, fails at once with endError(), on every call.
    net::awaitable<std::pair<error_code, ConnPtr>> accept() override;
    net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>> acceptStream();

    // Ends the session with "session shutdown" unless it has already ended. Idempotent and
    // callable from any thread; from another thread the end happens on the executor shortly
    // after the call returns.
    void close() override;

    // Client role: opens a stream (SYN on a window update; ids 1, 3, 5, ...), and waits for the
    // peer's ACK up to openWait. An RST in answer fails with "connection reset".
    net::awaitable<std::pair<error_code, std::unique_ptr<MuxStream>>> open();
    // Client role: the same stream without the wait. The SYN is handed to the writer, so the
    // holder's first write leaves with it (one write, one TLS record); MuxStream::opened()
    // then waits for the ACK. Reads and writes work before the ACK has come. Fails only once
    // the session has ended, with its end error.
    std::pair<error_code, std::unique_ptr<MuxStream>> openNow();

    // Completes when the session has ended, with its end error.
    net::awaitable<error_code> wait();

    bool isEnded() const noexcept;
    error_code endError() const noexcept; // empty while the session is open
    MuxStats stats() const;
    MuxRole role() const noexcept;
    net::any_io_executor get_executor() const noexcept;

private:
    explicit MuxSession(std::shared_ptr<mux::detail::SessionImpl> impl);
    std::shared_ptr<mux::detail::SessionImpl> impl_;
};

} // namespace kw
