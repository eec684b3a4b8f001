#pragma once
// Gives the memory that the allocator holds free back to the system. After a burst of streams
// ends, glibc keeps the freed chunks in its heap, and only what lies at the very top of it is
// returned by itself: the resident size of a long-running agent would stay at its peak.
// malloc_trim releases every whole free page, wherever it lies in the heap.
#include "base/context.hpp"
#include "base/net.hpp"

#include <chrono>
#include <cstddef>

namespace kw::service {

// Bytes the allocator holds free (returned to the system or not).
std::size_t heldFreeBytes();

// Returns free pages to the system when at least `atLeast` bytes are held free; whether it did.
bool returnFreedMemory(std::size_t atLeast = 1 << 20);

// Calls returnFreedMemory every `every` until `ctx` is cancelled.
net::awaitable<void> keepReturningFreedMemory(Context& ctx,
                                              std::chrono::seconds every = std::chrono::seconds(20));

} // namespace kw::service
