#pragma once
// The forms in which a secret could reach a log or a file: a join token as it is, and a key
// seed in every encoding the agent's code uses or could slip into (the raw bytes, hex in both
// cases, standard base64 with and without its padding, URL-safe base64).
#include <openssl/evp.h>

#include <cctype>
#include <string>
#include <vector>

namespace kwtest {

// The forms of the seed that agent.key holds as standard base64; empty when it is not base64.
inline std::vector<std::string> seedForms(const std::string& base64Seed) {
    if (base64Seed.size() != 44)
        return {};
    unsigned char raw[33];
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(base64Seed.data()), 44) != 33)
        return {};
    const std::string bytes(reinterpret_cast<const char*>(raw), 32);
    std::string hexLower, hexUpper;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        hexLower += digits[c >> 4];
        hexLower += digits[c & 15];
    }
    for (char c : hexLower)
        hexUpper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string url = base64Seed.substr(0, 43);
    for (char& c : url)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return {bytes, hexLower, hexUpper, base64Seed.substr(0, 43), url};
}

// The forms of a secret recorded as "KIND VALUE" (see recordSecret).
inline std::vector<std::string> secretForms(const std::string& kind, const std::string& value) {
    if (kind == "key-seed")
        return seedForms(value);
    return {value};
}

} // namespace kwtest
