/*
 * Builds the text a tunnel request signs, signs and checks it with Ed25519 through OpenSSL, and
 * makes nonces and key pairs. Signing and checking share no state; a verifier has to rebuild the
 * same text with message() from the host, timestamp and nonce it received. Failures either become
 * an Error carrying the library's reason or are reduced to an empty signature or false, and each
 * of these paths empties OpenSSL's error queue.
 */
#include "base/text.hpp"
#include "tunnelproto/proto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kw::tunnelproto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The crypto library's reason for its last failure, drained from its error queue.
Error cryptoError(std::string_view what) {
    std::string text(what);
    // ERR_get_error takes the oldest queued entry; clearing the rest keeps them from being
    // reported as the reason of a later, unrelated failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        if (const char* reason = ERR_reason_error_string(code)) {
            text += ": ";
            text += reason;
        }
    }
    return Error(std::move(text));
}

// RAND_bytes takes an int length, so the cast holds only for small buffers; the callers here ask
// for 18 and 32 bytes.
Result<void> randomBytes(std::span<unsigned char> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return cryptoError("read random source");
    return {};
}

} // namespace

std::string EncodeKey(std::span<const unsigned char, 32> pub) { return base64Url(pub); }

std::string message(std::string_view host, std::string_view timestamp, std::string_view nonce) {
    std::string m(protocolTag);
    // Lower-casing makes "Lab" and "lab" sign alike. With timestamp "17" and nonce "abc" the text
    // after the tag is "lab\n17\nabc".
    m += toLower(host);
    m += '\n';
    m += timestamp;
    m += '\n';
    m += nonce;
    return m;
}

std::string timestampText(std::chrono::system_clock::time_point time) {
    // floor rather than duration_cast, which cuts toward zero: 1.5 s before 1970 gives -2, not -1.
    return std::to_string(
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

Signed Sign(std::span<const unsigned char, 64> key,
            std::string_view host,
            std::chrono::system_clock::time_point time,
            std::string_view nonce) {
    Signed s;
    s.timestamp = timestampText(time);
    // Signs the very string that is returned for sending, so the two cannot differ by a second.
    const std::string msg = message(host, s.timestamp, nonce);

    // Only the first 32 bytes of the key, the seed, are read; OpenSSL derives the public half
    // itself.
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), seedSize));
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<unsigned char, signatureSize> sig{};
    std::size_t sigLen = sig.size();
    // Ed25519 takes no separate digest, hence the null arguments, and signs the whole message in
    // one call. sigLen goes in as the capacity and comes back as the length written.
    if (!pkey || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sigLen,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
        sigLen != sig.size()) {
        ERR_clear_error();
        return s;
    }
    s.signature = base64Url(sig);
    return s;
}

bool verify(std::span<const unsigned char, 32> pub,
            std::string_view msg,
            std::string_view signatureText) {
    const auto sig = decodeBase64Url(signatureText);
    // Text that does not decode, or decodes to anything but 64 bytes, is refused before OpenSSL
    // sees it.
    if (!sig || sig->size() != signatureSize)
        return false;
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok =
        pkey && ctx &&
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    // A rejected signature can also leave entries in the queue, so it is emptied whatever the
    // result.
    ERR_clear_error();
    return ok;
}

Result<std::string> newNonce() {
    std::array<unsigned char, nonceSize> raw{};
    if (auto r = randomBytes(raw); !r)
        return r.error();
    return Result<std::string>(boost::system::in_place_value, base64Url(raw));
}

Result<std::array<unsigned char, 64>> newKey() {
    std::array<unsigned char, seedSize> seed{};
    if (auto r = randomBytes(seed); !r)
        return r.error();
    auto key = keyFromSeed(seed);
    // Overwrites the local seed even when derivation failed; unlike a plain memset, this call is
    // not optimised away.
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

Result<std::array<unsigned char, 64>> keyFromSeed(std::span<const unsigned char, 32> seed) {
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!pkey)
        return cryptoError("derive key");
    std::array<unsigned char, 64> key{};
    std::size_t len = publicKeySize;
    // The public key goes to bytes 32 to 63; the seed fills bytes 0 to 31 once this has succeeded.
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data() + seedSize, &len) != 1 ||
        len != publicKeySize)
        return cryptoError("derive key");
    std::copy(seed.begin(), seed.end(), key.begin());
    return key;
}

} // namespace kw::tunnelproto
