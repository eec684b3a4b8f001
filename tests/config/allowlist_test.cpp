/*
 * Checks how the two allowlist texts become tables, and the port and target tests on their own.
 * Both parsers share one case type and one check function: a case carries either the wanted table
 * or the exact error text, so a change of wording fails here as surely as a change of rule. The
 * hostname list takes a default address for entries without one, while the TCP list has no such
 * default and is stricter about addresses. A last test fixes the order of lower-casing and target
 * checking.
 */
#include "config/allowlist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kw::config::Table;

// One parse: the table wanted, or (when `error` is set) the exact error text.
struct ParseCase {
    const char* name;
    // The raw text handed to the parser, with its blanks, letter case and stray commas.
    std::string list;
    // The default address for hostname entries that have no equals sign; the TCP suite never
    // passes it on.
    std::string upstream;
    // Compared only when error is unset, so an empty table with no error means that the parse must
    // succeed and yield nothing.
    Table want;
    std::optional<std::string> error;
};

// Turns either outcome into one line for a failed assertion: a table holding db:5432 with address
// h:2 reads "table: db:5432=h:2".
std::string describe(const kw::Result<Table>& r) {
    if (!r)
        return "error: " + r.error().text();
    std::string s = "table:";
    for (const auto& [k, v] : *r)
        s += " " + k + "=" + v;
    return s;
}

// The fatal assertions guard the dereferences after them, but they return from this helper only,
// not from the test that called it. Callers should therefore do nothing afterwards that depends on
// the result.
void check(const ParseCase& c, const kw::Result<Table>& got) {
    if (c.error) {
        ASSERT_FALSE(got) << describe(got);
        EXPECT_EQ(got.error().text(), *c.error);
    } else {
        ASSERT_TRUE(got) << describe(got);
        EXPECT_EQ(*got, c.want);
    }
}

// GoogleTest accepts only letters, digits and underscores here and needs each name to be unique
// within its suite, which binds the name field of every case.
std::string caseName(const ::testing::TestParamInfo<ParseCase>& p) { return p.param.name; }

class ParseAllowTest : public ::testing::TestWithParam<ParseCase> {};
TEST_P(ParseAllowTest, parses) {
    check(GetParam(), kw::config::parseAllow(GetParam().list, GetParam().upstream));
}

// Shared by the cases whose entry ends up without an address; they must all use the name
// app.example.com for the text to match.
const std::string noAddress =
    "app.example.com has no address; write app.example.com=ADDR:PORT or set KW_UPSTREAM";

INSTANTIATE_TEST_SUITE_P(
    Allow, ParseAllowTest,
    ::testing::Values(
        ParseCase{"lower_cases_name", "App.Example.COM=10.0.0.5:8080", "",
                  {{"app.example.com", "10.0.0.5:8080"}}, {}},
        ParseCase{"trims_name_and_address", " \tApp.Example.COM \n= 10.0.0.5:8080\r ", "",
                  {{"app.example.com", "10.0.0.5:8080"}}, {}},
        ParseCase{"unicode_space_trimmed", "\xc2\xa0" "a.example.com=\xe3\x80\x80" "1.2.3.4:80",
                  "", {{"a.example.com", "1.2.3.4:80"}}, {}},
        ParseCase{"default_address", "app.example.com", "10.0.0.9:443",
                  {{"app.example.com", "10.0.0.9:443"}}, {}},
        // The default is taken unchanged, without trimming.
        ParseCase{"default_address_untrimmed", "app.example.com", " 10.0.0.9:443",
                  {{"app.example.com", " 10.0.0.9:443"}}, {}},
        ParseCase{"no_default_address", "app.example.com", "", {}, noAddress},
        ParseCase{"empty_after_equals_ignores_default", "app.example.com=", "10.0.0.9:443", {},
                  noAddress},
        ParseCase{"blank_after_equals_ignores_default", "app.example.com=  ", "10.0.0.9:443", {},
                  noAddress},
        ParseCase{"address_without_port", "app.example.com=10.0.0.5", "", {},
                  "app.example.com: address \"10.0.0.5\" needs host:port"},
        ParseCase{"bad_default_address", "app.example.com", "lab", {},
                  "app.example.com: address \"lab\" needs host:port"},
        ParseCase{"address_quoted_with_escapes", "a.b.c=x\"\x01", "", {},
                  "a.b.c: address \"x\\\"\\x01\" needs host:port"},
        ParseCase{"unbracketed_ipv6", "a.b.c=fd00::5:443", "", {},
                  "a.b.c: address \"fd00::5:443\" needs host:port"},
        ParseCase{"bracketed_ipv6_without_port", "a.b.c=[fd00::5]", "", {},
                  "a.b.c: address \"[fd00::5]\" needs host:port"},
        ParseCase{"bracketed_ipv6", "a.b.c=[fd00::5]:443", "", {{"a.b.c", "[fd00::5]:443"}}, {}},
        ParseCase{"too_broad_tld", "*.com=1.2.3.4:80", "", {},
                  "*.com is too broad; use *.domain.tld or deeper"},
        ParseCase{"too_broad_star_dot", "*.", "1.2.3.4:80", {},
                  "*. is too broad; use *.domain.tld or deeper"},
        ParseCase{"too_broad_is_lower_cased", "*.COM", "1.2.3.4:80", {},
                  "*.com is too broad; use *.domain.tld or deeper"},
        ParseCase{"wildcard_two_labels", "*.Example.com=10.0.0.9:443", "",
                  {{"*.example.com", "10.0.0.9:443"}}, {}},
        ParseCase{"lone_star", "*", "1.2.3.4:80", {{"*", "1.2.3.4:80"}}, {}},
        ParseCase{"single_label_name", "localhost", "1.2.3.4:80", {{"localhost", "1.2.3.4:80"}},
                  {}},
        ParseCase{"last_entry_wins", "a.example.com=10.0.0.1:80,A.example.com=10.0.0.2:80", "",
                  {{"a.example.com", "10.0.0.2:80"}}, {}},
        ParseCase{"cut_at_first_equals", "x.example.com=a=b:1", "", {{"x.example.com", "a=b:1"}},
                  {}},
        ParseCase{"empty_host", "x.example.com=:8080", "", {{"x.example.com", ":8080"}}, {}},
        ParseCase{"empty_port", "x.example.com=10.0.0.1:", "", {{"x.example.com", "10.0.0.1:"}},
                  {}},
        ParseCase{"skips_empty_pieces", ",, a.b.c=1.2.3.4:1 ,,\t, d.e.f ,", "5.6.7.8:2",
                  {{"a.b.c", "1.2.3.4:1"}, {"d.e.f", "5.6.7.8:2"}}, {}},
        ParseCase{"empty_text", "", "10.0.0.9:443", {}, "KW_ALLOW lists no hostnames"},
        ParseCase{"commas_and_blanks", " , ,\t,", "10.0.0.9:443", {},
                  "KW_ALLOW lists no hostnames"},
        ParseCase{"first_failure_wins", "app.example.com,*.com=1.2.3.4:80", "", {}, noAddress},
        ParseCase{"later_entries_not_read", "*.com=1.2.3.4:80,app.example.com", "", {},
                  "*.com is too broad; use *.domain.tld or deeper"},
        ParseCase{"breadth_before_address", "*.com", "", {},
                  "*.com is too broad; use *.domain.tld or deeper"}),
    caseName);

class ParseAllowTCPTest : public ::testing::TestWithParam<ParseCase> {};
// Only the list goes in, so an upstream set in one of these cases would have no effect.
TEST_P(ParseAllowTCPTest, parses) { check(GetParam(), kw::config::parseAllowTCP(GetParam().list)); }

// The target is given as the parser prints it, trimmed and lower-cased. The second argument
// already includes its double quotes, so that an empty address can be written as a pair of quotes.
std::string badAddress(const std::string& target, const std::string& quoted) {
    return "KW_ALLOW_TCP: " + target + ": address " + quoted + " needs host:port";
}

INSTANTIATE_TEST_SUITE_P(
    AllowTCP, ParseAllowTCPTest,
    ::testing::Values(
        ParseCase{"unset", "", "", {}, {}},
        ParseCase{"commas_and_blanks", " ,, \t ,", "", {}, {}},
        ParseCase{"no_equals", " db ", "", {},
                  "KW_ALLOW_TCP entry \"db\" needs name:port=address:port"},
        ParseCase{"no_equals_quoted_with_escapes", "d\"b\x7f", "", {},
                  "KW_ALLOW_TCP entry \"d\\\"b\\x7f\" needs name:port=address:port"},
        ParseCase{"trimmed_and_lower_cased", " DB:5432 = 10.0.0.7:5432 ", "",
                  {{"db:5432", "10.0.0.7:5432"}}, {}},
        ParseCase{"target_without_port", "db=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"db\" is not name:port"},
        ParseCase{"target_message_shows_lower_case", "DB_1:5432=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"db_1:5432\" is not name:port"},
        ParseCase{"target_port_zero", "db:0=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"db:0\" is not name:port"},
        ParseCase{"target_port_too_big", "db:65536=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"db:65536\" is not name:port"},
        ParseCase{"target_plus_sign_kept", "db:+5432=10.0.0.7:5432", "",
                  {{"db:+5432", "10.0.0.7:5432"}}, {}},
        ParseCase{"target_leading_zero_is_own_key", "db:05432=h:1,db:5432=h:2", "",
                  {{"db:05432", "h:1"}, {"db:5432", "h:2"}}, {}},
        ParseCase{"target_wildcard", "*.db:5432=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"*.db:5432\" is not name:port"},
        ParseCase{"target_ipv6", "[fd00::7]:5432=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"[fd00::7]:5432\" is not name:port"},
        ParseCase{"target_non_ascii", "d\xc3\xa9:5432=10.0.0.7:5432", "", {},
                  "KW_ALLOW_TCP: \"d\xc3\xa9:5432\" is not name:port"},
        ParseCase{"target_ip", "10.0.0.7:5432=10.0.0.7:5432", "",
                  {{"10.0.0.7:5432", "10.0.0.7:5432"}}, {}},
        ParseCase{"address_empty_host", "db:5432=:5432", "", {},
                  badAddress("db:5432", "\":5432\"")},
        ParseCase{"address_no_port", "db:5432=10.0.0.7", "", {},
                  badAddress("db:5432", "\"10.0.0.7\"")},
        ParseCase{"address_port_zero", "db:5432=10.0.0.7:0", "", {},
                  badAddress("db:5432", "\"10.0.0.7:0\"")},
        ParseCase{"address_port_too_big", "db:5432=10.0.0.7:99999", "", {},
                  badAddress("db:5432", "\"10.0.0.7:99999\"")},
        ParseCase{"address_empty", "db:5432= ", "", {}, badAddress("db:5432", "\"\"")},
        ParseCase{"address_keeps_further_equals", "db:5432=a=b:1", "", {{"db:5432", "a=b:1"}},
                  {}},
        ParseCase{"address_ipv6", "db:5432=[fd00::7]:5432", "", {{"db:5432", "[fd00::7]:5432"}},
                  {}},
        ParseCase{"last_entry_wins", "db:5432=10.0.0.7:5432, db:5432=10.0.0.8:5432", "",
                  {{"db:5432", "10.0.0.8:5432"}}, {}},
        ParseCase{"first_failure_wins", "db:5432=10.0.0.7,bad", "", {},
                  badAddress("db:5432", "\"10.0.0.7\"")}),
    caseName);

// A text and the yes or no expected for it, shared by the port and target suites.
struct CheckCase {
    const char* name;
    std::string text;
    bool want;
};
std::string checkName(const ::testing::TestParamInfo<CheckCase>& p) { return p.param.name; }

class ValidPortTest : public ::testing::TestWithParam<CheckCase> {};
TEST_P(ValidPortTest, checks) {
    // The text is added to the message because a bare true against false would not show which
    // input failed.
    EXPECT_EQ(kw::config::validPort(GetParam().text), GetParam().want) << GetParam().text;
}
// A port is an optional plus sign and ASCII digits with a value from 1 to 65535; leading zeros do
// not count against it. The large numbers guard the conversion: 4294967297 is 2^32 + 1 and would
// pass as port 1 if cut to 32 bits, and the twenty nines do not fit in 64 bits at all. Blanks are
// not trimmed, so " 80" fails.
INSTANTIATE_TEST_SUITE_P(
    Port, ValidPortTest,
    ::testing::Values(CheckCase{"one", "1", true}, CheckCase{"max", "65535", true},
                      CheckCase{"typical", "5432", true}, CheckCase{"plus", "+5432", true},
                      CheckCase{"leading_zeros", "0005432", true},
                      CheckCase{"plus_leading_zeros", "+065535", true},
                      CheckCase{"zero", "0", false}, CheckCase{"zeros", "000", false},
                      CheckCase{"minus_zero", "-0", false}, CheckCase{"negative", "-1", false},
                      CheckCase{"above_max", "65536", false},
                      CheckCase{"far_above_max", "99999", false},
                      CheckCase{"int64_overflow", "99999999999999999999", false},
                      CheckCase{"uint32_wrap", "4294967297", false},
                      CheckCase{"empty", "", false}, CheckCase{"sign_only", "+", false},
                      CheckCase{"two_signs", "+-1", false}, CheckCase{"blank", " 80", false},
                      CheckCase{"trailing_blank", "80 ", false},
                      CheckCase{"letters", "http", false}, CheckCase{"hex", "0x50", false},
                      CheckCase{"trailing_letter", "80a", false},
                      CheckCase{"fullwidth_digit", "\xef\xbc\x98\xef\xbc\x90", false}),
    checkName);

class ValidTargetTest : public ::testing::TestWithParam<CheckCase> {};
TEST_P(ValidTargetTest, checks) {
    EXPECT_EQ(kw::config::validTarget(GetParam().text), GetParam().want) << GetParam().text;
}
// Names may hold lower-case letters, digits, dots and hyphens, and their labels are not examined,
// so ".db:1" and "a..b:1" pass. Upper case is refused rather than folded, which means a caller has
// to lower-case first. "[fd00::7]:5432" splits well, but the colons left in the name fail it.
INSTANTIATE_TEST_SUITE_P(
    Target, ValidTargetTest,
    ::testing::Values(CheckCase{"name", "db:5432", true},
                      CheckCase{"dotted", "db.internal-1:5432", true},
                      CheckCase{"ip", "10.0.0.7:5432", true},
                      CheckCase{"leading_dot", ".db:1", true},
                      CheckCase{"empty_label", "a..b:1", true},
                      CheckCase{"plus_port", "db:+5432", true},
                      CheckCase{"max_port", "db:65535", true},
                      // Brackets come off in the split; what stands inside is the name.
                      CheckCase{"bracketed_name", "[db]:5432", true},
                      CheckCase{"no_port", "db", false}, CheckCase{"empty_port", "db:", false},
                      CheckCase{"port_zero", "db:0", false},
                      CheckCase{"port_too_big", "db:65536", false},
                      CheckCase{"empty_name", ":5432", false},
                      CheckCase{"upper_case", "DB:5432", false},
                      CheckCase{"underscore", "db_1:5432", false},
                      CheckCase{"star", "*.db:5432", false},
                      CheckCase{"blank", "d b:5432", false},
                      CheckCase{"ipv6", "[fd00::7]:5432", false},
                      CheckCase{"two_colons", "a:b:5432", false},
                      CheckCase{"non_ascii", "d\xc3\xa9:5432", false},
                      CheckCase{"invalid_utf8", "d\xff:5432", false}),
    checkName);

// Lower-casing runs before the target test, by the Unicode mapping: KELVIN SIGN becomes 'k'.
TEST(AllowTCP, TargetLowerCasedByUnicodeBeforeCheck) {
    // The literal is split because a hex escape takes in every hex digit that follows, and D and B
    // are hex digits; written in one piece, the escape would be out of range.
    const auto got = kw::config::parseAllowTCP("\xe2\x84\xaa" "DB:5432=10.0.0.7:5432");
    // The message is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << got.error().text();
    // Checking the target before lower-casing would refuse it as non-ASCII. The outer parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*got, (Table{{"kdb:5432", "10.0.0.7:5432"}}));
}

} // namespace
