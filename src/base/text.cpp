/*
 * Decodes UTF-8 one character at a time and builds trimming, lower-casing and escaping on that
 * single decoder. decodeRune reports bytes it cannot read as an invalid rune one byte long, so its
 * callers can step over, copy or escape the bad byte on its own. Character classes come from fixed
 * ranges plus one C.UTF-8 locale object, which lower-casing and the printable test share. ASCII is
 * handled without that locale.
 */
#include "base/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kw {
namespace {

// The locale is created on first use, once even when threads race, and kept for the life of the
// process. A failed newlocale leaves a null handle that is kept too, so callers test it and fall
// back.
locale_t utf8Locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// Format characters (Unicode category Cf) and other code points that print nothing.
bool isFormatRune(char32_t c) {
    return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
           c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE ||
           (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xE0000 && c <= 0xE007F);
}

// The plain blank is the one white-space character that counts as printable; others, such as
// U+00A0, do not. Without the locale, whatever passes the range checks counts as printable.
bool isPrintRune(char32_t c) {
    if (c < 0x80)
        return c >= 0x20 && c < 0x7F;
    if (c < 0xA0 || isSpaceRune(c) || isFormatRune(c))
        return false;
    if (locale_t l = utf8Locale())
        return iswgraph_l(static_cast<wint_t>(c), l) != 0;
    return true;
}

} // namespace

bool isSpaceRune(char32_t c) noexcept {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// i must be less than s.size(), since s[i] is read unchecked. A failure reports one byte, whatever
// length the lead byte promised, so a caller resumes at the next byte and still finds a valid
// character behind a broken sequence.
Rune decodeRune(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return {b0, 1, true};
    std::size_t n;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    if (i + n > s.size())
        return {0xFFFD, 1, false};
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return {0xFFFD, 1, false};
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    // Surrogates and values past 0x10FFFF are not characters either.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {0xFFFD, 1, false};
    return {c, n, true};
}

void appendRune(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trimSpace(std::string_view s) noexcept {
    std::size_t b = 0;
    while (b < s.size()) {
        const Rune r = decodeRune(s, b);
        if (!r.valid || !isSpaceRune(r.value))
            break;
        b += r.size;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last character.
        std::size_t k = e - 1;
        // At most three steps back, as a character has at most four bytes. For "a" followed by E3
        // 80 80, e is 4 and k goes 3, 2, 1; U+3000 then spans 1 to 4, so e becomes 1.
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4)
            --k;
        const Rune r = decodeRune(s, k);
        // The character must end exactly at e. A blank followed by a stray 80 byte decodes as a
        // blank at k but leaves that byte over, so trimming stops.
        if (!r.valid || k + r.size != e || !isSpaceRune(r.value))
            break;
        e = k;
    }
    return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a')
                                               : static_cast<char>(b));
            ++i;
            continue;
        }
        const Rune r = decodeRune(s, i);
        if (!r.valid) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Stays unchanged when the locale is missing. The lower-case form can take a different
        // number of bytes, so the result's length may differ from the input's.
        char32_t lower = r.value;
        if (locale_t l = utf8Locale())
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.value), l));
        appendRune(out, lower);
        i += r.size;
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
    // Folding touches only A-Z and changes no lengths, so unequal sizes settle the answer. Bytes
    // from 0x80 up must match exactly.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

namespace {

// Appends `s` escaped as %q escapes it; `marks` also escapes the double quote and backslash.
void appendEscaped(std::string& out, std::string_view s, bool marks) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = decodeRune(s, i);
        if (!r.valid) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
            ++i;
            continue;
        }
        const char32_t c = r.value;
        i += r.size;
        // Tested before the printable branch, because both marks are printable and would otherwise
        // go out bare.
        if (marks && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (isPrintRune(c)) {
            appendRune(out, c);
        } else {
            switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x80) {
                    out += "\\x";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    const int digits = c < 0x10000 ? 4 : 8;
                    out += digits == 4 ? "\\u" : "\\U";
                    for (int k = digits - 1; k >= 0; --k)
                        out.push_back(hex[(c >> (4 * k)) & 15]);
                }
            }
        }
    }
}

} // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    appendEscaped(out, s, true);
    out.push_back('"');
    return out;
}

std::string escapeUnprintable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendEscaped(out, s, false);
    return out;
}

} // namespace kw
