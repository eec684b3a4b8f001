// The request a lab gets for a request of the edge, and the lab's answer head as the edge gets
// it: whole requests and heads in, whole requests and heads out, no sockets.
#include "agent/outbound.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = kw::http;
namespace up = kw::upstream;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Uses insert() and not set(), which would replace an earlier field of the same name: the cases
// with two Cookie, Set-Cookie, Trailer or X-Forwarded-For lines need both to arrive as separate
// fields. Beast keeps fields of equal name next to each other, so a repeated name listed further
// down ends up right behind its first occurrence.
http::Fields fields(const Lines& lines) {
    http::Fields f;
    for (const auto& [k, v] : lines)
        f.insert(k, v);
    return f;
}

// The fields one per line, "Name: value", in order.
std::string show(const http::Fields& f) {
    std::string s;
    // name_string() gives the name as it was stored, so the expected texts are case-sensitive
    // although lookups in the fields are not. That is how "x-forwarded-for" going in and
    // "X-Forwarded-For" coming out becomes a checked result.
    for (const auto& field : f)
        s += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return s;
}

// The request line as the lab's URL, the Host, the body, then the fields.
std::string show(const up::Request& r, const up::BodySource* edgeBody) {
    // Host and path are joined with nothing between them, so the target "*" shows as ":443*" and a
    // missing leading slash would be visible.
    std::string s = r.method + " " + r.url.scheme + "://" + r.url.host + r.url.path;
    if (!r.url.rawQuery.empty())
        s += "?" + r.url.rawQuery;
    // Printed apart from the URL because the two differ: the URL's host carries the port to dial
    // (":443"), the Host value is the bare name.
    s += " host=" + r.host;
    // Compares addresses, not contents: " body" means the very object the edge supplied was passed
    // on, " other body" that something else was put in its place. A null body prints nothing.
    if (r.body)
        s += r.body == edgeBody ? " body" : " other body";
    // Tests whether a length is set, not whether it is non-zero: a length of 0 would print "
    // length=0", which the empty body case does not expect.
    if (r.contentLength)
        s += " length=" + std::to_string(*r.contentLength);
    // The line break ends the request line even when no fields follow, so each expected request
    // has at least one "\n".
    return s + "\n" + show(r.headers);
}

// A body that is never read: only whether it is attached counts.
class NoBody final : public up::BodySource {
public:
    boost::asio::awaitable<std::pair<kw::error_code, std::size_t>>
    read(boost::asio::mutable_buffer) override {
        // Ends at once with zero bytes, which is what the interface asks for at the end of a body.
        // The tests run no io_context, so this coroutine has nothing to drive it.
        co_return std::pair{kw::error_code(boost::asio::error::eof), std::size_t{0}};
    }
    const up::Fields& trailers() override { return none; }
    // A member because trailers() returns a reference, which has to stay valid after the call.
    // Nothing fills it.
    up::Fields none;
};

// The rows are filled in by position, so a member added or moved here shifts the values of each
// row. New members belong at the end with a default, like the last two, which most rows leave out.
struct OutboundCase {
    // Becomes part of the GoogleTest name through the lambda at the end of the suite, so it must
    // be unique within the table and hold only letters, digits and underscores.
    const char* name;
    std::string method;
    // The raw target in any form: a path, an absolute URL or "*". A well-formed query goes out
    // byte for byte ("b=2&a=%41+c" keeps its order and escapes). One with a bad part is rebuilt:
    // "b=2&a=1&c=%zz;x" loses the "c" pair and comes out sorted by key as "a=1&b=2".
    std::string target;
    std::string host; // the request's host as the server found it
    // Fields named in Connection count as hop-by-hop too: "keep-alive, X-Hop" removes X-Hop along
    // with Connection itself, while X-Keep stays. An Upgrade field survives only when Connection
    // lists the upgrade token.
    Lines in;
    // Field order is part of the check. Ordinary fields keep their order, and those written anew
    // follow them: "TE: trailers", then for an upgrade Connection and Upgrade, and forwarding
    // fields as For, Proto, Host even when the edge sent Host first.
    std::string want; // show() of the outbound request, or "error: " and its text
    // The parsed length, given separately from the Content-Length line in `in`; a row about a
    // sized body sets both. The line itself stays among the outbound fields, where the transport
    // ignores it and goes by this value.
    std::optional<std::uint64_t> contentLength = std::nullopt;
    bool chunked = false;
};

class Outbound : public ::testing::TestWithParam<OutboundCase> {};

TEST_P(Outbound, isTheEdgesRequestPointedAtThePublicName) {
    const auto& c = GetParam();
    http::Request in;
    in.method = c.method;
    in.target = c.target;
    // Cuts at the first "?", so "/a?x=1" gives "x=1" and any later "?" stays in the query. Without
    // one, rawQuery keeps its default.
    if (const auto q = c.target.find('?'); q != std::string::npos)
        in.rawQuery = c.target.substr(q + 1);
    in.host = c.host;
    in.headers = fields(c.in);
    in.contentLength = c.contentLength;
    in.chunked = c.chunked;
    // Passed in every case, even for GET, so the expected text shows when it gets attached: with
    // length 4 or chunked it is, with length 0 or with neither it is not.
    NoBody body;
    const auto out = kw::agent::outboundRequest(in, &body);
    // Folds both outcomes into one string, so an unexpected error or an unexpected success fails
    // with its full text in the message.
    EXPECT_EQ(out ? show(*out, &body) : "error: " + out.error().text(), c.want);
}

// The session cookie is cut out of a Cookie line and its neighbours are kept: "a=1; <session>;
// b=2" becomes "a=1; b=2". A line holding nothing else disappears entirely instead of going out
// empty. Forwarded is dropped in any spelling and no X-Forwarded field is made up in its place.
INSTANTIATE_TEST_SUITE_P(
    Proxy,
    Outbound,
    ::testing::Values(
        OutboundCase{"public_name_over_https",
                     "GET",
                     "/a%2Fb/c?x=1",
                     "App.Example.com:8443",
                     {{"Host", "App.Example.com:8443"}, {"Accept", "*/*"}},
                     "GET https://app.example.com:443/a%2Fb/c?x=1 host=app.example.com\n"
                     "Accept: */*\n"},
        OutboundCase{"absolute_form_path",
                     "GET",
                     "http://app.example.com/p/q?z=1",
                     "app.example.com",
                     {},
                     "GET https://app.example.com:443/p/q?z=1 host=app.example.com\n"},
        OutboundCase{"asterisk",
                     "OPTIONS",
                     "*",
                     "app.example.com",
                     {},
                     "OPTIONS https://app.example.com:443* host=app.example.com\n"},
        OutboundCase{"hop_by_hop_and_the_named_ones",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"Connection", "keep-alive, X-Hop"},
                      {"X-Hop", "1"},
                      {"Keep-Alive", "timeout=5"},
                      {"Proxy-Connection", "keep-alive"},
                      {"Proxy-Authorization", "Basic eA=="},
                      {"Proxy-Authenticate", "Basic"},
                      {"TE", "gzip"},
                      {"Trailer", "X-Sum"},
                      {"Upgrade", "websocket"},
                      {"X-Keep", "2"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"
                     "X-Keep: 2\n"},
        OutboundCase{"te_trailers_kept",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"TE", "deflate, Trailers"}, {"Accept", "*/*"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"
                     "Accept: */*\n"
                     "TE: trailers\n"},
        OutboundCase{"upgrade_asked_for",
                     "GET",
                     "/ws",
                     "app.example.com",
                     {{"Connection", "keep-alive, Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Key", "k"}},
                     "GET https://app.example.com:443/ws host=app.example.com\n"
                     "Sec-WebSocket-Key: k\n"
                     "Connection: Upgrade\n"
                     "Upgrade: websocket\n"},
        OutboundCase{"upgrade_to_an_unprintable_protocol",
                     "GET",
                     "/ws",
                     "app.example.com",
                     {{"Connection", "Upgrade"}, {"Upgrade", "web\xc3\xb6socket"}},
                     "error: client tried to switch to invalid protocol \"web\xc3\xb6socket\""},
        OutboundCase{"forwarding_fields_of_the_edge_only",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"X-Forwarded-Host", "app.example.com"},
                      {"X-Forwarded-For", "203.0.113.7"},
                      {"Forwarded", "for=192.0.2.1"},
                      {"X-Forwarded-Proto", "https"},
                      {"X-Forwarded-For", "198.51.100.2"},
                      {"Accept", "*/*"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"
                     "Accept: */*\n"
                     "X-Forwarded-For: 203.0.113.7\n"
                     "X-Forwarded-For: 198.51.100.2\n"
                     "X-Forwarded-Proto: https\n"
                     "X-Forwarded-Host: app.example.com\n"},
        OutboundCase{"forwarding_and_host_fields_in_any_case",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"host", "app.example.com"},
                      {"x-forwarded-for", "203.0.113.7"},
                      {"FORWARDED", "for=192.0.2.1"},
                      {"X-Other", "1"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"
                     "X-Other: 1\n"
                     "X-Forwarded-For: 203.0.113.7\n"},
        OutboundCase{"no_forwarding_fields_added",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"Forwarded", "for=192.0.2.1"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"},
        OutboundCase{"viewer_and_session_cookie_dropped",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"X-Kw-Viewer", "alice@example.com"},
                      {"Cookie", "a=1; __Secure-kw_session=xyz; b=2"},
                      {"Cookie", "__Secure-kw_session=xyz"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"
                     "Cookie: a=1; b=2\n"},
        OutboundCase{"only_the_session_cookie",
                     "GET",
                     "/",
                     "app.example.com",
                     {{"Cookie", "__Secure-kw_session=xyz"}},
                     "GET https://app.example.com:443/ host=app.example.com\n"},
        OutboundCase{"query_reencoded",
                     "GET",
                     "/echo?b=2&a=1&c=%zz;x",
                     "app.example.com",
                     {},
                     "GET https://app.example.com:443/echo?a=1&b=2 host=app.example.com\n"},
        OutboundCase{"valid_query_as_received",
                     "GET",
                     "/echo?b=2&a=%41+c",
                     "app.example.com",
                     {},
                     "GET https://app.example.com:443/echo?b=2&a=%41+c host=app.example.com\n"},
        OutboundCase{"body_with_length",
                     "POST",
                     "/up",
                     "app.example.com",
                     {{"Content-Length", "4"}},
                     "POST https://app.example.com:443/up host=app.example.com body length=4\n"
                     "Content-Length: 4\n",
                     4},
        OutboundCase{"chunked_body",
                     "PUT",
                     "/up",
                     "app.example.com",
                     {{"Transfer-Encoding", "chunked"}},
                     "PUT https://app.example.com:443/up host=app.example.com body\n",
                     std::nullopt,
                     true},
        OutboundCase{"empty_body_is_none",
                     "POST",
                     "/up",
                     "app.example.com",
                     {{"Content-Length", "0"}},
                     "POST https://app.example.com:443/up host=app.example.com\n"
                     "Content-Length: 0\n",
                     0}),
    [](const auto& p) { return std::string(p.param.name); });

struct AnswerHeadCase {
    const char* name;
    Lines lab;
    std::string edge; // the edge's fields after the copy, behind what it held before
};

class AnswerHead : public ::testing::TestWithParam<AnswerHeadCase> {};

// Into an empty head and into one that already holds a field: the same fields, in order.
TEST_P(AnswerHead, leavesOutHopByHopAndKeepsAnnouncedTrailers) {
    // `before` serves twice: it selects whether the head starts with a field, and it is the
    // expected prefix. It must therefore match what show() prints for the inserted field, line
    // break included.
    for (const std::string before : {"", "Date: Thu, 17 Dec 2026 07:00:00 GMT\n"}) {
        http::Fields edge;
        if (!before.empty())
            edge.insert("Date", "Thu, 17 Dec 2026 07:00:00 GMT");
        // The lab's head is built afresh for each pass and handed over as a temporary, so the
        // first pass may consume it without emptying the second.
        kw::agent::copyAnswerHead(fields(GetParam().lab), edge);
        EXPECT_EQ(show(edge), before + GetParam().edge) << "edge held: " << before;
        edge.insert("X-Later", "1"); // the head stays usable after a move
        // show() walks the fields in order; this finds one by name, so both ways into the head are
        // tried after the copy.
        EXPECT_EQ(edge["X-Later"], "1");
    }
}

// Two Trailer lines are merged into one field behind the rest: "X-Sum" and "X-Check" become
// "Trailer: X-Sum, X-Check" after Content-Type, although the first came before it. Set-Cookie
// lines must stay separate, since cookies cannot be joined by commas.
INSTANTIATE_TEST_SUITE_P(Proxy,
                         AnswerHead,
                         ::testing::Values(AnswerHeadCase{"hop_by_hop_left_out",
                                                          {{"Connection", "close, X-Hop"},
                                                           {"X-Hop", "1"},
                                                           {"Keep-Alive", "timeout=5"},
                                                           {"Transfer-Encoding", "chunked"},
                                                           {"Content-Type", "text/plain"},
                                                           {"Set-Cookie", "a=1"},
                                                           {"Set-Cookie", "b=2"}},
                                                          "Content-Type: text/plain\n"
                                                          "Set-Cookie: a=1\n"
                                                          "Set-Cookie: b=2\n"},
                                           AnswerHeadCase{"announced_trailers_as_one_field",
                                                          {{"Trailer", "X-Sum"},
                                                           {"Content-Type", "text/plain"},
                                                           {"Trailer", "X-Check"}},
                                                          "Content-Type: text/plain\n"
                                                          "Trailer: X-Sum, X-Check\n"},
                                           AnswerHeadCase{"nothing", {}, ""}),
                         [](const auto& p) { return std::string(p.param.name); });

struct SwitchCase {
    const char* name;
    // The protocol the request asked for; empty when it asked for none, in which case any switch
    // is refused.
    std::string requested;
    Lines answer;
    std::string error; // empty: the switch is taken
};

class Switch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switch, onlyToTheProtocolAskedFor) {
    const auto s = kw::agent::checkSwitch(GetParam().requested, fields(GetParam().answer));
    // Success is compared as empty text, so a single check covers the taken and the refused
    // switches.
    EXPECT_EQ(s ? "" : s.error().text(), GetParam().error);
}

// Protocol names and the Connection token match in any case. Without "Upgrade" in Connection the
// answer counts as naming no protocol, hence the "" in that error despite its Upgrade field. A
// name with a control character is reported as invalid rather than as a mismatch, with the tab
// written out as backslash and "t".
INSTANTIATE_TEST_SUITE_P(
    Proxy,
    Switch,
    ::testing::Values(
        SwitchCase{"asked", "websocket", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, ""},
        SwitchCase{
            "other_case", "websocket", {{"Connection", "upgrade"}, {"Upgrade", "WebSocket"}}, ""},
        SwitchCase{"not_asked",
                   "",
                   {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
                   "lab switched protocols without being asked to"},
        SwitchCase{"other_protocol",
                   "websocket",
                   {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
                   "lab tried to switch protocol \"h2c\" when \"websocket\" was requested"},
        SwitchCase{"no_connection_upgrade",
                   "websocket",
                   {{"Upgrade", "websocket"}},
                   "lab tried to switch protocol \"\" when \"websocket\" was requested"},
        SwitchCase{"unprintable",
                   "websocket",
                   {{"Connection", "Upgrade"}, {"Upgrade", "web\tsocket"}},
                   "lab tried to switch to invalid protocol \"web\\tsocket\""}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
