/*
 * Table-driven checks hold the Base64 encoders and decoders to exact texts in the standard and URL
 * alphabets. One table sends each sample through both encoders and back through both decoders,
 * while two tables of malformed text share a case type and feed one decoder each. The last test
 * fixes the texts of 32-byte and 18-byte values.
 */
#include "tunnelproto/proto.hpp"

#include <gtest/gtest.h>

namespace tp = kw::tunnelproto;

namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct EncodeCase {
    // Becomes the suffix of the test name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<unsigned char> data;
    std::string std;
    std::string url;
};
class Base64Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encode, bothAlphabetsRoundTrip) {
    const auto& c = GetParam();
    EXPECT_EQ(tp::base64Std(c.data), c.std);
    EXPECT_EQ(tp::base64Url(c.data), c.url);
    // A failed decode never equals a vector, so the empty case also shows that empty text decodes
    // successfully to no bytes.
    EXPECT_EQ(tp::decodeBase64Std(c.std), c.data);
    EXPECT_EQ(tp::decodeBase64Url(c.url), c.data);
}

// "fo" is 01100110 01101111, cut into 011001, 100110 and 1111 filled up with two zero bits: 25,
// 38, 60, or "Zm8". The bytes fb ff bf give 62, 63, 62, 63, the two values whose characters differ
// between the alphabets.
INSTANTIATE_TEST_SUITE_P(
    Base64,
    Base64Encode,
    ::testing::Values(EncodeCase{"empty", {}, "", ""},
                      EncodeCase{"one", bytes("f"), "Zg==", "Zg"},
                      EncodeCase{"two", bytes("fo"), "Zm8=", "Zm8"},
                      EncodeCase{"three", bytes("foo"), "Zm9v", "Zm9v"},
                      EncodeCase{"six", bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
                      EncodeCase{"alphabet_ends", {0xfb, 0xff, 0xbf}, "+/+/", "-_-_"},
                      EncodeCase{"high_bits", {0xff, 0xfe}, "//4=", "__4"}),
    [](const auto& p) { return std::string(p.param.name); });

struct RejectCase {
    const char* name;
    std::string text;
};
class Base64StdReject : public ::testing::TestWithParam<RejectCase> {};
TEST_P(Base64StdReject, rejected) { EXPECT_FALSE(tp::decodeBase64Std(GetParam().text)); }
// Each byte string has one accepted text. "Zg==" ends in sextet 100000, whose low four bits belong
// to no byte; "Zh==" sets one of them and is refused instead of also decoding to "f".
INSTANTIATE_TEST_SUITE_P(Base64,
                         Base64StdReject,
                         ::testing::Values(RejectCase{"unpadded", "Zg"},
                                           RejectCase{"short_padding", "Zg="},
                                           RejectCase{"three_pads", "Z==="},
                                           RejectCase{"only_padding", "===="},
                                           RejectCase{"padding_inside", "Zg==Zm9v"},
                                           RejectCase{"nonzero_unused_bits", "Zh=="},
                                           RejectCase{"url_alphabet", "-_-_"},
                                           RejectCase{"line_feed", "Zm9v\n"},
                                           RejectCase{"inner_line_feed", "Zm\n9v"},
                                           RejectCase{"blank", "Zm9 v"},
                                           RejectCase{"not_base64", "not base64!"}),
                         [](const auto& p) { return std::string(p.param.name); });

class Base64UrlReject : public ::testing::TestWithParam<RejectCase> {};
TEST_P(Base64UrlReject, rejected) { EXPECT_FALSE(tp::decodeBase64Url(GetParam().text)); }
// Five characters leave one sextet after a full group, and six bits cannot make a byte.
INSTANTIATE_TEST_SUITE_P(Base64,
                         Base64UrlReject,
                         ::testing::Values(RejectCase{"padded", "Zg=="},
                                           RejectCase{"std_alphabet", "+/+/"},
                                           RejectCase{"impossible_length", "Zm9vY"},
                                           RejectCase{"nonzero_unused_bits", "Zh"},
                                           RejectCase{"line_feed", "Zm9v\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Base64, KeySizedTexts) {
    // 32 bytes: 44 padded characters in the key file, 43 unpadded as key text.
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<unsigned char>(i);
    // The bytes 1e 1f are left over after ten groups of three; they give sextets 7, 33 and 60,
    // hence "Hh8" and one pad.
    EXPECT_EQ(tp::base64Std(seed), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(tp::base64Url(seed), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    // 18 bytes: 24 characters, no padding in either alphabet.
    const std::array<unsigned char, 18> zeros{};
    EXPECT_EQ(tp::base64Url(zeros), std::string(24, 'A'));
}

} // namespace
