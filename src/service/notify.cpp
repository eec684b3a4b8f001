/*
 * Sends short datagrams to a Unix socket whose address and ping limit come from the caller or the
 * environment. The constructor checks the address and opens the descriptor; a descriptor of -1
 * marks the object inactive, and every message passes through one method that tests it. A
 * coroutine pings at half the limit, so it needs both an open socket and a nonzero limit.
 */
#include "service/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kw::service {

namespace {

std::string_view var(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

// A decimal number without sign or anything around it; nullopt otherwise.
std::optional<unsigned long long> number(std::string_view text) {
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

} // namespace

Notifier::Notifier(std::string_view address, std::chrono::microseconds watchdog) {
    sockaddr_un sa{};
    // The size must stay below that of sun_path to leave room for a path's closing NUL. A refused
    // address leaves fd_ at -1.
    if (address.size() < 2 || address.size() >= sizeof sa.sun_path ||
        (address.front() != '/' && address.front() != '@'))
        return;
    address_ = address;
    if (address_.front() == '@')
        address_.front() = '\0';
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The limit is kept only with an open socket, so watchdogLimit() stays zero after a failure.
    if (fd_ >= 0)
        watchdog_ = watchdog;
}

Notifier Notifier::fromEnvironment() {
    const std::string_view address = var("NOTIFY_SOCKET");
    if (address.empty())
        return {};
    std::chrono::microseconds watchdog{0};
    const auto usec = number(var("WATCHDOG_USEC"));
    const std::string_view pid = var("WATCHDOG_PID");
    // A WATCHDOG_PID that is not a plain number gives nullopt, which equals no process id, so the
    // limit is ignored.
    if (usec && *usec > 0 && (pid.empty() || number(pid) == static_cast<unsigned long long>(::getpid())))
        watchdog = std::chrono::microseconds(*usec);
    return Notifier(address, watchdog);
}

Notifier::~Notifier() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left with -1, so the descriptor is closed once, by its new owner.
Notifier::Notifier(Notifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)),
      watchdog_(other.watchdog_) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        address_ = std::move(other.address_);
        watchdog_ = other.watchdog_;
    }
    return *this;
}

void Notifier::status(std::string_view text) {
    std::string message = "STATUS=";
    // A line break would end the STATUS value and begin another "KEY=VALUE" line.
    for (char c : text)
        message.push_back(c == '\n' || c == '\r' ? ' ' : c);
    send(message);
}

void Notifier::send(std::string_view message) {
    if (fd_ < 0)
        return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    // A path counts its closing NUL, already there from the zeroed struct; an abstract name must
    // not, as each byte counted belongs to the name. "/run/a" adds 7 to the offset, "@ab" adds 3.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                            (address_.front() == '/' ? 1 : 0));
    // Only an interrupted call is repeated, three tries at most; after another error the message
    // is dropped.
    for (int tries = 0; tries < 3; ++tries) {
        if (::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                     len) >= 0 ||
            errno != EINTR)
            return;
    }
}

net::awaitable<void> keepWatchdog(Notifier& notifier, Context& ctx) {
    using namespace net::experimental::awaitable_operators;
    const auto every = notifier.watchdogLimit() / 2;
    if (!notifier.active() || every <= std::chrono::microseconds::zero())
        co_return;
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!ctx.cancelled()) {
        notifier.watchdog();
        timer.expires_after(every);
        co_await (timer.async_wait(use_tuple) || ctx.wait());
    }
}

} // namespace kw::service
