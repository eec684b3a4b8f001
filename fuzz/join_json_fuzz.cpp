// Fuzz target: the agent's readers of the edge's join answer and of joined.json. The same bytes
// go to both.
//
// Checked: a decoded record encodes to text that decodes to the same record; joined.json is
// written without white space and read back with any JSON white space around it; what the
// strict reader accepts is valid JSON (another parser agrees) and has the "id" the lenient
// reader finds; the refusal text made of an answer's "error" stays one printable line.
#include "base/text.hpp"
#include "tunnelproto/proto.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kw::tunnelproto {

bool operator==(const JoinResponse& a, const JoinResponse& b) {
    return a.ID == b.ID && a.Error == b.Error;
}

bool operator==(const Joined& a, const Joined& b) { return a.ID == b.ID && a.Edge == b.Edge; }

} // namespace kw::tunnelproto

namespace {

using namespace kw;
namespace proto = kw::tunnelproto;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Whether the text may hold an escaped half of a surrogate pair. The records' reader reads one
// that stands alone as U+FFFD, as the edge does; the other parser refuses it.
bool mayHoldSurrogate(std::string_view text) {
    for (auto at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
        if (at + 3 < text.size() && (text[at + 2] | 0x20) == 'd' &&
            std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos)
            return true;
    }
    return false;
}

// Valid JSON by an independent parser (which refuses exponents beyond its range as well).
bool validJson(std::string_view text) {
    if (mayHoldSurrogate(text))
        return true;
    boost::json::parse_options opt;
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, opt);
    return !ec || ec == boost::json::error::exponent_overflow;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const proto::JoinResponse answer = proto::decodeJoinResponse(text);
    const std::string answerText = proto::encode(answer);
    check(validJson(answerText));
    check(proto::decodeJoinResponse(answerText) == answer);
    for (const unsigned char c : escapeUnprintable(answer.Error))
        check(c >= ' ' && c != 0x7f);

    const auto joined = proto::decodeJoined(text);
    if (!joined)
        return 0;
    check(validJson(text));
    check(proto::decodeJoinResponse(text).ID == joined->ID);
    const std::string written = proto::encode(*joined);
    check(written.find_first_of("\t\r\n") == std::string::npos);
    check(proto::decodeJoined(written) == *joined);
    check(proto::decodeJoined(" \r\n\t" + written + "\n ") == *joined);
    return 0;
}
