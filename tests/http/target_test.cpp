/*
 * Checks how request targets are interpreted, which Host header values are accepted, and how
 * response heads and dates are written. The target cases form one table: each row feeds a method
 * and target to the parser, and a single parameterized body compares the outcome. The Host, head
 * and date tests stand alone and share no state with it.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace {

namespace http = kw::http;

struct TargetCase {
    std::string name;
    std::string method;
    std::string target;
    // When false, the three expected strings below are never compared.
    bool valid;
    // Expected after percent-decoding, unlike the query, which is expected exactly as sent.
    std::string path;
    std::string query;
    // Empty also means that hasAuthority must be false.
    std::string authority;
};

class ParseTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, Interprets) {
    const auto& c = GetParam();
    auto got = http::parseTarget(c.method, c.target);
    ASSERT_EQ(got.has_value(), c.valid);
    // The assertion above has already matched validity, so an empty result here is an expected
    // rejection; going on would dereference an empty optional.
    if (!got)
        return;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->rawQuery, c.query);
    EXPECT_EQ(got->authority, c.authority);
    EXPECT_EQ(got->hasAuthority, !c.authority.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ParseTarget,
    ::testing::Values(
        TargetCase{"origin", "GET", "/a/b?x=1&y=2", true, "/a/b", "x=1&y=2", ""},
        TargetCase{"decoded_path_raw_query", "GET", "/a%20b/c%2Fd?q=%20+", true, "/a b/c/d",
                   "q=%20+", ""},
        TargetCase{"second_question_mark_in_query", "GET", "/p?a?b", true, "/p", "a?b", ""},
        TargetCase{"empty_query", "GET", "/config?", true, "/config", "", ""},
        TargetCase{"bad_escape", "GET", "/%zz", false, "", "", ""},
        TargetCase{"cut_escape", "GET", "/a%2", false, "", "", ""},
        TargetCase{"bad_escape_in_query_is_kept", "GET", "/a?%zz", true, "/a", "%zz", ""},
        TargetCase{"asterisk", "OPTIONS", "*", true, "*", "", ""},
        TargetCase{"absolute", "GET", "http://up.example:81/p%41?q", true, "/pA", "q",
                   "up.example:81"},
        TargetCase{"absolute_without_path", "GET", "https://up.example", true, "", "",
                   "up.example"},
        TargetCase{"absolute_userinfo_dropped", "GET", "http://u:p@h/x", true, "/x", "", "h"},
        TargetCase{"relative", "GET", "foo/bar", false, "", "", ""},
        TargetCase{"connect_name_port", "CONNECT", "db:5432", true, "", "", "db:5432"},
        TargetCase{"connect_upper_case_kept", "CONNECT", "DB.Example:05432", true, "", "",
                   "DB.Example:05432"},
        TargetCase{"connect_without_port", "CONNECT", "db", true, "", "", "db"},
        TargetCase{"connect_ipv6", "CONNECT", "[::1]:22", true, "", "", "[::1]:22"},
        TargetCase{"connect_letter_port", "CONNECT", "db:x", false, "", "", ""},
        TargetCase{"connect_empty_port", "CONNECT", "db:", false, "", "", ""},
        TargetCase{"connect_signed_port", "CONNECT", "db:+5", false, "", "", ""},
        TargetCase{"connect_no_host", "CONNECT", ":5432", false, "", "", ""},
        TargetCase{"connect_two_colons", "CONNECT", "a:1:2", false, "", "", ""},
        TargetCase{"connect_path_in_authority", "CONNECT", "db:5432/x", false, "", "", ""},
        TargetCase{"connect_userinfo", "CONNECT", "u@db:5432", false, "", "", ""},
        TargetCase{"connect_unclosed_bracket", "CONNECT", "[::1:22", false, "", "", ""},
        TargetCase{"connect_origin_form", "CONNECT", "/rpc", true, "/rpc", "", ""},
        TargetCase{"method_is_case_sensitive", "connect", "db:5432", false, "", "", ""}),
    [](const auto& p) { return p.param.name; });

TEST(HostHeader, ValidCharacters) {
    // An empty value passes the character check.
    EXPECT_TRUE(http::validHostHeader(""));
    EXPECT_TRUE(http::validHostHeader("Example.COM:8443"));
    EXPECT_TRUE(http::validHostHeader("[::1]:80"));
    EXPECT_FALSE(http::validHostHeader("a b"));
    EXPECT_FALSE(http::validHostHeader("a/b"));
    EXPECT_FALSE(http::validHostHeader("a@b"));
    // The last two bytes are the UTF-8 form of an accented e, so non-ASCII bytes are refused.
    EXPECT_FALSE(http::validHostHeader("caf\xc3\xa9"));
}

TEST(Head, FormatsStatusLineAndKeepsFieldsFromSplittingIt) {
    http::Fields f;
    // CR and LF each become one space, hence the two spaces in the expected line, and no second
    // field appears.
    f.set("X-A", "1\r\nInjected: yes");
    // A space is not allowed in a field name, so this field is expected to be left out entirely.
    f.insert("Bad Name", "x");
    f.set(boost::beast::http::field::content_length, "0");
    std::string out;
    http::appendHead(out, 11, 421, f);
    EXPECT_EQ(out, "HTTP/1.1 421 Misdirected Request\r\nX-A: 1  Injected: yes\r\n"
                   "Content-Length: 0\r\n\r\n");
    out.clear();
    // 299 has no standard reason phrase; the space after the code stays even so. Version 10
    // selects HTTP/1.0.
    http::appendHead(out, 10, 299, {});
    EXPECT_EQ(out, "HTTP/1.0 299 \r\n\r\n");
}

TEST(Head, DateIsImfFixdate) {
    // 1994-11-06 08:49:37 UTC
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    // The day is padded to two digits and the zone is written as GMT.
    EXPECT_EQ(http::httpDate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace
