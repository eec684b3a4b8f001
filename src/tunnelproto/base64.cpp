/*
 * Converts bytes to and from base64, padded with the standard alphabet and unpadded with the URL
 * one. The public functions settle alphabet and padding, then hand over to one shared encoder and
 * one shared decoder, which work through a 24-bit value per group of three bytes or four
 * characters. Decoding is strict, so a byte string has a single accepted text in each alphabet.
 */
#include "tunnelproto/proto.hpp"

namespace kw::tunnelproto {
namespace {

constexpr std::string_view stdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const unsigned char> data, std::string_view alphabet, bool pad) {
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                std::uint32_t{data[i + 2]};
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 0)
        return out;
    // The last one or two bytes sit at the top of the 24 bits with zeros below: the byte 0xFF
    // gives "/w==" in the standard alphabet.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2)
        v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2)
        out.push_back(alphabet[(v >> 6) & 63]);
    if (pad)
        out.append(rest == 1 ? 2 : 1, '=');
    return out;
}

// The alphabets differ only in their last two characters, so the rest is found by range.
int digit(char c, std::string_view alphabet) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == alphabet[62])
        return 62;
    if (c == alphabet[63])
        return 63;
    return -1;
}

// Decodes unpadded text; a final group of 2 or 3 characters is allowed, with its unused low
// bits zero.
std::optional<std::vector<unsigned char>> decode(std::string_view text, std::string_view alphabet) {
    // A single leftover character carries six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3 + 2);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, text.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Missing characters count as zero, which keeps the bytes of a short group in their
            // usual places.
            int d = 0;
            if (k < n) {
                d = digit(text[i + k], alphabet);
                if (d < 0)
                    return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (n >= 3)
            out.push_back(static_cast<unsigned char>(v >> 8));
        if (n == 4)
            out.push_back(static_cast<unsigned char>(v));
        // "/w" gives 0xFF0000 and passes; "/x" gives 0xFF1000, whose stray bit would be lost, so
        // it is refused.
        if ((n == 2 && (v & 0xFFFF) != 0) || (n == 3 && (v & 0xFF) != 0))
            return std::nullopt;
    }
    return out;
}

} // namespace

std::string base64Std(std::span<const unsigned char> data) {
    return encode(data, stdAlphabet, true);
}

std::string base64Url(std::span<const unsigned char> data) {
    return encode(data, urlAlphabet, false);
}

std::optional<std::vector<unsigned char>> decodeBase64Std(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // At most two "=" and only at the end; they stand for the missing characters.
    std::size_t pad = 0;
    // A third "=" stays in the text and fails in digit(): "A===" is passed on as "A=".
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    return decode(text.substr(0, text.size() - pad), stdAlphabet);
}

std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text) {
    return decode(text, urlAlphabet);
}

} // namespace kw::tunnelproto
