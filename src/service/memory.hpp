#pragma once
// Gives the memory that the allocator holds free back to the system. After a burst of streams
// ends, glibc keeps the freed chunks in its heap, and only what lies at the very top of it is
// returned by itself: the resident size of a long-running agent would stay at its peak.
// malloc_trim releases every whole free page, wherever it lies in the heap.
#include "base/context.hpp"
#include "base/net.hpp"

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>

namespace kw::service {

// Bytes the allocator holds free (returned to the system or not).
std::size_t heldFreeBytes();

// Returns free pages to the system when at least `atLeast` bytes are held free; whether it did.
bool returnFreedMemory(std::size_t atLeast = 1 << 20);

// Frees the reactor's records of sockets that have closed. Asio keeps one record for every
// socket it watches and, once the socket has closed, keeps it in a free list for the next socket:
// it is never freed. After a burst of connections these records are left scattered through the
// heap, one here and there, and each pins the pages around it that returnFreedMemory could
// otherwise give back (10,000 tunnels that had closed left 2 MiB so held).
//
// A record may still be named by a readiness event the reactor returned before its socket
// closed; such an event is always handled before the reactor waits again. So a record is freed
// only when it was in the free list at the previous call already and has not served a socket
// since; the others are marked for the next call. Calls must be at least one wait of the
// reactor apart (for I/O or a timer), on a thread that runs `ctx`, which has one thread. Returns
// how many records it freed; 0 where the reactor is not the one this knows.
std::size_t releaseClosedSocketRecords(net::execution_context& ctx);

// Calls releaseClosedSocketRecords and then returnFreedMemory every `every` until `ctx` is
// cancelled.
net::awaitable<void> keepReturningFreedMemory(Context& ctx,
                                              std::chrono::seconds every = std::chrono::seconds(20));

} // namespace kw::service
