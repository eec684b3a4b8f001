#include "edge/client.hpp"

namespace kw::edge {

net::awaitable<Error> Client::serveOnce(Context&) {
    co_return Error("tunnel: the multiplexed session is not in this build yet");
}

} // namespace kw::edge
