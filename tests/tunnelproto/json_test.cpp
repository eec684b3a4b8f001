/*
 * Exact texts fix how the join records are written as JSON, and long case tables fix how they are
 * read back. The two decoders differ in strictness: the one for join responses falls back to
 * default fields on bad input, while the one for the joined record returns no value at all. String
 * escaping is checked in both directions, including bytes that are not UTF-8, and round trips tie
 * each decoder to its encoder.
 */
#include "tunnelproto/proto.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tp = kw::tunnelproto;

namespace {

TEST(Records, EncodeExactBytes) {
    EXPECT_EQ(tp::encode(tp::JoinRequest{"tok-123", "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg"}),
              R"({"token":"tok-123","pubkey":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg"})");
    EXPECT_EQ(tp::encode(tp::JoinRequest{"a<b>&\"c", ""}),
              R"({"token":"a\u003cb\u003e\u0026\"c","pubkey":""})");
    // The id is written even when it is zero, but an empty error is left out, so a default
    // response is not an empty object.
    EXPECT_EQ(tp::encode(tp::JoinResponse{}), R"({"id":0})");
    EXPECT_EQ(tp::encode(tp::JoinResponse{42, ""}), R"({"id":42})");
    EXPECT_EQ(tp::encode(tp::JoinResponse{0, "token expired"}),
              R"({"id":0,"error":"token expired"})");
    EXPECT_EQ(tp::encode(tp::Joined{42, "Edge.Example.com"}),
              R"({"id":42,"edge":"Edge.Example.com"})");
    // The smallest int64 has no positive counterpart, so a writer that negated the number before
    // printing its digits would overflow here.
    EXPECT_EQ(tp::encode(tp::Joined{std::numeric_limits<std::int64_t>::min(), ""}),
              R"({"id":-9223372036854775808,"edge":""})");
}

struct EscapeCase {
    const char* name;
    std::string in;
    std::string want; // without the quotes
};
class JsonString : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(JsonString, escapes) {
    EXPECT_EQ(tp::jsonString(GetParam().in), "\"" + GetParam().want + "\"");
}
INSTANTIATE_TEST_SUITE_P(
    Json,
    JsonString,
    ::testing::Values(EscapeCase{"plain", "edge.example.com", "edge.example.com"},
                      EscapeCase{"empty", "", ""},
                      EscapeCase{"quote_backslash", "a\"b\\c", "a\\\"b\\\\c"},
                      EscapeCase{"slash_kept", "a/b", "a/b"},
                      EscapeCase{"short_escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                      EscapeCase{"other_controls", std::string("\x00\x01\x1f", 3),
                                 "\\u0000\\u0001\\u001f"},
                      EscapeCase{"vertical_tab_and_escape", "\v\x1b", "\\u000b\\u001b"},
                      EscapeCase{"html", "<a>&", "\\u003ca\\u003e\\u0026"},
                      EscapeCase{"del_kept", "\x7f", "\x7f"},
                      EscapeCase{"non_ascii_kept",
                                 "b\xc3\xbc"
                                 "cher \xf0\x9f\x98\x80",
                                 "b\xc3\xbc"
                                 "cher \xf0\x9f\x98\x80"},
                      EscapeCase{"line_separators",
                                 "a\xe2\x80\xa8"
                                 "b\xe2\x80\xa9",
                                 "a\\u2028b\\u2029"},
                      EscapeCase{"invalid_bytes", "a\xff\xc3z", "a\\ufffd\\ufffdz"},
                      EscapeCase{"encoded_surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                      EscapeCase{"overlong", "\xc0\xaf", "\\ufffd\\ufffd"}),
    [](const auto& p) { return std::string(p.param.name); });

// The expected id and error are 0 and "" wherever the decoder is meant to leave a field at its
// default, so success and failure look alike in the result.
struct ResponseCase {
    const char* name;
    std::string body;
    std::int64_t id;
    std::string error;
};
class DecodeJoinResponse : public ::testing::TestWithParam<ResponseCase> {};
TEST_P(DecodeJoinResponse, decodes) {
    const auto r = tp::decodeJoinResponse(GetParam().body);
    EXPECT_EQ(r.ID, GetParam().id);
    EXPECT_EQ(r.Error, GetParam().error);
}
// A well-formed value of the wrong type costs only its own field, but a syntax error inside the
// object costs all of them: "broken_later" expects 0 although a valid id of 42 came first. Fields
// must therefore not be reported before the whole object has parsed. Numbers count only as plain
// integers, so 7.0 and 1e2 are refused despite being whole. Keys match without regard to case,
// which makes "ID" a duplicate of "id"; the later one wins unless it is null or mistyped, in which
// case the earlier 5 stays.
INSTANTIATE_TEST_SUITE_P(
    Json,
    DecodeJoinResponse,
    ::testing::Values(
        ResponseCase{"id", R"({"id":42})", 42, ""},
        ResponseCase{"id_zero", R"({"id":0})", 0, ""},
        ResponseCase{"negative_id", R"({"id":-5})", -5, ""},
        ResponseCase{"error_text", R"({"error":"token expired"})", 0, "token expired"},
        ResponseCase{"both_and_white_space", " \r\n\t{ \"id\" : 3 , \"error\" : \"e\" } ", 3, "e"},
        ResponseCase{"keys_ignore_case", R"({"ID":7,"Error":"x"})", 7, "x"},
        ResponseCase{"key_mixed_case", R"({"iD":8,"ERROR":"y"})", 8, "y"},
        ResponseCase{"escaped_key", R"({"\u0069d":9})", 9, ""},
        ResponseCase{"unknown_keys", R"({"name":"a","id":4,"x":{"y":[1,{"z":null}]}})", 4, ""},
        ResponseCase{"int64_max", R"({"id":9223372036854775807})",
                     std::numeric_limits<std::int64_t>::max(), ""},
        ResponseCase{"int64_min", R"({"id":-9223372036854775808})",
                     std::numeric_limits<std::int64_t>::min(), ""},
        // A field that does not decode stays empty; the others are still read.
        ResponseCase{"above_int64", R"({"id":9223372036854775808,"error":"big"})", 0, "big"},
        ResponseCase{"below_int64", R"({"id":-9223372036854775809})", 0, ""},
        ResponseCase{"fraction", R"({"id":1.5,"error":"e"})", 0, "e"},
        ResponseCase{"whole_fraction", R"({"id":7.0})", 0, ""},
        ResponseCase{"exponent", R"({"id":1e2})", 0, ""},
        ResponseCase{"id_as_string", R"({"id":"7","error":"e"})", 0, "e"},
        ResponseCase{"id_true", R"({"id":true})", 0, ""},
        ResponseCase{"id_object", R"({"id":{"v":1},"error":"e"})", 0, "e"},
        ResponseCase{"error_as_number", R"({"error":5,"id":3})", 3, ""},
        ResponseCase{"null_fields", R"({"id":null,"error":null})", 0, ""},
        ResponseCase{"later_duplicate_wins", R"({"id":1,"ID":2})", 2, ""},
        ResponseCase{"null_keeps_earlier", R"({"id":5,"id":null})", 5, ""},
        ResponseCase{"bad_type_keeps_earlier", R"({"id":5,"id":"6"})", 5, ""},
        // Only the first value counts; what follows it is never looked at.
        ResponseCase{"trailing_garbage", R"({"id":42}garbage)", 42, ""},
        ResponseCase{"second_value", R"({"id":42} {"id":43})", 42, ""},
        // Not JSON, not an object, or cut short: nothing is decoded.
        ResponseCase{"empty", "", 0, ""},
        ResponseCase{"white_space_only", " \n", 0, ""},
        ResponseCase{"not_json", "Bad Gateway\n", 0, ""},
        ResponseCase{"html", "<html>error</html>", 0, ""},
        ResponseCase{"array", R"([{"id":1}])", 0, ""},
        ResponseCase{"number", "42", 0, ""},
        ResponseCase{"null", "null", 0, ""},
        ResponseCase{"cut_in_string", R"({"id":42,"error":"tok)", 0, ""},
        ResponseCase{"cut_after_number", R"({"id":42)", 0, ""},
        ResponseCase{"cut_after_comma", R"({"id":42,)", 0, ""},
        ResponseCase{"cut_in_nested", R"({"id":42,"x":[1,2)", 0, ""},
        ResponseCase{"broken_later", R"({"id":42,"x":[1,]})", 0, ""},
        ResponseCase{"trailing_comma", R"({"id":42,})", 0, ""},
        ResponseCase{"leading_zero", R"({"id":042})", 0, ""},
        ResponseCase{"plus_sign", R"({"id":+4})", 0, ""},
        ResponseCase{"lone_minus", R"({"id":-})", 0, ""},
        ResponseCase{"single_quotes", R"({'id':4})", 0, ""},
        ResponseCase{"raw_control_in_string", "{\"id\":4,\"error\":\"a\tb\"}", 0, ""},
        ResponseCase{"bad_escape", R"({"id":4,"error":"\x41"})", 0, ""},
        ResponseCase{"bad_literal", R"({"id":4,"x":nul})", 0, ""},
        ResponseCase{"byte_order_mark", "\xef\xbb\xbf{\"id\":4}", 0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Json, StringsAreUnescaped) {
    EXPECT_EQ(tp::decodeJoinResponse(R"({"error":"a\u0041\n\"\\\/\b\f\r\t"})").Error,
              "aA\n\"\\/\b\f\r\t");
    // Escapes are turned into UTF-8, with hex digits taken in either case: U+20AC splits into
    // 0010, 000010 and 101100, which gives e2 82 ac.
    EXPECT_EQ(tp::decodeJoinResponse(R"({"error":"\u00fc\u20AC"})").Error, "\xc3\xbc\xe2\x82\xac");
    // A surrogate pair is one character; a lone half becomes U+FFFD.
    EXPECT_EQ(tp::decodeJoinResponse(R"({"error":"\ud83d\ude00"})").Error, "\xf0\x9f\x98\x80");
    // The character after a lone high half must not be swallowed as its partner.
    EXPECT_EQ(tp::decodeJoinResponse(R"({"error":"\ud800x"})").Error, "\xef\xbf\xbdx");
    // An escape that follows but is not a low half is decoded on its own, so the "A" is kept after
    // the replacement character.
    EXPECT_EQ(tp::decodeJoinResponse(R"({"error":"\ud800\u0041"})").Error, "\xef\xbf\xbd"
                                                                           "A");
    EXPECT_EQ(tp::decodeJoinResponse(R"({"error":"\udc00"})").Error, "\xef\xbf\xbd");
    // Raw bytes that are not UTF-8 become U+FFFD, one for each byte.
    EXPECT_EQ(tp::decodeJoinResponse("{\"error\":\"a\xff\xe2\x82z\"}").Error,
              "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
    // An escaped NUL is ordinary content. The expected string needs its explicit length, since
    // construction from a plain literal would stop after the "a".
    EXPECT_EQ(tp::decodeJoinResponse(std::string("{\"error\":\"a\\u0000b\"}")).Error,
              std::string("a\0b", 3));
}

// Five hundred nested arrays must pass and twenty thousand must fail, so the limit may lie
// anywhere between. In the deep text the id comes before the nesting, yet 0 is expected: going too
// deep drops the whole record, as a syntax error does.
TEST(Json, NestingIsBounded) {
    std::string ok = R"({"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"id":5})";
    EXPECT_EQ(tp::decodeJoinResponse(ok).ID, 5);
    std::string deep = R"({"id":5,"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    EXPECT_EQ(tp::decodeJoinResponse(deep).ID, 0);
    std::string unclosed = R"({"id":5,"x":)" + std::string(9000, '{');
    EXPECT_EQ(tp::decodeJoinResponse(unclosed).ID, 0);
}

// The text mixes characters that are escaped in different ways on writing: quotes, angle brackets,
// a line feed and U+2028. All of them must come back as the original bytes.
TEST(Json, ResponseRoundTrips) {
    const tp::JoinResponse in{-17, "not \"allowed\" <here>\n\xe2\x80\xa8"};
    const auto out = tp::decodeJoinResponse(tp::encode(in));
    EXPECT_EQ(out.ID, in.ID);
    EXPECT_EQ(out.Error, in.Error);
}

struct JoinedCase {
    const char* name;
    std::string content;
    // An empty optional means the content is refused; a record with default fields means it was
    // accepted but had nothing to fill them.
    std::optional<tp::Joined> want;
};
class DecodeJoined : public ::testing::TestWithParam<JoinedCase> {};
TEST_P(DecodeJoined, decodes) {
    const auto got = tp::decodeJoined(GetParam().content);
    const auto& want = GetParam().want;
    // Stops the test on a mismatch, because the field checks below dereference the result whenever
    // a record is expected.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
        EXPECT_EQ(got->ID, want->ID);
        EXPECT_EQ(got->Edge, want->Edge);
    }
}
// Content must be exactly one object, with nothing but JSON white space around it; a vertical tab
// does not count as such. Unlike in a join response, a wrong type or an id beyond int64 refuses
// the whole record. Missing or null fields are still accepted and give 0 and "".
INSTANTIATE_TEST_SUITE_P(
    Json,
    DecodeJoined,
    ::testing::Values(
        JoinedCase{"record", R"({"id":7,"edge":"EDGE.Example.com"})",
                   tp::Joined{7, "EDGE.Example.com"}},
        JoinedCase{"white_space_around", " \n{\"id\":7,\"edge\":\"e\"}\r\n\t ", tp::Joined{7, "e"}},
        JoinedCase{"extra_keys", R"({"version":2,"id":7,"x":[{}],"edge":"e"})", tp::Joined{7, "e"}},
        JoinedCase{"keys_ignore_case", R"({"ID":7,"Edge":"e"})", tp::Joined{7, "e"}},
        JoinedCase{"key_order_free", R"({"edge":"e","id":7})", tp::Joined{7, "e"}},
        JoinedCase{"negative_id", R"({"id":-3,"edge":"e"})", tp::Joined{-3, "e"}},
        JoinedCase{"missing_fields", "{}", tp::Joined{0, ""}},
        JoinedCase{"null_fields", R"({"id":null,"edge":null})", tp::Joined{0, ""}},
        JoinedCase{"escaped_edge", R"({"id":1,"edge":"a\u003cb"})", tp::Joined{1, "a<b"}},
        JoinedCase{"trailing_garbage", R"({"id":7,"edge":"e"}x)", std::nullopt},
        JoinedCase{"two_objects", R"({"id":7,"edge":"e"}{"id":8})", std::nullopt},
        JoinedCase{"broken", R"({"id":7,"edge":"e")", std::nullopt},
        JoinedCase{"broken_nested", R"({"id":7,"edge":"e","x":[})", std::nullopt},
        JoinedCase{"empty", "", std::nullopt},
        JoinedCase{"null", "null", std::nullopt},
        JoinedCase{"array", R"([{"id":7}])", std::nullopt},
        JoinedCase{"not_json_space_around", "\v{\"id\":7}", std::nullopt},
        JoinedCase{"id_as_string", R"({"id":"7","edge":"e"})", std::nullopt},
        JoinedCase{"id_fraction", R"({"id":7.0,"edge":"e"})", std::nullopt},
        JoinedCase{"id_too_big", R"({"id":9223372036854775808,"edge":"e"})", std::nullopt},
        JoinedCase{"edge_as_number", R"({"id":7,"edge":1})", std::nullopt},
        JoinedCase{"edge_as_array", R"({"id":7,"edge":["e"]})", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Json, JoinedRoundTrips) {
    const tp::Joined in{42, "Edge.Example.com&\"x\"\xff"};
    const auto out = tp::decodeJoined(tp::encode(in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ID, 42);
    EXPECT_EQ(out->Edge, "Edge.Example.com&\"x\"\xef\xbf\xbd"); // invalid bytes do not survive
}

} // namespace
