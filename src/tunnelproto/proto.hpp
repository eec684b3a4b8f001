#pragma once
// The records and rules the agent shares with the edge: the text forms of keys, nonces and
// signatures, the signed text of a tunnel request, and the JSON records of joining.
//
// Text forms: the public key, the nonce and the signature are URL-safe base64 without padding
// (43, 24 and 86 characters); the seed in agent.key is standard base64 with padding (44).
//
// JSON: records are written compact, keys in their fixed order, strings escaped the way the
// edge's own encoder does it (see jsonString). Reading is lenient where the edge's decoder is:
// keys match without regard to ASCII case, unknown keys are skipped, a null leaves a field as
// it is, and a later duplicate key wins. Numbers for integer fields must be integer literals
// (no fraction, no exponent) within the signed 64-bit range.
#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::tunnelproto {

// ---- base64 ----------------------------------------------------------------------------------
// Decoding is strict in both alphabets: only the alphabet's characters (no white space or line
// ends anywhere), unused low bits of the last character must be zero, and for the standard
// alphabet the length must be a multiple of 4 with "=" padding; the URL-safe form takes no "=".

std::string base64Std(std::span<const unsigned char> data);
std::optional<std::vector<unsigned char>> decodeBase64Std(std::string_view text);
std::string base64Url(std::span<const unsigned char> data);
std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text);

// ---- keys and signing ------------------------------------------------------------------------

inline constexpr std::size_t seedSize = 32;
inline constexpr std::size_t publicKeySize = 32;
inline constexpr std::size_t privateKeySize = 64; // seed then public key
inline constexpr std::size_t signatureSize = 64;
inline constexpr std::size_t nonceSize = 18;
// The first line of every signed text, line feed included.
inline constexpr std::string_view protocolTag = "keldarwick-tunnel-v1\n";

// The key text of a public key: URL-safe base64 without padding, 43 characters.
std::string EncodeKey(std::span<const unsigned char, 32> pub);

// The signed text: protocolTag, the host lower-cased (Unicode), "\n", the timestamp text, "\n",
// the nonce text; nothing after the nonce.
std::string message(std::string_view host, std::string_view timestamp, std::string_view nonce);

// Decimal Unix seconds of `time`, fractions cut toward the past (also before 1970).
std::string timestampText(std::chrono::system_clock::time_point time);

struct Signed {
    std::string timestamp; // what was signed and must be sent
    std::string signature; // URL-safe base64 without padding, 86 characters
};

// Signs message(host, timestampText(time), nonce) with pure Ed25519. `key` is the 64-byte
// private key (seed then public key); the signature is computed from the seed. Cannot fail for
// a well-formed key; should the crypto library fail anyway (out of memory), `signature` is
// empty, which the edge rejects.
Signed Sign(std::span<const unsigned char, 64> key,
            std::string_view host,
            std::chrono::system_clock::time_point time,
            std::string_view nonce);

// True when `signatureText` (URL-safe base64, no padding) is a valid Ed25519 signature of `msg`
// by `pub`.
bool verify(std::span<const unsigned char, 32> pub,
            std::string_view msg,
            std::string_view signatureText);

// A fresh nonce text: 18 bytes from the secure random source, 24 characters.
Result<std::string> newNonce();

// A fresh Ed25519 key pair from the secure random source, as seed then public key.
Result<std::array<unsigned char, 64>> newKey();

// The key pair of a 32-byte seed (RFC 8032 key generation), as seed then public key.
Result<std::array<unsigned char, 64>> keyFromSeed(std::span<const unsigned char, 32> seed);

// ---- JSON records ----------------------------------------------------------------------------

// Body of the join request.
struct JoinRequest {
    std::string Token;
    std::string PubKey;
};
// {"token":"...","pubkey":"..."}
std::string encode(const JoinRequest& r);

// Body of the join answer.
struct JoinResponse {
    std::int64_t ID = 0;
    std::string Error;
};
// Decodes the one JSON value at the start of `body` (leading white space allowed, anything after
// the value ignored). Never fails: when the value is cut short or not valid JSON, or is not an
// object, the record stays empty. Inside a valid object each field is decoded on its own: a field
// whose value has the wrong type or does not fit (an "id" of "7", 1.5 or 2^63) stays 0/empty
// while the other fields are still filled.
JoinResponse decodeJoinResponse(std::string_view body);
// {"id":N} or {"id":N,"error":"..."}: "error" is left out when empty.
std::string encode(const JoinResponse& r);

// The membership record in joined.json.
struct Joined {
    std::int64_t ID = 0;
    std::string Edge;
};
// {"id":N,"edge":"..."}, no white space and no line end.
std::string encode(const Joined& j);
// The record, when the whole content is one JSON object (JSON white space around it allowed)
// whose known fields have the right types; other keys are ignored and a missing or null field
// stays 0/empty. std::nullopt for anything else (syntax error, trailing bytes, not an object,
// a wrongly typed or out-of-range field).
std::optional<Joined> decodeJoined(std::string_view content);

// A JSON string literal (with its quotes) for `s`, escaped as the edge's encoder does:
// '"' and '\' with a backslash; \b \f \n \r \t; other bytes below 0x20 and '<' '>' '&' as
// \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part
// of well-formed UTF-8 as \ufffd. Everything else, DEL and non-ASCII included, is copied as is.
std::string jsonString(std::string_view s);

} // namespace kw::tunnelproto
