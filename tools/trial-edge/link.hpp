#pragma once
// AgentLink: the edge's hold on the agent's current session, the refusal switch for tunnel
// requests, and the event lines on standard output. A cheap handle: copies share one state.
// One agent at a time: a newer tunnel replaces the older session.
#include "mux/session.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace kw::trialedge {

// Receives one event line (without its line feed).
using Events = std::function<void(std::string_view line)>;

// Writes each line, with a line feed, to standard output in one write.
Events stdoutEvents();

class AgentLink {
public:
    explicit AgentLink(Events events);

    // The agent's session while it is open; null otherwise.
    std::shared_ptr<MuxSession> current() const;
    // Makes `s` the agent's session and closes the one before. When `s` ends, "tunnel ended: "
    // and its end error are reported.
    void attach(std::shared_ptr<MuxSession> s);
    // Closes the current session; false when there is none.
    bool drop();

    // Tunnel requests are answered with `status` while it is not 0.
    void refuse(unsigned status);
    unsigned refusal() const;

    void event(std::string_view line) const;

    struct State; // shared by the copies and the session watchers

private:
    std::shared_ptr<State> st_;
};

} // namespace kw::trialedge
