#include "trial-edge/link.hpp"

#include "base/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <unistd.h>

namespace kw::trialedge {

struct AgentLink::State {
    Events events;
    std::shared_ptr<MuxSession> session;
    unsigned refuse = 0;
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
    auto old = std::exchange(st_->session, s);
    if (old)
        old->close();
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

void AgentLink::event(std::string_view line) const { st_->events(line); }

namespace {

net::awaitable<void> watch(std::shared_ptr<MuxSession> s, std::shared_ptr<AgentLink::State> st) {
    const error_code ec = co_await s->wait();
    st->events("tunnel ended: " + describe(ec));
    if (st->session == s)
        st->session.reset();
}

} // namespace

} // namespace kw::trialedge
