// The pure parts: frame header codec, settings validation, error texts.
#include "mux/config.hpp"
#include "mux/error.hpp"
#include "mux/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace kw;
using namespace kw::mux;

struct DecodeCase {
    std::string name;
    std::vector<std::uint8_t> wire;
    DecodeStatus want;
    FrameHeader header; // checked when want == ok
};

class FrameDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecode, Status) {
    FrameHeader h{};
    const auto& c = GetParam();
    EXPECT_EQ(decodeHeader(c.wire, h), c.want);
    if (c.want == DecodeStatus::ok) {
        EXPECT_EQ(h, c.header);
        // Encoding gives the same bytes back.
        auto a = encodeHeader(h);
        EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.end()),
                  std::vector<std::uint8_t>(c.wire.begin(), c.wire.begin() + 12));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codec, FrameDecode,
    ::testing::Values(
        DecodeCase{"empty", {}, DecodeStatus::needMore, {}},
        DecodeCase{"eleven_bytes", {0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0}, DecodeStatus::needMore, {}},
        DecodeCase{"ack_window_update",
                   {0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0},
                   DecodeStatus::ok,
                   {0, FrameType::windowUpdate, flag::ack, 1, 0}},
        DecodeCase{"big_endian_fields",
                   {0, 0, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x04, 0x00, 0x00, 0xff},
                   DecodeStatus::ok,
                   {0, FrameType::data, 0x1234, 0xdeadbeef, 262144}},
        DecodeCase{"go_away_code",
                   {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                   DecodeStatus::ok,
                   {0, FrameType::goAway, 0, 0, 1}},
        DecodeCase{"ping_all_flag_bits",
                   {0, 2, 0xff, 0xff, 0, 0, 0, 5, 0, 0, 0, 7},
                   DecodeStatus::ok,
                   {0, FrameType::ping, 0xffff, 5, 7}},
        DecodeCase{"version_one", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, DecodeStatus::badVersion, {}},
        DecodeCase{"version_checked_before_type",
                   {1, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
                   DecodeStatus::badVersion,
                   {}},
        DecodeCase{"type_four", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, DecodeStatus::badType, {}},
        DecodeCase{"type_255", {0, 255, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, DecodeStatus::badType, {}}),
    [](const auto& p) { return p.param.name; });

TEST(FrameEncode, FieldOffsets) {
    auto a = encodeHeader(FrameHeader{0, FrameType::windowUpdate, flag::rst, 0x01020304, 0x05060708});
    const std::array<std::uint8_t, 12> want{0, 1, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(a, want);
}

TEST(MuxConfigDefaults, AreTheProtocolValues) {
    MuxConfig c;
    EXPECT_EQ(c.backlog, 256);
    EXPECT_EQ(c.maxStreams, 16384u);
    EXPECT_TRUE(c.keepAlive);
    EXPECT_EQ(c.pingInterval, std::chrono::seconds(30));
    EXPECT_EQ(c.writeTimeout, std::chrono::seconds(10));
    EXPECT_EQ(c.maxWindow, 262144u);
    EXPECT_EQ(c.openWait, std::chrono::seconds(75));
    EXPECT_EQ(c.closeWait, std::chrono::seconds(300));
    EXPECT_TRUE(static_cast<bool>(c.logSink));
    EXPECT_TRUE(c.validate().has_value());
}

struct ConfigCase {
    std::string name;
    std::function<void(MuxConfig&)> change;
    std::string want; // empty: valid
};

class MuxConfigValidate : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(MuxConfigValidate, FirstError) {
    MuxConfig c;
    GetParam().change(c);
    auto st = c.validate();
    if (GetParam().want.empty()) {
        EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), GetParam().want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MuxConfigValidate,
    ::testing::Values(
        ConfigCase{"agent_values",
                   [](MuxConfig& c) {
                       c.pingInterval = std::chrono::seconds(20);
                       c.logSink = MuxConfig::discardSink();
                   },
                   ""},
        ConfigCase{"backlog_zero", [](MuxConfig& c) { c.backlog = 0; }, "backlog must be positive"},
        ConfigCase{"backlog_one", [](MuxConfig& c) { c.backlog = 1; }, ""},
        ConfigCase{"stream_limit_zero",
                   [](MuxConfig& c) { c.maxStreams = 0; },
                   "stream limit must be positive"},
        ConfigCase{"ping_interval_zero",
                   [](MuxConfig& c) { c.pingInterval = {}; },
                   "keep-alive interval must be positive"},
        ConfigCase{"window_below_minimum",
                   [](MuxConfig& c) { c.maxWindow = 262143; },
                   "max stream window must be at least 262144"},
        ConfigCase{"window_larger", [](MuxConfig& c) { c.maxWindow = 1 << 20; }, ""},
        ConfigCase{"no_log_sink",
                   [](MuxConfig& c) { c.logSink = nullptr; },
                   "no log sink for session diagnostics"},
        ConfigCase{"close_wait_off", [](MuxConfig& c) { c.closeWait = {}; }, ""}),
    [](const auto& p) { return p.param.name; });

TEST(MuxErrors, Texts) {
    const std::vector<std::pair<MuxErrc, std::string>> cases{
        {MuxErrc::stream_closed, "stream closed"},
        {MuxErrc::connection_reset, "connection reset"},
        {MuxErrc::write_timeout, "connection write timeout"},
        {MuxErrc::session_shutdown, "session shutdown"},
        {MuxErrc::invalid_version, "invalid protocol version"},
        {MuxErrc::invalid_msg_type, "invalid msg type"},
        {MuxErrc::duplicate_stream, "duplicate stream initiated"},
        {MuxErrc::recv_window_exceeded, "recv window exceeded"},
        {MuxErrc::unexpected_flag, "unexpected flag"},
        {MuxErrc::keepalive_timeout, "keepalive timeout"},
        {MuxErrc::unexpected_go_away, "unexpected go away received"},
        {MuxErrc::remote_protocol_error, "go away received: peer reported a protocol error"},
        {MuxErrc::remote_internal_error, "go away received: peer reported an internal error"},
    };
    for (auto& [e, text] : cases)
        EXPECT_EQ(make_error_code(e).message(), text);
    EXPECT_TRUE(make_error_code(MuxErrc::connection_reset) == boost::system::errc::connection_reset);
    EXPECT_FALSE(make_error_code(MuxErrc::write_timeout) == boost::system::errc::timed_out);
}

} // namespace
