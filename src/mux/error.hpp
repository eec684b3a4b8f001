#pragma once
// Errors of the multiplexed session and its streams. The texts are the ones the edge link logs
// and the HTTP server sees; end of stream is net::error::eof and a passed deadline is
// kw::deadlineReached(), so neither appears here.
#include "base/net.hpp"

#include <boost/system/error_category.hpp>

#include <type_traits>

namespace kw {

enum class MuxErrc {
    streamClosed = 1,     // "stream closed"
    connectionReset,      // "connection reset"
    writeTimeout,         // "connection write timeout"
    sessionShutdown,      // "session shutdown"
    invalidVersion,       // "invalid protocol version"
    invalidMsgType,       // "invalid msg type"
    duplicateStream,      // "duplicate stream initiated"
    recvWindowExceeded,   // "recv window exceeded"
    unexpectedFlag,       // "unexpected flag"
    keepaliveTimeout,     // "keepalive timeout"
    unexpectedGoAway,     // "unexpected go away received"
    remoteProtocolError,  // go-away code 1 from the peer
    remoteInternalError,  // go-away code 2 from the peer
    openTimeout,          // a stream this side opened got no answer within openWait
};

const boost::system::error_category& muxCategory() noexcept;
error_code make_error_code(MuxErrc e) noexcept;

} // namespace kw

template <> struct boost::system::is_error_code_enum<kw::MuxErrc> : std::true_type {};
