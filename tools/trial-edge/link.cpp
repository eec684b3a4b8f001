/*
 * Keeps one State that all copies of a handle share: the current session, the refusal status, the
 * figures for the page and a numbered history of lines. attach puts a session in and spawns a
 * detached watcher, which holds both the session and the State and so doesn't depend on the handle
 * that started it. Lines reach the history through record, which opens the bell that waitAfter
 * sleeps on; a reader alternates entriesAfter and waitAfter, passing the last number it saw.
 * Nothing here locks, so callers and watchers must not run at the same time on different threads.
 */
#include "trial-edge/link.hpp"

#include "base/error.hpp"
#include "base/gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>

#include <string>
#include <unistd.h>

namespace kw::trialedge {

struct AgentLink::State {
    Events events;
    std::shared_ptr<MuxSession> session;
    unsigned refuse = 0;
    Snapshot shown;
    std::deque<Entry> history;
    std::uint64_t lastSeq = 0;
    // Opened at every new entry; made on the first wait, on the waiter's executor.
    std::unique_ptr<Gate> bell;

    void record(std::string_view line) {
        history.push_back(Entry{++lastSeq, std::chrono::system_clock::now(), std::string(line)});
        // Numbers are not reused when old entries go: after 501 lines the history holds 2 to 501,
        // and a reader asking after 0 starts at 2.
        if (history.size() > historyLimit)
            history.pop_front();
        if (bell)
            bell->open();
    }
    void tunnelChanged(bool up) {
        shown.up = up;
        shown.since = std::chrono::system_clock::now();
    }
};

namespace {

net::awaitable<void> watch(std::shared_ptr<MuxSession> s, std::shared_ptr<AgentLink::State> st);

} // namespace

Events stdoutEvents() {
    return [](std::string_view line) {
        std::string out(line);
        out += '\n';
        std::size_t off = 0;
        while (off < out.size()) {
            // A short write leaves the rest for the next turn: if 8 of 20 bytes are taken, the
            // next call starts at byte 8. An error or 0 gives up on the rest of the line.
            const ssize_t n = ::write(1, out.data() + off, out.size() - off);
            if (n <= 0)
                break;
            off += static_cast<std::size_t>(n);
        }
    };
}

AgentLink::AgentLink(Events events) : st_(std::make_shared<State>()) {
    st_->events = events ? std::move(events) : stdoutEvents();
}

std::shared_ptr<MuxSession> AgentLink::current() const {
    if (st_->session && st_->session->isEnded())
        st_->session.reset();
    return st_->session;
}

void AgentLink::attach(std::shared_ptr<MuxSession> s) {
    // The new session is in place before the old one closes, so the old one's watcher finds
    // another session here and leaves the shown state alone.
    auto old = std::exchange(st_->session, s);
    if (old)
        old->close();
    st_->tunnelChanged(true);
    // Fetched first because the next statement moves `s` away, and the order in which call
    // arguments are evaluated is not fixed.
    auto ex = s->get_executor();
    net::co_spawn(ex, watch(std::move(s), st_), net::detached);
}

bool AgentLink::drop() {
    auto s = current();
    if (!s)
        return false;
    s->close();
    return true;
}

void AgentLink::refuse(unsigned status) { st_->refuse = status; }

unsigned AgentLink::refusal() const { return st_->refuse; }

void AgentLink::event(std::string_view line) const {
    st_->events(line);
    st_->record(line);
}

void AgentLink::notice(std::string_view line) const { st_->record(line); }

void AgentLink::tunnelOpened(std::string agent, std::string hosts) {
    st_->shown.agent = std::move(agent);
    st_->shown.hosts = std::move(hosts);
}

void AgentLink::consoleNames(std::vector<std::string> names) { st_->shown.console = std::move(names); }

AgentLink::Snapshot AgentLink::snapshot() const {
    Snapshot s = st_->shown;
    s.refusing = st_->refuse;
    return s;
}

std::vector<AgentLink::Entry> AgentLink::entriesAfter(std::uint64_t seq) const {
    std::vector<Entry> out;
    for (const auto& e : st_->history)
        if (e.seq > seq)
            out.push_back(e);
    return out;
}

net::awaitable<void> AgentLink::waitAfter(std::uint64_t seq,
                                          std::chrono::steady_clock::duration limit) const {
    // Covers a line recorded between the caller's last read and this call; without the check the
    // caller would sleep although there is something to send.
    if (st_->lastSeq > seq)
        co_return;
    // The coroutine keeps its own reference, so the State outlives the wait even if the handle is
    // destroyed meanwhile.
    auto st = st_;
    if (!st->bell)
        st->bell = std::make_unique<Gate>(co_await net::this_coro::executor);
    net::steady_timer limitTimer(co_await net::this_coro::executor, limit);
    using namespace net::experimental::awaitable_operators;
    co_await (st->bell->wait() || limitTimer.async_wait(use_tuple));
}

namespace {

net::awaitable<void> watch(std::shared_ptr<MuxSession> s, std::shared_ptr<AgentLink::State> st) {
    const error_code ec = co_await s->wait();
    const std::string line = "tunnel ended: " + describe(ec);
    st->events(line);
    st->record(line);
    // If B replaced A, A's watcher still reports that A ended but must not clear B or mark the
    // tunnel down.
    if (st->session == s) {
        st->session.reset();
        st->tunnelChanged(false);
    }
}

} // namespace

} // namespace kw::trialedge
