/*
 * Builds an OpenSSL certificate store from PEM text. A scanner walks the text block by block,
 * skipping what is malformed, and each block it yields is filtered by label and headers, parsed as
 * X.509 and added to the store. One bad block therefore does not spoil the rest; only a result
 * with no certificate at all is an error.
 */
#include "edge/tls.hpp"

#include "base/file.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kw::edge {
namespace {

// One PEM block: its label, whether it had header lines, and its decoded bytes (when the base64
// decoded). Returns false when no further block starts in `rest`.
struct PemBlock {
    std::string label;
    bool headers = false;
    bool decoded = false;
    std::string der;
};

// Takes one line off the front of `s`, without its LF or CRLF. A last line with no line feed is
// returned whole and leaves `s` empty.
std::string_view nextLine(std::string_view& s) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// EVP_DecodeBlock counts padding as zero bytes and reports 3 bytes for every 4 characters, so each
// trailing "=" takes one off: "TQ==" reports 3 and yields 1.
bool decodeB64(std::string_view text, std::string& out) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            clean.push_back(c);
    if (clean.size() % 4 != 0)
        return false;
    out.assign(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    std::size_t len = static_cast<std::size_t>(n);
    if (!clean.empty() && clean.back() == '=')
        --len;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=')
        --len;
    out.resize(len);
    return true;
}

// Finds the next block in `s` and advances `s` past it (or past its BEGIN line when it is
// malformed, so the scan goes on behind it).
bool nextBlock(std::string_view& s, PemBlock& b) {
    static constexpr std::string_view begin = "-----BEGIN ";
    for (;;) {
        const auto at = s.find(begin);
        if (at == std::string_view::npos)
            return false;
        // A BEGIN marker counts only at the start of a line; one in mid-line is stepped over.
        if (at != 0 && s[at - 1] != '\n') {
            s.remove_prefix(at + begin.size());
            continue;
        }
        std::string_view rest = s.substr(at + begin.size());
        s = rest; // a malformed block is skipped from here
        std::string_view first = nextLine(rest);
        if (first.size() < 5 || first.substr(first.size() - 5) != "-----")
            continue;
        b = PemBlock{};
        b.label = std::string(first.substr(0, first.size() - 5));
        const std::string end = "-----END " + b.label + "-----";
        std::string body;
        bool inHeaders = true;
        bool closed = false;
        while (!rest.empty()) {
            std::string_view line = nextLine(rest);
            if (line.substr(0, end.size()) == end) {
                closed = true;
                break;
            }
            // Header lines are those with a colon ahead of the first line without one. A blank
            // line ends them as well, and base64 itself has no colon.
            if (inHeaders && line.find(':') != std::string_view::npos) {
                b.headers = true;
                continue;
            }
            inHeaders = false;
            body.append(line);
        }
        // Here `s` still stands just behind the BEGIN marker, so a complete block inside an
        // unclosed one is still found.
        if (!closed)
            continue;
        s = rest;
        b.decoded = decodeB64(body, b.der);
        // By now `s` is past the END line, so a block that does not decode is skipped whole.
        if (!b.decoded)
            continue;
        return true;
    }
}

} // namespace

Result<RootPool> rootPoolFromPem(std::string_view pem, const std::string& path) {
    RootPool pool(X509_STORE_new(), X509_STORE_free);
    int added = 0;
    PemBlock b;
    std::string_view rest = pem;
    while (nextBlock(rest, b)) {
        if (b.label != "CERTIFICATE" || b.headers)
            continue;
        // d2i_X509 moves the pointer it is given, hence a separate one.
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
        if (cert == nullptr) {
            // Errors left in OpenSSL's per-thread queue could be taken for the failure of a later,
            // unrelated call.
            ERR_clear_error();
            continue;
        }
        if (X509_STORE_add_cert(pool.get(), cert) == 1)
            ++added;
        else
            ERR_clear_error();
        // The store holds its own reference, so this one is released whether or not the add
        // succeeded.
        X509_free(cert);
    }
    if (added == 0)
        return Error(path + " holds no certificates");
    return pool;
}

Result<RootPool> loadRootPool(const std::string& path) {
    auto text = readFile(path);
    if (!text)
        return text.error();
    return rootPoolFromPem(*text, path);
}

} // namespace kw::edge
