#pragma once
// Errors of the multiplexed session and its streams. The texts are the ones the edge link logs
// and the HTTP server sees; end of stream is net::error::eof and a passed deadline is
// kw::deadlineReached(), so neither appears here.
#include "base/net.hpp"

#include <boost/system/error_category.hpp>

#include <type_traits>

namespace kw {

enum class MuxErrc {
    stream_closed = 1,      // "stream closed"
    connection_reset,       // "connection reset"
    write_timeout,          // "connection write timeout"
    session_shutdown,       // "session shutdown"
    invalid_version,        // "invalid protocol version"
    invalid_msg_type,       // "invalid msg type"
    duplicate_stream,       // "duplicate stream initiated"
    recv_window_exceeded,   // "recv window exceeded"
    unexpected_flag,        // "unexpected flag"
    keepalive_timeout,      // "keepalive timeout"
    unexpected_go_away,     // "unexpected go away received"
    remote_protocol_error,  // go-away code 1 from the peer
    remote_internal_error,  // go-away code 2 from the peer
    open_timeout,           // a stream this side opened got no answer within openWait
};

const boost::system::error_category& muxCategory() noexcept;
error_code make_error_code(MuxErrc e) noexcept;

} // namespace kw

template <> struct boost::system::is_error_code_enum<kw::MuxErrc> : std::true_type {};
