#include "mux/error.hpp"

#include <string>

namespace kw {
namespace {

class MuxCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.mux"; }

    std::string message(int ev) const override {
        switch (static_cast<MuxErrc>(ev)) {
        case MuxErrc::streamClosed:
            return "stream closed";
        case MuxErrc::connectionReset:
            return "connection reset";
        case MuxErrc::writeTimeout:
            return "connection write timeout";
        case MuxErrc::sessionShutdown:
            return "session shutdown";
        case MuxErrc::invalidVersion:
            return "invalid protocol version";
        case MuxErrc::invalidMsgType:
            return "invalid msg type";
        case MuxErrc::duplicateStream:
            return "duplicate stream initiated";
        case MuxErrc::recvWindowExceeded:
            return "recv window exceeded";
        case MuxErrc::unexpectedFlag:
            return "unexpected flag";
        case MuxErrc::keepaliveTimeout:
            return "keepalive timeout";
        case MuxErrc::unexpectedGoAway:
            return "unexpected go away received";
        case MuxErrc::remoteProtocolError:
            return "go away received: peer reported a protocol error";
        case MuxErrc::remoteInternalError:
            return "go away received: peer reported an internal error";
        case MuxErrc::openTimeout:
            return "stream open timeout";
        }
        return "unknown mux error";
    }

    boost::system::error_condition default_error_condition(int ev) const noexcept override {
        // A reset stream reads like a reset connection to generic code (HTTP server, splice).
        if (static_cast<MuxErrc>(ev) == MuxErrc::connectionReset)
            return make_error_condition(boost::system::errc::connection_reset);
        return {ev, *this};
    }
};

const MuxCategory category;

} // namespace

const boost::system::error_category& muxCategory() noexcept { return category; }

error_code make_error_code(MuxErrc e) noexcept { return {static_cast<int>(e), category}; }

} // namespace kw
