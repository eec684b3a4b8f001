/*
 * Translates between the 12 header bytes on the wire and FrameHeader. The byte helpers at the top
 * fix the big-endian order, and both directions use the same offsets, so a layout change must be
 * made in both. Decoding checks version and type, while encoding writes what it is given.
 */
#include "mux/frame.hpp"

namespace kw::mux {
namespace {

std::uint16_t get16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) noexcept {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 0x80 or more would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
void put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

DecodeStatus decodeHeader(std::span<const std::uint8_t> in, FrameHeader& out) noexcept {
    // Short input leaves out untouched.
    if (in.size() < headerSize)
        return DecodeStatus::needMore;
    const std::uint8_t* p = in.data();
    out.version = p[0];
    out.type = static_cast<FrameType>(p[1]);
    out.flags = get16(p + 2);
    out.streamId = get32(p + 4);
    out.length = get32(p + 8);
    if (out.version != protoVersion)
        return DecodeStatus::badVersion;
    // The raw byte is compared, since the cast above accepts any value: 3 passes, 4 gives badType
    // with an unnamed value in out.type.
    if (p[1] > static_cast<std::uint8_t>(FrameType::goAway))
        return DecodeStatus::badType;
    return DecodeStatus::ok;
}

void encodeHeader(const FrameHeader& h, std::span<std::uint8_t, headerSize> out) noexcept {
    std::uint8_t* p = out.data();
    p[0] = h.version;
    p[1] = static_cast<std::uint8_t>(h.type);
    put16(p + 2, h.flags);
    put32(p + 4, h.streamId);
    put32(p + 8, h.length);
}

std::array<std::uint8_t, headerSize> encodeHeader(const FrameHeader& h) noexcept {
    std::array<std::uint8_t, headerSize> a{};
    encodeHeader(h, std::span<std::uint8_t, headerSize>(a));
    return a;
}

const char* typeName(FrameType t) noexcept {
    switch (t) {
    case FrameType::data:
        return "data";
    case FrameType::windowUpdate:
        return "window update";
    case FrameType::ping:
        return "ping";
    case FrameType::goAway:
        return "go-away";
    }
    return "unknown";
}

} // namespace kw::mux
