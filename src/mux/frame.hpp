#pragma once
// The frame header of the multiplexed session: 12 bytes, big-endian.
//
//   offset 0  version (always 0)
//          1  type    0 data, 1 window update, 2 ping, 3 go-away
//          2  flags   0x0001 SYN, 0x0002 ACK, 0x0004 FIN, 0x0008 RST
//          4  stream id
//          8  length  data: payload size; window update: increment; ping: opaque value;
//                     go-away: reason code
//
// Only a data frame has a body (length bytes right behind the header). Pure code: no I/O, no
// allocation, no clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kw::mux {

inline constexpr std::size_t headerSize = 12;
inline constexpr std::uint8_t protoVersion = 0;
// Both windows of every stream start here, on both sides; part of the protocol.
inline constexpr std::uint32_t initialWindow = 262144;

enum class FrameType : std::uint8_t { data = 0, windowUpdate = 1, ping = 2, goAway = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 0x0001;
inline constexpr std::uint16_t ack = 0x0002;
inline constexpr std::uint16_t fin = 0x0004;
inline constexpr std::uint16_t rst = 0x0008;
} // namespace flag

// Reason codes carried in a go-away frame's length field.
namespace goaway {
inline constexpr std::uint32_t normal = 0;
inline constexpr std::uint32_t protocolError = 1;
inline constexpr std::uint32_t internalError = 2;
} // namespace goaway

struct FrameHeader {
    std::uint8_t version = protoVersion;
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    std::uint32_t streamId = 0;
    std::uint32_t length = 0;

    bool has(std::uint16_t f) const noexcept { return (flags & f) != 0; }
    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

enum class DecodeStatus {
    ok,
    needMore,   // fewer than 12 bytes
    badVersion, // version other than 0 (checked first)
    badType,    // type greater than 3
};

// Decodes the first 12 bytes of `in`. On badType the other fields are still filled in.
DecodeStatus decodeHeader(std::span<const std::uint8_t> in, FrameHeader& out) noexcept;

void encodeHeader(const FrameHeader& h, std::span<std::uint8_t, headerSize> out) noexcept;
std::array<std::uint8_t, headerSize> encodeHeader(const FrameHeader& h) noexcept;

const char* typeName(FrameType t) noexcept;

} // namespace kw::mux
