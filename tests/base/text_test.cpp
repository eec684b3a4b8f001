#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
    const char* name;
    std::string in;
    std::string want;
};
class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(QuoteTest, quotes) { EXPECT_EQ(kw::quote(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    Text, QuoteTest,
    ::testing::Values(QuoteCase{"plain", "app.example.com", "\"app.example.com\""},
                      QuoteCase{"empty", "", "\"\""},
                      QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{"c_escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                      QuoteCase{"other_control", std::string("x\x01y\x7f", 4), "\"x\\x01y\\x7f\""},
                      QuoteCase{"nul", std::string("a\0b", 3), "\"a\\x00b\""},
                      QuoteCase{"printable_utf8", "b\xc3\xbc" "cher", "\"b\xc3\xbc" "cher\""},
                      QuoteCase{"nbsp", "a\xc2\xa0z", "\"a\\u00a0z\""},
                      QuoteCase{"c1_control", "\xc2\x85", "\"\\u0085\""},
                      QuoteCase{"zero_width_space", "\xe2\x80\x8b", "\"\\u200b\""},
                      QuoteCase{"invalid_utf8", "a\xff\xc3", "\"a\\xff\\xc3\""},
                      QuoteCase{"overlong", "\xc0\xaf", "\"\\xc0\\xaf\""},
                      QuoteCase{"astral_print", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                      QuoteCase{"astral_private", "\xf3\xb0\x80\x80", "\"\\U000f0000\""}),
    [](const auto& p) { return std::string(p.param.name); });

// Text from peers in plain log fields: what %q escapes is escaped the same way, printable text
// (double quotes and backslashes too) stays exactly as it is, and no quotes are added.
TEST(Text, EscapeUnprintableKeepsPrintableText) {
    EXPECT_EQ(kw::escapeUnprintable("app.example.com"), "app.example.com");
    EXPECT_EQ(kw::escapeUnprintable("say \"no\" \\ <b>&"), "say \"no\" \\ <b>&");
    EXPECT_EQ(kw::escapeUnprintable("evil\n\x1b[31mred\r\t"), "evil\\n\\x1b[31mred\\r\\t");
    EXPECT_EQ(kw::escapeUnprintable(std::string("a\0b\x7f", 4)), "a\\x00b\\x7f");
    EXPECT_EQ(kw::escapeUnprintable("b\xc3\xbc" "cher \xc2\x85 \xe2\x80\xae \xff"),
              "b\xc3\xbc" "cher \\u0085 \\u202e \\xff");
    EXPECT_EQ(kw::escapeUnprintable(""), "");
}

TEST(Text, TrimSpaceHandlesUnicodeSpaces) {
    EXPECT_EQ(kw::trimSpace("  a b \t\r\n"), "a b");
    EXPECT_EQ(kw::trimSpace("\xc2\xa0" "x" "\xe3\x80\x80"), "x");
    EXPECT_EQ(kw::trimSpace("\xc2\x85" "x\v\f"), "x");
    EXPECT_EQ(kw::trimSpace(" \t "), "");
    EXPECT_EQ(kw::trimSpace(""), "");
    // A stray continuation byte is not white space and stays.
    EXPECT_EQ(kw::trimSpace(" \x80 "), "\x80");
}

TEST(Text, ToLowerMapsUnicodeAndKeepsInvalidBytes) {
    EXPECT_EQ(kw::toLower("App.Example.COM"), "app.example.com");
    EXPECT_EQ(kw::toLower("B\xc3\x9c" "CHER"), "b\xc3\xbc" "cher");  // Ü -> ü
    EXPECT_EQ(kw::toLower("\xce\xa3"), "\xcf\x83");                     // Σ -> σ
    EXPECT_EQ(kw::toLower("A\xffZ"), "a\xffz");
    EXPECT_EQ(kw::toLower("*.Example.com"), "*.example.com");
}

// Only ASCII letters fold: protocol tokens are ASCII, and a byte past it is compared as it is.
TEST(Text, EqualFoldIgnoresAsciiCaseOnly) {
    EXPECT_TRUE(kw::equalFold("Keep-Alive", "keep-ALIVE"));
    EXPECT_TRUE(kw::equalFold("", ""));
    EXPECT_FALSE(kw::equalFold("gzip", "gzip "));
    EXPECT_FALSE(kw::equalFold("[", "{")); // 0x5B and 0x7B differ by the case bit, not letters
    EXPECT_FALSE(kw::equalFold("\xc3\x9c", "\xc3\xbc"));
}

} // namespace
