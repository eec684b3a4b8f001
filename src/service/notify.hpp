#pragma once
// The service manager's notification socket (NOTIFY_SOCKET): readiness, a status line and
// watchdog pings, one datagram each. Without NOTIFY_SOCKET every call does nothing, so the agent
// started by hand behaves exactly as before.
#include "base/context.hpp"
#include "base/net.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kw::service {

class Notifier {
public:
    // Sends nothing.
    Notifier() = default;
    // Sends to the datagram socket at `address` ("/path", or "@name" for an abstract one);
    // `watchdog` is the manager's limit between pings, zero for none.
    Notifier(std::string_view address, std::chrono::microseconds watchdog);
    // From NOTIFY_SOCKET and WATCHDOG_USEC (the latter only when WATCHDOG_PID is unset or names
    // this process).
    static Notifier fromEnvironment();

    ~Notifier();
    Notifier(Notifier&& other) noexcept;
    Notifier& operator=(Notifier&& other) noexcept;

    bool active() const noexcept { return fd_ >= 0; }
    std::chrono::microseconds watchdogLimit() const noexcept { return watchdog_; }

    void ready() { send("READY=1"); }
    // A line for the manager's status display; line feeds become spaces.
    void status(std::string_view text);
    void watchdog() { send("WATCHDOG=1"); }

    // One datagram of "KEY=VALUE" lines. Best effort: a manager that is gone is not an error.
    void send(std::string_view message);

private:
    int fd_ = -1;
    std::string address_; // sockaddr_un path, with a leading NUL for an abstract name
    std::chrono::microseconds watchdog_{0};
};

// Pings the watchdog every half of its limit until `ctx` is cancelled; returns at once when the
// manager asked for no watchdog.
net::awaitable<void> keepWatchdog(Notifier& notifier, Context& ctx);

} // namespace kw::service
