#include "http/target.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdio>
#include <ctime>

namespace kw::http {
namespace {

// Plain range tests do not depend on the locale and stay defined for negative chars, unlike
// isalpha and its kin.
bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character isHex has accepted: whatever is neither a digit nor 'a' to 'f' is taken for
// 'A' to 'F'.
int hexValue(char c) noexcept {
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// reg-name characters of an authority (unreserved and sub-delims); bytes of UTF-8 names pass.
bool isRegNameChar(char c) noexcept {
    // char may be signed: without the cast a UTF-8 byte such as 0xC3 would compare as negative and
    // be refused.
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80)
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// Empty input is false, which is how validAuthority refuses "host:" with no port after the colon.
bool allDigits(std::string_view s) noexcept {
    if (s.empty())
        return false;
    for (char c : s)
        if (!isDigit(c))
            return false;
    return true;
}

// Fills path and query from "path?query".
bool splitPathQuery(std::string_view rest, ParsedTarget& out) {
    // Cutting before decoding keeps an escaped '?' in the path: "/a%3Fb?c" gives path "/a?b" and
    // query "c". Without a '?' q is npos and substr takes everything.
    auto q = rest.find('?');
    std::string_view rawPath = rest.substr(0, q);
    if (q != std::string_view::npos)
        out.rawQuery = std::string(rest.substr(q + 1));
    auto path = unescape(rawPath);
    if (!path)
        return false;
    out.path = std::move(*path);
    return true;
}

} // namespace

bool validAuthority(std::string_view a) noexcept {
    if (a.empty())
        return false;
    std::string_view rest;
    if (a.front() == '[') {
        auto close = a.find(']');
        // "[]" closes at index 1, so the bound of 2 demands at least one character between the
        // brackets.
        if (close == std::string_view::npos || close < 2)
            return false;
        for (char c : a.substr(1, close - 1))
            if (!isHex(c) && c != ':' && c != '.')
                return false;
        rest = a.substr(close + 1);
    } else {
        auto colon = a.find(':');
        std::string_view host = a.substr(0, colon);
        if (host.empty())
            return false;
        for (char c : host)
            if (!isRegNameChar(c))
                return false;
        // The colon stays in rest, so both branches leave either nothing or ":port" for the shared
        // check below.
        rest = colon == std::string_view::npos ? std::string_view{} : a.substr(colon);
    }
    if (rest.empty())
        return true;
    return rest.front() == ':' && allDigits(rest.substr(1));
}

// Decodes in a single pass and never looks at its own output again: "%2541" becomes "%41", not
// "A".
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside s: for "%4" i + 2 equals the size 2, so the escape is
        // malformed.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
            return std::nullopt;
        out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
        i += 2;
    }
    return out;
}

std::optional<ParsedTarget> parseTarget(std::string_view method, std::string_view target) {
    ParsedTarget out;
    if (target.empty())
        return std::nullopt;
    // A CONNECT target that starts with '/' falls through and is parsed as origin-form.
    if (method == "CONNECT" && target.front() != '/') {
        if (!validAuthority(target))
            return std::nullopt;
        out.authority = std::string(target);
        out.hasAuthority = true;
        return out;
    }
    if (target == "*") {
        out.path.push_back('*'); // not = "*": GCC 12 -O2 warns falsely (-Wrestrict)
        return out;
    }
    if (target.front() == '/') {
        if (!splitPathQuery(target, out))
            return std::nullopt;
        return out;
    }
    // absolute-form: scheme "://" authority [path] ["?" query]
    if (!isAlpha(target.front()))
        return std::nullopt;
    std::size_t i = 1;
    while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    if (target.substr(i, 3) != "://")
        return std::nullopt;
    std::string_view rest = target.substr(i + 3);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // Drops user information up to the last '@': "u@v@h" leaves "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // Emptiness needs its own test because validHostHeader accepts an empty string.
    if (authority.empty() || !validHostHeader(authority))
        return std::nullopt;
    out.authority = std::string(authority);
    out.hasAuthority = true;
    if (end != std::string_view::npos && !splitPathQuery(rest.substr(end), out))
        return std::nullopt;
    return out;
}

// Checks characters, not structure: "a:b:c" passes, and so does an empty value.
bool validHostHeader(std::string_view host) noexcept {
    for (char c : host) {
        if (isAlpha(c) || isDigit(c))
            continue;
        switch (c) {
        case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*':
        case '+': case ',': case '-': case '.': case ':': case ';': case '=': case '[':
        case ']': case '_': case '~':
            continue;
        default:
            return false;
        }
    }
    return true;
}

std::string_view statusText(unsigned status) noexcept {
    // Answered before the lookup, so the phrase does not depend on Beast's table knowing 103.
    if (status == 103)
        return "Early Hints";
    auto s = bhttp::int_to_status(status);
    if (s == bhttp::status::unknown)
        return {};
    return bhttp::obsolete_reason(s);
}

// Uses its own English names because strftime would take them from the locale. Fractions of a
// second are lost in time_t.
std::string httpDate(std::chrono::system_clock::time_point when) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[64];
    // tm counts years from 1900 and months from 0: tm_year 94 and tm_mon 10 print as "Nov 1994".
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return out;
}

void appendHead(std::string& out, unsigned version, unsigned status, const Fields& fields) {
    out.reserve(out.size() + 64); // the status line; appendFields makes room for the rest
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    out.append(statusText(status));
    out.append("\r\n");
    appendFields(out, fields);
    out.append("\r\n");
}

} // namespace kw::http
