#pragma once
// The byte splice between two connections: CONNECT tunnels, upgraded requests, the trial edge's
// TCP front and upgrades.
#include "base/conn.hpp"

#include <functional>

namespace kw {

// Copies bytes both ways between `a` and `b`, each as soon as it is read, through one buffer per
// direction (1 KiB, grown to 64 KiB once a read fills it; while its reads are short a direction
// gives the small one back between them and waits with Conn::startWaitReadable, so a quiet
// direction holds no buffer). When one side's reads end, the other
// side's sending direction is closed after the last byte (half-close) and the other direction
// goes on. It ends when both directions have ended, or at once when a read or write fails or
// when a connection that is still being written to is gone (Conn::startWaitGone, for those that
// tell their end: a reset stream, an ended session). It then closes `a`, then `b`, and returns. Cancelling it cancels
// the reads and writes under way, which closes both.
//
// With OnEnd::closeBoth the end of b's data closes `a`, then `b`, instead (the CONNECT tunnel's
// rule for a service that ends first); `a`'s reads may go on (a multiplexed stream's do until
// its peer ends it), and the splice returns once they end.
//
// The splice runs on callbacks, not coroutines: an idle one holds a small state and its two
// waits, which with the connections' own state is what an open tunnel costs.
enum class OnEnd { halfClose, closeBoth };
net::awaitable<void> splice(Conn& a, Conn& b, OnEnd whenBEnds = OnEnd::halfClose);

// The same splice on its own: it owns both connections, and once it has ended (both closed)
// it calls `done` on their executor and then lets the connections go.
void startSplice(ConnPtr a, ConnPtr b, OnEnd whenBEnds, std::function<void()> done);

} // namespace kw
