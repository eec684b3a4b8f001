// The agent's identity: the Ed25519 key whose seed is kept in <state>/agent.key.
#include "edge/identity.hpp"

#include "base/file.hpp"
#include "base/text.hpp"
#include "edge/client.hpp"
#include "tunnelproto/proto.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <vector>

namespace kw::edge {

// Splits on "/" and keeps the surviving elements as a stack of views into `path`, so ".." only
// pops the last one. "a/../../b" pushes a, pops it, keeps the second ".." and gives "../b";
// "/../b" gives "/b".
std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/')
            ++j;
        const std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." that was kept cannot be cancelled by the next one: "../.." keeps both.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0)
            out += '/';
        out += parts[k];
    }
    // Only a relative path whose elements all cancel out, such as "a/..", is empty here; a rooted
    // one still holds "/".
    return out.empty() ? "." : out;
}

std::string statePath(std::string_view state, std::string_view name) {
    // Joining with an empty state would give "/agent.key", a file in the root directory.
    if (state.empty())
        return cleanPath(name);
    std::string both(state);
    both += '/';
    both += name;
    return cleanPath(both);
}

// Fills `key` with the seed followed by the 32-byte public half, the layout pub() slices. Only a
// missing file leads to a new key; any other read error is returned.
Status Client::loadKey() {
    const std::string path = statePath(state, keyFileName);
    mode_t mode = 0;
    auto content = readStateFile(path, &mode);
    if (!content) {
        if (content.error().code() != boost::system::errc::no_such_file_or_directory)
            return content.error(); // the key file is never replaced

        auto fresh = tunnelproto::newKey();
        if (!fresh)
            return fresh.error();
        if (auto made = makeDirs(state, 0700); !made)
            return made.error();
        const std::span<const unsigned char> seed(fresh->data(), tunnelproto::seedSize);
        // The seed reaches the disk before `key` is set, so a key that could not be saved is not
        // used.
        if (auto saved = createFile(path, tunnelproto::base64Std(seed), 0600); !saved)
            return Error::wrap("save key", saved.error());
        key.assign(fresh->begin(), fresh->end());
        OPENSSL_cleanse(fresh->data(), fresh->size());
        return {};
    }
    // Tests the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. Loading goes on
    // either way.
    if ((mode & 077) != 0 && log != nullptr) {
        char octal[12]; // room for any unsigned in octal
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        log->print("agent key " + path + " has mode " + octal +
                   ": other users can read or change it");
    }
    auto seed = tunnelproto::decodeBase64Std(trimSpace(*content));
    OPENSSL_cleanse(content->data(), content->size());
    // The size check also makes the fixed 32-byte span below valid.
    if (!seed || seed->size() != tunnelproto::seedSize) {
        if (seed)
            OPENSSL_cleanse(seed->data(), seed->size());
        return Error(path + " is not an agent key");
    }
    auto derived = tunnelproto::keyFromSeed(std::span<const unsigned char, 32>(seed->data(), 32));
    OPENSSL_cleanse(seed->data(), seed->size());
    if (!derived)
        return derived.error();
    key.assign(derived->begin(), derived->end());
    OPENSSL_cleanse(derived->data(), derived->size());
    return {};
}

// Gives an empty string until loadKey() has filled `key`.
std::string Client::pub() const {
    if (key.size() != tunnelproto::privateKeySize)
        return {};
    return tunnelproto::EncodeKey(
        std::span<const unsigned char, 32>(key.data() + tunnelproto::seedSize, 32));
}

} // namespace kw::edge
