/*
 * Gives MuxErrc values a boost error category, so that they travel as ordinary error codes with
 * their own texts. make_error_code pairs the enum's number with the single category object, and
 * message() later turns that number back into text. Comparison with generic conditions goes
 * through default_error_condition, which treats one value specially.
 */
#include "mux/error.hpp"

#include <string>

namespace kw {
namespace {

class MuxCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kw.mux"; }

    // The code arrives as a plain int, so a number outside the enum, such as 99, is possible and
    // falls through to the last return.
    std::string message(int ev) const override {
        switch (static_cast<MuxErrc>(ev)) {
        case MuxErrc::stream_closed:
            return "stream closed";
        case MuxErrc::connection_reset:
            return "connection reset";
        case MuxErrc::write_timeout:
            return "connection write timeout";
        case MuxErrc::session_shutdown:
            return "session shutdown";
        case MuxErrc::invalid_version:
            return "invalid protocol version";
        case MuxErrc::invalid_msg_type:
            return "invalid msg type";
        case MuxErrc::duplicate_stream:
            return "duplicate stream initiated";
        case MuxErrc::recv_window_exceeded:
            return "recv window exceeded";
        case MuxErrc::unexpected_flag:
            return "unexpected flag";
        case MuxErrc::keepalive_timeout:
            return "keepalive timeout";
        case MuxErrc::unexpected_go_away:
            return "unexpected go away received";
        case MuxErrc::remote_protocol_error:
            return "go away received: peer reported a protocol error";
        case MuxErrc::remote_internal_error:
            return "go away received: peer reported an internal error";
        case MuxErrc::open_timeout:
            return "stream open timeout";
        }
        return "unknown mux error";
    }

    boost::system::error_condition default_error_condition(int ev) const noexcept override {
        // A reset stream reads like a reset connection to generic code (HTTP server, splice).
        if (static_cast<MuxErrc>(ev) == MuxErrc::connection_reset)
            return make_error_condition(boost::system::errc::connection_reset);
        // The other values stay in this category and so match no generic errc condition.
        return {ev, *this};
    }
};

// Boost compares categories without an id by address, so codes must refer to this one object to
// compare equal.
const MuxCategory category;

} // namespace

const boost::system::error_category& muxCategory() noexcept { return category; }

// A value of 0 would read as success; the enum starts at 1.
error_code make_error_code(MuxErrc e) noexcept { return {static_cast<int>(e), category}; }

} // namespace kw
