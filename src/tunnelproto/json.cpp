// The JSON records of joining, read and written by hand so that both directions behave exactly
// as the edge's own encoder and decoder do (escaping, case-insensitive keys, nulls, integers).
#include "base/text.hpp"
#include "tunnelproto/proto.hpp"

#include <charconv>

namespace kw::tunnelproto {
namespace {

// Nesting limit for values we only skip, as deep as the edge's decoder accepts.
constexpr std::size_t maxDepth = 10000;

enum class Kind { String, Number, True, False, Null, Object, Array };

// One member of an object: its key (unescaped), the kind of its value, and for strings the
// unescaped text, for numbers the literal. Containers are validated and skipped.
struct Member {
    std::string key;
    Kind kind = Kind::Null;
    std::string text;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A recursive-descent reader over one text. Every method returns false on a syntax error or
// when the text ends before the value does; the position is then meaningless.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    void skipSpace() {
        while (i_ < s_.size() && isJsonSpace(s_[i_]))
            ++i_;
    }
    bool atEnd() const { return i_ == s_.size(); }
    bool peekIs(char c) const { return i_ < s_.size() && s_[i_] == c; }

    // An object at the current position: its members in order, nested values skipped.
    bool object(std::vector<Member>& out) {
        if (!consume('{'))
            return false;
        skipSpace();
        if (consume('}'))
            return true;
        for (;;) {
            Member m;
            skipSpace();
            if (!string(&m.key))
                return false;
            skipSpace();
            if (!consume(':'))
                return false;
            skipSpace();
            if (!member(m))
                return false;
            out.push_back(std::move(m));
            skipSpace();
            if (consume('}'))
                return true;
            if (!consume(','))
                return false;
        }
    }

private:
    bool consume(char c) {
        if (!peekIs(c))
            return false;
        ++i_;
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    bool member(Member& m) {
        if (i_ >= s_.size())
            return false;
        switch (s_[i_]) {
        case '"':
            m.kind = Kind::String;
            return string(&m.text);
        case 't':
            m.kind = Kind::True;
            return literal("true");
        case 'f':
            m.kind = Kind::False;
            return literal("false");
        case 'n':
            m.kind = Kind::Null;
            return literal("null");
        case '{':
            m.kind = Kind::Object;
            return skipContainer(maxDepth - 1);
        case '[':
            m.kind = Kind::Array;
            return skipContainer(maxDepth - 1);
        default:
            m.kind = Kind::Number;
            return number(&m.text);
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(std::string* out) {
        const std::size_t start = i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            return i_ > from;
        };
        consume('-');
        if (!consume('0') && !digits())
            return false; // the integer part: "0", or digits that do not begin with 0
        if (consume('.') && !digits())
            return false;
        if (consume('e') || consume('E')) {
            if (!consume('+'))
                consume('-');
            if (!digits())
                return false;
        }
        if (out)
            out->assign(s_.substr(start, i_ - start));
        return true;
    }

    // Four hex digits after "\u" at `at`, or -1.
    long u4(std::size_t at) const {
        if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u')
            return -1;
        long v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const int h = hexValue(s_[k]);
            if (h < 0)
                return -1;
            v = v * 16 + h;
        }
        return v;
    }

    // A string literal, unescaped into *out when out is not null. Bytes that are not
    // well-formed UTF-8 and escaped surrogates that do not form a pair become U+FFFD.
    bool string(std::string* out) {
        if (!consume('"'))
            return false;
        for (;;) {
            if (i_ >= s_.size())
                return false;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!escape(out))
                    return false;
                continue;
            }
            if (c < 0x80) {
                if (out)
                    out->push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            const Rune r = decodeRune(s_, i_);
            if (out) {
                if (r.valid)
                    out->append(s_.substr(i_, r.size));
                else
                    appendRune(*out, 0xFFFD);
            }
            i_ += r.size;
        }
    }

    bool escape(std::string* out) {
        if (i_ + 1 >= s_.size())
            return false;
        char plain = 0;
        switch (s_[i_ + 1]) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return false;
        }
        if (plain != 0) {
            if (out)
                out->push_back(plain);
            i_ += 2;
            return true;
        }
        long r = u4(i_);
        if (r < 0)
            return false;
        i_ += 6;
        if (r >= 0xD800 && r < 0xE000) {
            const long low = u4(i_);
            if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                i_ += 6;
            } else {
                r = 0xFFFD; // a lone half; what follows is read on its own
            }
        }
        if (out)
            appendRune(*out, static_cast<char32_t>(r));
        return true;
    }

    // A whole object or array, validated and skipped without recursion; `depth` is how many
    // levels of nesting may still be opened.
    bool skipContainer(std::size_t depth) {
        std::vector<char> open; // '{' or '[' for every level not yet closed
        for (;;) {
            // A value is expected here.
            skipSpace();
            if (i_ >= s_.size())
                return false;
            const char c = s_[i_];
            bool done = false; // a complete value was just read
            if (c == '{' || c == '[') {
                if (open.size() >= depth)
                    return false;
                ++i_;
                open.push_back(c);
                skipSpace();
                if (consume(c == '{' ? '}' : ']')) {
                    open.pop_back();
                    done = true;
                } else if (c == '{' && !memberKey()) {
                    return false;
                }
            } else if (c == '"') {
                done = string(nullptr);
            } else if (c == 't') {
                done = literal("true");
            } else if (c == 'f') {
                done = literal("false");
            } else if (c == 'n') {
                done = literal("null");
            } else {
                done = number(nullptr);
            }
            if (!done) {
                if (c != '{' && c != '[')
                    return false;
                continue; // a container was opened: read its first value
            }
            // After a value: close levels, or find the comma before the next value.
            for (;;) {
                if (open.empty())
                    return true;
                skipSpace();
                if (i_ >= s_.size())
                    return false;
                const char d = s_[i_++];
                if (d == (open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                    continue;
                }
                if (d != ',')
                    return false;
                if (open.back() == '{') {
                    skipSpace();
                    if (!memberKey())
                        return false;
                }
                break;
            }
        }
    }

    // A member's key and its colon.
    bool memberKey() {
        if (!string(nullptr))
            return false;
        skipSpace();
        return consume(':');
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

bool keyIs(std::string_view key, std::string_view name) {
    if (key.size() != name.size())
        return false;
    for (std::size_t k = 0; k < key.size(); ++k) {
        char a = key[k];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != name[k])
            return false;
    }
    return true;
}

// An integer literal within the signed 64-bit range.
std::optional<std::int64_t> int64Of(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

} // namespace

std::string jsonString(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        const Rune r = decodeRune(s, i);
        if (!r.valid)
            out += "\\ufffd";
        else if (r.value == 0x2028 || r.value == 0x2029)
            out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
        else
            out.append(s.substr(i, r.size));
        i += r.size;
    }
    out.push_back('"');
    return out;
}

std::string encode(const JoinRequest& r) {
    return "{\"token\":" + jsonString(r.Token) + ",\"pubkey\":" + jsonString(r.PubKey) + "}";
}

std::string encode(const JoinResponse& r) {
    std::string out = "{\"id\":" + std::to_string(r.ID);
    if (!r.Error.empty())
        out += ",\"error\":" + jsonString(r.Error);
    out += '}';
    return out;
}

std::string encode(const Joined& j) {
    return "{\"id\":" + std::to_string(j.ID) + ",\"edge\":" + jsonString(j.Edge) + "}";
}

JoinResponse decodeJoinResponse(std::string_view body) {
    JoinResponse r;
    Reader in(body);
    in.skipSpace();
    std::vector<Member> members;
    if (!in.peekIs('{') || !in.object(members))
        return r;
    for (const Member& m : members) {
        if (keyIs(m.key, "id") && m.kind == Kind::Number) {
            if (auto v = int64Of(m.text))
                r.ID = *v;
        } else if (keyIs(m.key, "error") && m.kind == Kind::String) {
            r.Error = m.text;
        }
    }
    return r;
}

std::optional<Joined> decodeJoined(std::string_view content) {
    Reader in(content);
    in.skipSpace();
    std::vector<Member> members;
    if (!in.object(members))
        return std::nullopt;
    in.skipSpace();
    if (!in.atEnd())
        return std::nullopt;
    Joined j;
    for (const Member& m : members) {
        if (m.kind == Kind::Null)
            continue;
        if (keyIs(m.key, "id")) {
            const auto v = m.kind == Kind::Number ? int64Of(m.text) : std::nullopt;
            if (!v)
                return std::nullopt;
            j.ID = *v;
        } else if (keyIs(m.key, "edge")) {
            if (m.kind != Kind::String)
                return std::nullopt;
            j.Edge = m.text;
        }
    }
    return j;
}

} // namespace kw::tunnelproto
