#pragma once
// HTTP plumbing shared by the edge's fronts: a whole request/answer exchange on a stream, bounded
// body reads and the hop-by-hop header rule. The fronts splice connections with net's splice.
#include "base/conn.hpp"
#include "base/error.hpp"
#include "http/server.hpp"
#include "net/http1.hpp"
#include "net/splice.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kw::trialedge {

using Duration = std::chrono::steady_clock::duration;

// A whole HTTP answer read from a stream.
struct Answer {
    unsigned status = 0;
    http::Fields headers;
    std::string body;
};

// Writes `request` (a complete HTTP/1.1 request) to `s` and reads the whole answer, its body
// at most `bodyLimit` bytes, all within `limit`.
net::awaitable<Result<Answer>>
exchange(Conn& s, std::string_view request, Duration limit, std::size_t bodyLimit);

// Reads a request's whole body: at most `limit` bytes within `timeout`.
net::awaitable<Result<std::string>>
readWholeBody(http::Request& r, std::size_t limit, Duration timeout);

// Whether a header field is hop-by-hop: a field of the connection itself (Connection,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Transfer-Encoding,
// Upgrade) or one that the Connection header `connection` names.
bool hopByHop(std::string_view name, std::string_view connection);

} // namespace kw::trialedge
