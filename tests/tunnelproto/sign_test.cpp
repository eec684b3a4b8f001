/*
 * Signing is checked from the text that gets signed up to the finished signature, along with key
 * derivation and nonces. A key is 64 bytes, the seed followed by the public key, and the helpers
 * build one from a seed or view its public half. A fixed key, time and nonce allow comparison with
 * exact bytes, while fresh ones are checked through properties. Signatures go both to the
 * project's own verification and to OpenSSL directly, so an error shared by signing and verifying
 * would still show.
 */
#include "tunnelproto/proto.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>

namespace tp = kw::tunnelproto;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

std::vector<unsigned char> unhex(std::string_view h) {
    std::vector<unsigned char> out;
    // Takes two digits at a time, so "9d61" gives 9d and 61; a single digit left at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The seed must hold at least 32 bytes, because the fixed-size span is built without looking at
// its length. A failed derivation is recorded as a test failure and yields a key of zeros, so
// callers carry on.
std::array<unsigned char, 64> keyOf(std::span<const unsigned char> seed) {
    auto key = tp::keyFromSeed(std::span<const unsigned char, 32>(seed.data(), 32));
    EXPECT_TRUE(key) << key.error().text();
    return key ? *key : std::array<unsigned char, 64>{};
}

// The result points into the key that was passed in, so that key must outlive it.
std::span<const unsigned char, 32> pubOf(const std::array<unsigned char, 64>& key) {
    return std::span<const unsigned char, 32>(key.data() + 32, 32);
}

// Verification straight through the crypto library, independent of verify().
bool opensslVerifies(std::span<const unsigned char, 32> pub,
                     std::string_view msg,
                     const std::vector<unsigned char>& sig) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, hence the null digest. Only a return of 1 means success, so the
    // calls are compared with 1 rather than tested for being nonzero.
    const bool ok =
        pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    // Both free functions accept null, so this path also serves when either allocation failed.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// A fixed key: seed bytes 0, 1, ..., 31.
std::array<unsigned char, 64> countingKey() {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<unsigned char>(i);
    return keyOf(seed);
}

const std::string zeroNonce(24, 'A'); // 18 zero bytes

TEST(Message, EdgeCaseIsByteForByte) {
    const auto signedAt =
        tp::Sign(countingKey(), "Edge.Example.COM", Clock::time_point{}, zeroNonce);
    EXPECT_EQ(signedAt.timestamp, "0");
    // Four lines are joined by line feeds with none at the end, and the host is lower-cased.
    const std::string want = "keldarwick-tunnel-v1\nedge.example.com\n0\nAAAAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_EQ(tp::message("Edge.Example.COM", "0", zeroNonce), want);
    // The visible tag has 20 characters; 21 matches it together with its line feed.
    EXPECT_EQ(tp::protocolTag.size(), 21u);
}

TEST(Message, LowerCasesUnicodeHostOnly) {
    // The capital U with diaeresis, c3 9c, becomes c3 bc, so lower-casing reaches beyond ASCII.
    // The nonce keeps its capital N, since changing its case would change the bytes it stands for.
    EXPECT_EQ(tp::message("\xc3\x9c"
                          "BER.Example",
                          "12", "N-_"),
              "keldarwick-tunnel-v1\n\xc3\xbc"
              "ber.example\n12\nN-_");
}

struct StampCase {
    const char* name;
    Clock::duration sinceEpoch;
    std::string want;
};
class Timestamp : public ::testing::TestWithParam<StampCase> {};
TEST_P(Timestamp, cutsFractionsTowardThePast) {
    const Clock::time_point t(GetParam().sinceEpoch);
    EXPECT_EQ(tp::timestampText(t), GetParam().want);
    // Signing must produce the same text as the standalone function, or a message rebuilt from the
    // timestamp would differ from the signed one.
    EXPECT_EQ(tp::Sign(countingKey(), "e", t, zeroNonce).timestamp, GetParam().want);
}
// Rounding is downward, not toward zero, which matters only before the epoch: -1500ms gives -2
// where plain integer division would give -1, and -1ms gives -1 instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Sign,
    Timestamp,
    ::testing::Values(
        StampCase{"epoch", Clock::duration::zero(), "0"},
        StampCase{"just_under_a_second",
                  std::chrono::duration_cast<Clock::duration>(1700000000s + 999ms), "1700000000"},
        StampCase{"whole_second", std::chrono::duration_cast<Clock::duration>(1700000001s),
                  "1700000001"},
        StampCase{"negative_whole", std::chrono::duration_cast<Clock::duration>(-1s), "-1"},
        StampCase{"negative_fraction", std::chrono::duration_cast<Clock::duration>(-1500ms), "-2"},
        StampCase{"just_before_epoch", std::chrono::duration_cast<Clock::duration>(-1ms), "-1"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Sign, SignatureIsPureEd25519OverTheSignedText) {
    const auto key = countingKey();
    const auto s = tp::Sign(key, "Edge.Example.COM", Clock::time_point{}, zeroNonce);
    // A signature has 64 bytes: 21 groups of three give 84 characters and the last byte two more,
    // without padding.
    ASSERT_EQ(s.signature.size(), 86u);
    EXPECT_EQ(s.signature.find_first_of("=+/"), std::string::npos);
    // Ed25519 is deterministic: the same key and text always give these bytes.
    EXPECT_EQ(s.signature, "JlNS12q4LxL50gm6vu2dUb0GbvBFi4ibNPFSG1TuXSm96sThwEexk7SoHkIWcKzN9vd4"
                           "PnwrkVxAnwfK06QXDg");
    const auto raw = tp::decodeBase64Url(s.signature);
    ASSERT_TRUE(raw);
    // Rebuilds the text from the mixed-case host, as signing does internally; both must lower-case
    // it alike for the checks below to pass.
    const std::string msg = tp::message("Edge.Example.COM", s.timestamp, zeroNonce);
    EXPECT_TRUE(opensslVerifies(pubOf(key), msg, *raw));
    EXPECT_TRUE(tp::verify(pubOf(key), msg, s.signature));
}

TEST(Sign, FreshKeyVerifiesOnlyItsOwnText) {
    auto key = tp::newKey();
    ASSERT_TRUE(key) << key.error().text();
    auto nonce = tp::newNonce();
    ASSERT_TRUE(nonce) << nonce.error().text();
    const auto when = Clock::time_point(std::chrono::duration_cast<Clock::duration>(1700000000s));
    const auto s = tp::Sign(*key, "edge.example.com", when, *nonce);
    const std::string msg = tp::message("edge.example.com", s.timestamp, *nonce);
    const auto raw = tp::decodeBase64Url(s.signature);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(opensslVerifies(pubOf(*key), msg, *raw));
    EXPECT_TRUE(tp::verify(pubOf(*key), msg, s.signature));

    EXPECT_FALSE(tp::verify(pubOf(*key), msg + "x", s.signature));
    // The temporary key lives until the call has returned, so the span into it stays valid.
    EXPECT_FALSE(tp::verify(pubOf(countingKey()), msg, s.signature));
    // With 85 characters one sextet is left over, so the text is not valid Base64; the padded form
    // on the next line is refused too.
    EXPECT_FALSE(tp::verify(pubOf(*key), msg, s.signature.substr(0, 85)));
    EXPECT_FALSE(tp::verify(pubOf(*key), msg, s.signature + "=="));
    EXPECT_FALSE(tp::verify(pubOf(*key), msg, ""));
}

TEST(Keys, SeedDerivationMatchesRfc8032) {
    // RFC 8032, section 7.1, test 1.
    const auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8"
                           "821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const auto key = keyOf(seed);
    // Fixes the key layout: the seed fills the first 32 bytes and the public key the rest.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), key.begin()));
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key.begin() + 32));
    // The signature in this test vector covers an empty message, so verification has to accept
    // text of length zero.
    EXPECT_TRUE(tp::verify(pubOf(key), "", tp::base64Url(sig)));
}

TEST(Keys, EncodeKeyIsUrlSafeWithoutPadding) {
    std::array<unsigned char, 32> ones;
    ones.fill(0xff); // every sextet 63: "/" in the standard alphabet
    std::array<unsigned char, 32> mixed;
    // The byte fb starts with sextet 111110, or 62, which is "+" in the standard alphabet, so the
    // two arrays cover both characters that differ.
    mixed.fill(0xfb);
    const auto counting = countingKey();
    for (const std::string& text :
         {tp::EncodeKey(ones), tp::EncodeKey(mixed), tp::EncodeKey(pubOf(counting))}) {
        EXPECT_EQ(text.size(), 43u) << text;
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    }
    EXPECT_EQ(tp::EncodeKey(pubOf(counting)), "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg");
}

TEST(Keys, FreshKeysAreConsistentAndDistinct) {
    auto a = tp::newKey();
    auto b = tp::newKey();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Deriving again from the first half must reproduce all 64 bytes, which shows that the public
    // half belongs to the seed.
    EXPECT_EQ(keyOf(std::span<const unsigned char>(a->data(), 32)), *a);
}

// Eighteen bytes are 144 bits, exactly 24 sextets, so no padding arises. Eight different values in
// the set rule out a constant nonce; an accidental repeat among so many random bits is practically
// impossible.
TEST(Nonce, IsEighteenRandomBytesAsUrlText) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto n = tp::newNonce();
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(n->size(), 24u);
        const auto raw = tp::decodeBase64Url(*n);
        ASSERT_TRUE(raw) << *n;
        EXPECT_EQ(raw->size(), 18u);
        seen.insert(*n);
    }
    EXPECT_EQ(seen.size(), 8u);
}

} // namespace
