#pragma once
// AgentLink: the edge's hold on the agent's current session, the refusal switch for tunnel
// requests, and the event lines on standard output. A cheap handle: copies share one state.
// One agent at a time: a newer tunnel replaces the older session.
#include "mux/session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

    // An event line: to the event sink and to the console page's event stream.
    void event(std::string_view line) const;
    // A line for the console page's event stream only (each viewer request).
    void notice(std::string_view line) const;

    // What the console page shows. The tunnel's agent and names are told by the agent front
    // just before attach; the names by the console once the agent took them.
    void tunnelOpened(std::string agent, std::string hosts);
    void consoleNames(std::vector<std::string> names);
    struct Snapshot {
        std::string agent;  // id of the agent of the last tunnel; empty before the first
        std::string hosts;  // its web names, comma-separated
        bool up = false;
        std::chrono::system_clock::time_point since; // of the tunnel's last change
        std::vector<std::string> console;
        unsigned refusing = 0;
    };
    Snapshot snapshot() const;

    // The page's event stream: lines numbered from 1, the newest `historyLimit` kept.
    struct Entry {
        std::uint64_t seq = 0;
        std::chrono::system_clock::time_point time;
        std::string line;
    };
    static constexpr std::size_t historyLimit = 500;
    // The kept entries after `seq`.
    std::vector<Entry> entriesAfter(std::uint64_t seq) const;
    // Completes when an entry after `seq` exists or `limit` passed.
    net::awaitable<void> waitAfter(std::uint64_t seq, std::chrono::steady_clock::duration limit) const;

    struct State; // shared by the copies and the session watchers

private:
    std::shared_ptr<State> st_;
};

} // namespace kw::trialedge
