#pragma once
// An in-memory duplex pipe: two Conns on one executor, each reading what the other writes.
// For tests and the fuzz target, where a peer is needed without sockets. Each direction
// buffers at most `capacity` bytes; a writer beyond that waits until the reader takes some,
// so a peer that stops reading stalls the other side as a TCP peer would.
#include "base/conn.hpp"

#include <cstddef>
#include <utility>

namespace kw {

std::pair<ConnPtr, ConnPtr> makeMemoryPipe(net::any_io_executor ex,
                                           std::size_t capacity = 4 * 1024 * 1024);

} // namespace kw
