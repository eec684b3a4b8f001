// The head decisions of an answer, without a connection: framing, whether the connection stays
// and the fields that go out, from the status, the request and the handler's fields.
#include "http/plan.hpp"

#include "http/target.hpp"
#include "net/framing.hpp"

#include <gtest/gtest.h>

namespace {

namespace http = kw::http;
using http::Framing;

// One row of the table: the facts and the handler's fields go in, the rest is what the plan must
// say. Rows are filled by position, so a new member has to keep this order; badLength comes last
// with a default so that rows without a bad length can leave it out.
struct PlanCase {
    const char* name;
    http::AnswerFacts facts;
    std::vector<std::pair<std::string, std::string>> handlerFields;
    Framing framing;
    std::uint64_t length;
    bool keepOpen;
    std::string fields; // the head's fields as they go out
    std::optional<std::string> badLength = std::nullopt;
};

// Each row becomes a test of its own, named by its `name`, so names must be unique and made of
// letters, digits and underscores.
class Plans : public ::testing::TestWithParam<PlanCase> {};

// Builds the field set, asks for one plan and compares each part of it. Nothing here is
// asynchronous, so a failure points at the decision itself and not at the server around it.
TEST_P(Plans, FramingConnectionAndFields) {
    const PlanCase& tc = GetParam();
    // Fields are inserted rather than set, so a row may give one name twice without losing the
    // first value.
    http::Fields in;
    for (const auto& [name, value] : tc.handlerFields)
        in.insert(name, value);
    // The fields are handed over by move; the plan's own set is the one to look at from here on.
    const http::AnswerPlan plan = http::planAnswer(tc.facts, std::move(in));
    EXPECT_EQ(plan.framing, tc.framing);
    EXPECT_EQ(plan.length, tc.length);
    EXPECT_EQ(plan.keepOpen, tc.keepOpen);
    std::string fields;
    // Comparing the fields as sent also pins their order and spelling. Keep-alive on HTTP/1.0 with
    // a length must give "Content-Length: 2" and then "Connection: keep-alive", each with its
    // CRLF.
    kw::appendFields(fields, plan.fields);
    EXPECT_EQ(fields, tc.fields);
    // Absent and empty differ here: a Content-Length of "" is reported as a bad length with an
    // empty text, whereas a good or missing one gives no value.
    EXPECT_EQ(plan.badLength, tc.badLength);
}

using F = std::vector<std::pair<std::string, std::string>>;
// An empty optional says the size isn't known when the head is planned, which isn't the same as 0.
// With HTTP/1.1, status 200 and no length set, unknown leads to chunked framing, while 0 leads to
// "Content-Length: 0". For a HEAD request a size of 11 is announced, and 0 or unknown add no
// length.
constexpr std::optional<std::uint64_t> unknown;

// Facts: status, HEAD, version, keep-alive, body size known.
INSTANTIATE_TEST_SUITE_P(
    Http, Plans,
    ::testing::Values(
        PlanCase{"length_set", {200, false, 11, true, unknown}, F{{"Content-Length", "5"}},
                 Framing::length, 5, true, "Content-Length: 5\r\n"},
        PlanCase{"chunked_without_length", {200, false, 11, true, unknown}, F{},
                 Framing::chunked, 0, true, "Transfer-Encoding: chunked\r\n"},
        PlanCase{"handler_coding_replaced", {200, false, 11, true, unknown},
                 F{{"Transfer-Encoding", "gzip"}, {"Content-Length", "3"}}, Framing::length, 3,
                 true, "Content-Length: 3\r\n"},
        PlanCase{"ended_without_writes", {200, false, 11, true, 0}, F{}, Framing::length, 0,
                 true, "Content-Length: 0\r\n"},
        PlanCase{"http10_close_delimited", {200, false, 10, true, unknown},
                 F{{"Connection", "keep-alive"}}, Framing::close, 0, false, ""},
        PlanCase{"http10_keep_alive_echoed", {200, false, 10, true, unknown},
                 F{{"Content-Length", "2"}}, Framing::length, 2, true,
                 "Content-Length: 2\r\nConnection: keep-alive\r\n"},
        PlanCase{"http10_without_keep_alive", {200, false, 10, false, unknown},
                 F{{"Content-Length", "2"}, {"Connection", "keep-alive"}}, Framing::length, 2,
                 false, "Content-Length: 2\r\n"},
        PlanCase{"handler_asks_close", {200, false, 11, true, unknown},
                 F{{"Connection", "Keep-Alive, Close"}, {"Content-Length", "2"}},
                 Framing::length, 2, false, "Content-Length: 2\r\nConnection: close\r\n"},
        PlanCase{"server_needs_close", {200, false, 11, false, unknown},
                 F{{"Content-Length", "2"}}, Framing::length, 2, false,
                 "Content-Length: 2\r\nConnection: close\r\n"},
        PlanCase{"no_content_drops_length", {204, false, 11, true, unknown},
                 F{{"Content-Length", "10"}}, Framing::none, 0, true, ""},
        PlanCase{"not_modified_keeps_length", {304, false, 11, true, 0},
                 F{{"Content-Length", "10"}}, Framing::none, 0, true, "Content-Length: 10\r\n"},
        PlanCase{"switching_leaves_connection", {101, false, 11, false, 0},
                 F{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Content-Length", "1"}},
                 Framing::none, 0, false, "Connection: Upgrade\r\nUpgrade: websocket\r\n"},
        PlanCase{"head_counts_dropped_bytes", {200, true, 11, true, 11}, F{}, Framing::none, 0,
                 true, "Content-Length: 11\r\n"},
        PlanCase{"head_nothing_written", {200, true, 11, true, 0}, F{}, Framing::none, 0, true,
                 ""},
        PlanCase{"head_flushed_before_the_end", {200, true, 11, true, unknown}, F{},
                 Framing::none, 0, true, ""},
        PlanCase{"head_keeps_length_set", {200, true, 11, true, 0}, F{{"Content-Length", "5"}},
                 Framing::none, 0, true, "Content-Length: 5\r\n"},
        PlanCase{"bad_length_dropped", {200, false, 11, true, unknown},
                 F{{"Content-Length", "x1"}}, Framing::chunked, 0, true,
                 "Transfer-Encoding: chunked\r\n", "x1"},
        PlanCase{"bad_length_at_the_end", {500, false, 11, true, 0}, F{{"Content-Length", ""}},
                 Framing::length, 0, true, "Content-Length: 0\r\n", ""}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
