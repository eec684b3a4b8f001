/*
 * Makes sure the agent is registered with its edge before a tunnel is opened. A stored record for
 * the same edge settles it without any request; otherwise the join token and the public key are
 * posted and the returned ID is written to the state directory. The key must be loaded first,
 * because the request carries pub().
 */
#include "base/file.hpp"
#include "edge/identity.hpp"
#include "base/text.hpp"
#include "edge/client.hpp"
#include "tunnelproto/proto.hpp"

namespace kw::edge {

namespace {
constexpr std::size_t joinAnswerLimit = 4096;
}

net::awaitable<Status> Client::ensureJoined(Context& ctx) {
    const std::string path = statePath(state, "joined.json");
    auto content = readStateFile(path);
    if (content) {
        auto rec = tunnelproto::decodeJoined(*content);
        // The edge is compared without regard to case. A record for another edge, or one that does
        // not decode, falls through to a new join, which needs a token.
        if (rec && rec->ID >= 1 && toLower(rec->Edge) == toLower(edge)) {
            log->print("joined as agent " + std::to_string(rec->ID));
            co_return Status{};
        }
    } else if (content.error().code() == boost::system::errc::too_many_symbolic_link_levels) {
        // The record could never be written there: stop before the single-use token is spent.
        co_return content.error();
    }
    if (join.empty())
        co_return Error("not joined yet: set KW_JOIN to a join token from the console (it is used once)");

    EdgeRequest req;
    req.method = "POST";
    req.path = "/__kw/agent/join";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = tunnelproto::encode(tunnelproto::JoinRequest{join, pub()});
    auto ex = co_await roundTrip(ctx, req);
    if (!ex)
        co_return Error::wrap("join", ex.error());

    const std::string body = co_await ex->readBody(joinAnswerLimit);
    ex->conn->close();
    const auto answer = tunnelproto::decodeJoinResponse(body);
    // A 200 without an ID counts as a refusal too. The error text comes from the peer, so it is
    // escaped before it can reach a log.
    if (ex->status != 200 || answer.ID == 0)
        co_return Error("join refused (" + std::to_string(ex->status) + "): " +
                        escapeUnprintable(answer.Error));

    const tunnelproto::Joined rec{answer.ID, edge};
    if (auto st = replaceFile(path, tunnelproto::encode(rec), 0600); !st)
        co_return st.error();
    log->print("joined as agent " + std::to_string(answer.ID) + "; KW_JOIN is no longer needed");
    co_return Status{};
}

} // namespace kw::edge
