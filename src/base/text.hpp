#pragma once
// Text helpers shared by every subsystem: Unicode white space, simple lower-casing, comparison
// without regard to ASCII case, and the %q quoting used in log lines and error messages.
//
// Non-ASCII text: names may hold any UTF-8. Lower-casing maps each well-formed UTF-8 character
// through the C library's Unicode simple lower-case mapping (the C.UTF-8 locale) and re-encodes
// it; bytes that are not well-formed UTF-8 are copied through unchanged, so nothing is lost or
// replaced. For ASCII only A-Z change.
#include <string>
#include <string_view>

namespace kw {

// Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0 and the Unicode space separators
// (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t c) noexcept;

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s) noexcept;

// Unicode simple lower-case mapping of every character (see above for invalid UTF-8).
std::string toLower(std::string_view s);

// Whether the texts are equal when A-Z count as a-z (protocol names, tokens, field names).
bool equalFold(std::string_view a, std::string_view b) noexcept;

// The text in double quotes, with a backslash before each double quote and backslash, C-style
// escapes for \a \b \f \n \r \t \v, \xNN for bytes that are not well-formed UTF-8, and \uNNNN or
// \UNNNNNNNN for characters that are not printable. Printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// The text with what is not printable escaped as quote() escapes it, and nothing else changed: no
// quotes around it, double quotes and backslashes as they are. For text from peers in log lines
// whose format prints it plainly.
std::string escapeUnprintable(std::string_view s);

// Decodes one UTF-8 character at s[i]. Returns the character and its length in bytes, or
// length 1 and U+FFFD... flagged invalid when the bytes are not well-formed.
struct Rune {
    char32_t value;
    std::size_t size;
    bool valid;
};
Rune decodeRune(std::string_view s, std::size_t i) noexcept;
void appendRune(std::string& out, char32_t c);

} // namespace kw
