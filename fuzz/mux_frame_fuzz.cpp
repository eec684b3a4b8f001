// Fuzz target: the frame header codec. Decodes headers back to back (skipping data payloads as
// the receive loop does) and checks that every header that decodes encodes to the same bytes.
#include "mux/frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kw::mux;
    std::size_t pos = 0;
    while (pos < size) {
        FrameHeader h;
        const auto st = decodeHeader({data + pos, size - pos}, h);
        if (st == DecodeStatus::needMore) {
            if (size - pos >= headerSize)
                std::abort();
            break;
        }
        if (st != DecodeStatus::ok)
            break;
        const auto again = encodeHeader(h);
        if (std::memcmp(again.data(), data + pos, headerSize) != 0)
            std::abort();
        pos += headerSize;
        if (h.type == FrameType::data)
            pos += std::min<std::size_t>(h.length, size - pos);
    }
    return 0;
}
