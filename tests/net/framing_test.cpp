// The HTTP/1.1 framing pieces without I/O: token lists, Content-Length values, field lines and
// the chunked coding of bodies that go out.
#include "net/framing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using Fields = bhttp::fields;

// Joins the three buffers in order into an owned string, so a case can compare the bytes with a
// literal. An empty buffer adds nothing.
std::string text(const std::array<boost::asio::const_buffer, 3>& bufs) {
    std::string out;
    for (const auto& b : bufs)
        out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

TEST(Tokens, ListMatchingIgnoresCaseAndBlanks) {
    struct Case {
        const char* list;
        const char* token;
        bool want;
    };
    // An item must match as a whole: "closed", "close-ish" and ".../10" each start with the token
    // sought and still fail. Empty items are passed over, so "a,,b" finds b, but an empty token
    // matches nothing, not even an empty list.
    const std::vector<Case> cases = {
        {"close", "close", true},
        {"keep-alive, Close", "close", true},
        {" 100-Continue ", "100-continue", true},
        {"\tupgrade\t,x", "UPGRADE", true},
        {"a,,b", "b", true},
        {"closed", "close", false},
        {"close-ish, x", "close", false},
        {"clo se", "close", false},
        {"", "close", false},
        {"", "", false},
        {"keldarwick-tunnel/1", "keldarwick-tunnel/1", true},
        {"keldarwick-tunnel/10", "keldarwick-tunnel/1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kw::hasToken(c.list, c.token), c.want) << '"' << c.list << "\" " << c.token;
}

TEST(Tokens, RepeatedFieldsFormOneList) {
    Fields f;
    f.insert(bhttp::field::connection, "keep-alive");
    // Holds the token sought under another name, so headerList() below would show it if names were
    // ignored.
    f.insert("X-Other", "upgrade");
    // insert() adds a second Connection field beside the first, where set() would replace it.
    f.insert(bhttp::field::connection, "x-a, Upgrade");
    EXPECT_TRUE(kw::headerHasToken(f, bhttp::field::connection, "upgrade"));
    EXPECT_TRUE(kw::headerHasToken(f, bhttp::field::connection, "keep-alive"));
    EXPECT_FALSE(kw::headerHasToken(f, bhttp::field::connection, "close"));
    EXPECT_FALSE(kw::headerHasToken(f, bhttp::field::upgrade, "upgrade"));
    // The fields are joined by a bare comma and their values kept as written, hence one comma
    // without a blank and one with.
    EXPECT_EQ(kw::headerList(f, bhttp::field::connection), "keep-alive,x-a, Upgrade");
    EXPECT_EQ(kw::headerList(f, bhttp::field::upgrade), "");
}

TEST(ContentLength, OneValue) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> want;
    };
    // Only a run of digits counts: signs, blanks and line ends are refused, not skipped as
    // strtoull would. The largest 64-bit number is itself valid, so a refusal needs nullopt rather
    // than a reserved number.
    const std::vector<Case> cases = {
        {"0", 0},
        {"5", 5},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt}, // one past 64 bits
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5,5", std::nullopt}, // a list is for the fields, not for one value
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"5\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kw::parseContentLength(c.value), c.want) << '"' << c.value << '"';
}

TEST(ContentLength, RepeatedFieldsAndListsMustAgree) {
    struct Case {
        const char* name;
        std::vector<const char*> values;
        std::optional<std::uint64_t> want;
    };
    // Blanks around a list's commas are allowed here, but one bad or empty item spoils the whole,
    // even after a good 12. No field at all and a refused one both give nullopt, so the result
    // alone can't tell them apart.
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"one", {"12"}, 12},
        {"duplicate_same", {"12", "12"}, 12},
        {"duplicate_differs", {"12", "13"}, std::nullopt},
        {"list_same", {"12, 12"}, 12},
        {"list_same_tabs", {"12\t,\t12"}, 12},
        {"list_differs", {"12,13"}, std::nullopt},
        {"list_and_field", {"12,12", "12"}, 12},
        {"list_then_other_field", {"12,12", "13"}, std::nullopt},
        {"empty_item", {"12,,12"}, std::nullopt},
        {"trailing_comma", {"12,"}, std::nullopt},
        {"empty", {""}, std::nullopt},
        {"signed", {"+12"}, std::nullopt},
        {"negative", {"-1"}, std::nullopt},
        {"overflow", {"18446744073709551616"}, std::nullopt},
        {"bad_second", {"12", "x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Fresh for each case, as insert() would otherwise pile up the values of earlier ones.
        Fields f;
        f.insert("X-Before", "1");
        for (const char* v : c.values)
            f.insert(bhttp::field::content_length, v);
        EXPECT_EQ(kw::contentLength(f), c.want) << c.name;
    }
}

TEST(FieldLines, NoFieldCanSplitTheHead) {
    std::string out;
    kw::appendField(out, "X-A", "1\r\nInjected: yes");
    kw::appendField(out, "Bad Name", "x");
    kw::appendField(out, "", "x");
    kw::appendField(out, "X:Colon", "x");
    kw::appendField(out, "X-Empty", "");
    EXPECT_EQ(out, "X-A: 1  Injected: yes\r\nX-Empty: \r\n");

    // Line breaks anywhere in a value, also in a long one, each become a space.
    const std::string tail(200, 'v');
    const struct {
        std::string value, want;
    } values[] = {
        {"\r\nfirst", "  first"},
        {"last\n", "last "},
        {"\n\r\r\n", "    "},
        {"a\rb\nc", "a b c"},
        {tail + "\r" + tail + "\n", tail + " " + tail + " "},
    };
    for (const auto& v : values) {
        out.clear();
        kw::appendField(out, "X-V", v.value);
        EXPECT_EQ(out, "X-V: " + v.want + "\r\n") << v.want.size();
    }

    out.clear();
    kw::appendFraming(out, 0);
    kw::appendFraming(out, 18446744073709551615u);
    kw::appendFraming(out, std::nullopt);
    EXPECT_EQ(out, "Content-Length: 0\r\nContent-Length: 18446744073709551615\r\n"
                   "Transfer-Encoding: chunked\r\n");
}

TEST(Chunked, PiecesAndTheLastChunk) {
    struct Case {
        std::size_t size;
        bool chunked;
        std::string want; // with the data written as its size in 'x'
    };
    // Sizes are lowercase hex without leading zeros: 15 gives f, 255 gives ff and 65536, which is
    // 16^4, gives 10000. Size 0 is left out, since a chunk of that size ends a body.
    const std::vector<Case> cases = {
        {1, true, "1\r\nx\r\n"},
        {15, true, "f\r\n" + std::string(15, 'x') + "\r\n"},
        {255, true, "ff\r\n" + std::string(255, 'x') + "\r\n"},
        {65536, true, "10000\r\n" + std::string(65536, 'x') + "\r\n"},
        {3, false, "xxx"},
    };
    for (const auto& c : cases) {
        // Must stay alive until text() has copied the bytes, because buffer() only points into it.
        const std::string data(c.size, 'x');
        const kw::BodyPiece piece(boost::asio::buffer(data), c.chunked);
        EXPECT_EQ(text(piece.buffers()), c.want) << c.size;
    }

    Fields trailers;
    trailers.insert("X-Sum", "abc");
    trailers.insert("Bad Name", "x");
    trailers.insert("X-Split", "a\nb");
    // Trailers follow the rules of field lines: the bad name is gone and the LF is a blank.
    EXPECT_EQ(kw::lastChunk(trailers), "0\r\nX-Sum: abc\r\nX-Split: a b\r\n\r\n");
    // Without trailers the empty line is still needed to end the body.
    EXPECT_EQ(kw::lastChunk({}), "0\r\n\r\n");
}

} // namespace
