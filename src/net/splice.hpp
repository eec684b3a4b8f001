#pragma once
// The byte splice between two connections: CONNECT tunnels, upgraded requests, the trial edge's
// TCP front and upgrades.
#include "base/conn.hpp"

namespace kw {

// Copies bytes both ways between `a` and `b`, each as soon as it is read, through one buffer per
// direction (4 KiB, grown to 64 KiB once a read fills it). When one side's reads end, the other
// side's sending direction is closed after the last byte (half-close) and the other direction
// goes on. It ends when both directions have ended, or at once when a read or write fails or
// when a connection that is still being written to is gone (Conn::waitGone: a reset stream, an
// ended session). It then closes `a`, then `b`, and returns.
//
// With OnEnd::closeBoth the end of b's data closes `a`, then `b`, instead (the CONNECT tunnel's
// rule for a service that ends first); `a`'s reads may go on (a multiplexed stream's do until
// its peer ends it), and the splice returns once they end.
enum class OnEnd { halfClose, closeBoth };
net::awaitable<void> splice(Conn& a, Conn& b, OnEnd whenBEnds = OnEnd::halfClose);

} // namespace kw
