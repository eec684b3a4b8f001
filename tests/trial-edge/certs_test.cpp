// The edge's throwaway CA and server certificate: created once, reused, reissued for a new
// name, and accepted by a TLS client that trusts only ca.pem for every name the edge serves.
#include "base/file.hpp"
#include "helpers.hpp"
#include "support/process.hpp"
#include "trial-edge/certs.hpp"
#include "trial-edge/edge.hpp"

#include <sys/stat.h>

namespace {

using namespace kw;
using namespace kw::trialtest;
namespace te = kw::trialedge;

// The mask drops the file type bits, so the tests can compare plain octal permissions. A failed
// stat is recorded with the path but does not stop the test.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// An unreadable file marks the test as failed and reads as empty, so the comparisons after it
// still run.
std::string contents(const std::string& path) {
    auto r = readFile(path);
    EXPECT_TRUE(r) << path;
    return r ? *r : std::string();
}

// Each test gets its own temporary state directory, so no CA or certificate carries over from one
// test to the next.
class Certs : public ::testing::Test {
protected:
    void SetUp() override { dir = kwtest::makeTempDir(); }
    void TearDown() override { kwtest::removeTree(dir); }

    // Starts an edge on the state directory and shakes hands with it as `name`.
    TlsResult handshake(const std::string& name,
                        const std::string& edgeName = "edge.test",
                        const std::string& caFile = "") {
        // The edge lives only as long as this call. When a test calls twice, what the second edge
        // shares with the first is the state directory on disk.
        te::Settings s;
        s.state = dir + "/state";
        s.name = edgeName;
        s.events = [](std::string_view) {};
        auto edge = te::TrialEdge::start(ioc.get_executor(), s);
        EXPECT_TRUE(edge) << (edge ? "" : edge.error().text());
        if (!edge)
            return {};
        // An empty `caFile` means the CA of the edge just started; a test passes another path to
        // see trust fail.
        auto ctx = clientTls(caFile.empty() ? (*edge)->files().ca : caFile);
        return runCo(ioc, tlsConnect((*edge)->agentEndpoint(), *ctx, name));
    }

    net::io_context ioc;
    std::string dir;
};

TEST_F(Certs, FirstStartCreatesCaAndServerCertificate) {
    auto files = te::ensureCertificates(dir + "/state", "edge.test");
    ASSERT_TRUE(files) << files.error().text();
    // Both private keys are readable by the owner alone, while the certificates are 0644 so that a
    // client can load ca.pem.
    EXPECT_EQ(modeOf(dir + "/state"), 0700u);
    EXPECT_EQ(modeOf(files->ca), 0644u);
    EXPECT_EQ(modeOf(files->caKey), 0600u);
    EXPECT_EQ(modeOf(files->cert), 0644u);
    EXPECT_EQ(modeOf(files->key), 0600u);
    EXPECT_EQ(files->ca, dir + "/state/ca.pem");
    EXPECT_EQ(files->cert, dir + "/state/edge.pem");
    EXPECT_NE(contents(files->ca).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST_F(Certs, LaterStartsReuseEverything) {
    auto first = te::ensureCertificates(dir, "edge.test");
    ASSERT_TRUE(first);
    // The contents are copied before the second call because both calls work on the same paths;
    // reading afterwards would compare a file with itself.
    const std::string ca = contents(first->ca), cert = contents(first->cert);
    auto second = te::ensureCertificates(dir, "edge.test");
    ASSERT_TRUE(second);
    EXPECT_EQ(contents(second->ca), ca);
    EXPECT_EQ(contents(second->cert), cert);
}

TEST_F(Certs, AnotherNameGetsANewServerCertificateFromTheSameCa) {
    auto first = te::ensureCertificates(dir, "edge.test");
    ASSERT_TRUE(first);
    const std::string ca = contents(first->ca), cert = contents(first->cert);
    auto second = te::ensureCertificates(dir, "other.test");
    ASSERT_TRUE(second);
    // The CA has to stay byte for byte the same, or clients that already trust ca.pem would reject
    // the reissued certificate.
    EXPECT_EQ(contents(second->ca), ca);
    EXPECT_NE(contents(second->cert), cert);
}

TEST_F(Certs, BrokenCaFilesAreReportedNotReplaced) {
    ASSERT_TRUE(makeDirs(dir, 0700));
    ASSERT_TRUE(writeFile(dir + "/ca.pem", "junk", 0644));
    ASSERT_TRUE(writeFile(dir + "/ca.key", "junk", 0600));
    auto r = te::ensureCertificates(dir, "edge.test");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("is not a certificate and key in PEM"), std::string::npos);
    // The junk must still be there after the error: replacing a damaged CA would silently break
    // every client that trusts the old one.
    EXPECT_EQ(contents(dir + "/ca.pem"), "junk");
}

// `test` becomes the gtest case name, so it must be unique and hold only letters, digits and
// underscores. `verify` is compared only in rows that expect a failure, so passing rows leave it
// out.
struct NameCase {
    std::string test;
    std::string name; // what the client checks
    bool ok;
    long verify = X509_V_OK;
    friend std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }
};

class CertNames : public Certs, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CertNames, ClientTrustingOnlyCaPem) {
    const auto& c = GetParam();
    TlsResult r = handshake(c.name);
    if (c.ok) {
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.verify, X509_V_OK) << X509_verify_cert_error_string(r.verify);
        EXPECT_EQ(r.alpn, "http/1.1");
        EXPECT_GE(SSL_version(r.stream->native_handle()), TLS1_2_VERSION);
    } else {
        EXPECT_TRUE(r.ec);
        // The exact verify code is checked as well, so a handshake that failed for some unrelated
        // reason does not count as a name mismatch.
        EXPECT_EQ(r.verify, c.verify) << X509_verify_cert_error_string(r.verify);
    }
}

// Addresses and host names are matched separately, hence the two mismatch codes. The `a.edge.test`
// row shows that the certificate does not stretch to subdomains.
INSTANTIATE_TEST_SUITE_P(
    all,
    CertNames,
    ::testing::Values(NameCase{"edge_name", "edge.test", true},
                      NameCase{"edge_name_any_case", "EDGE.Test", true},
                      NameCase{"localhost", "localhost", true},
                      NameCase{"ipv4_loopback", "127.0.0.1", true},
                      NameCase{"ipv6_loopback", "::1", true},
                      NameCase{"other_name", "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
                      NameCase{"subdomain", "a.edge.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
                      NameCase{"other_address", "127.0.0.2", false,
                               X509_V_ERR_IP_ADDRESS_MISMATCH}),
    [](const auto& p) { return p.param.test; });

TEST_F(Certs, EdgeStartedWithAnotherNameServesThatName) {
    // A certificate for the old name is put in place first, so the edge starting as other.test
    // finds one it cannot use and has to reissue it.
    ASSERT_TRUE(te::ensureCertificates(dir + "/state", "edge.test"));
    TlsResult other = handshake("other.test", "other.test");
    EXPECT_FALSE(other.ec) << other.ec.message();
    TlsResult old = handshake("edge.test", "other.test");
    EXPECT_EQ(old.verify, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(Certs, ForeignCaIsNotTrusted) {
    // Another state directory makes another CA; trusting it alone must fail.
    auto foreign = te::ensureCertificates(dir + "/foreign", "edge.test");
    ASSERT_TRUE(foreign);
    // The edge carries the same name as the foreign certificate, so the name check would pass and
    // the unknown issuer is what makes the handshake fail.
    TlsResult r = handshake("edge.test", "edge.test", foreign->ca);
    EXPECT_TRUE(r.ec);
    EXPECT_EQ(r.verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
        << X509_verify_cert_error_string(r.verify);
}

TEST_F(Certs, OldProtocolVersionsAreRefused) {
    te::Settings s;
    s.state = dir + "/state";
    s.events = [](std::string_view) {};
    auto edge = te::TrialEdge::start(ioc.get_executor(), s);
    ASSERT_TRUE(edge);
    auto ctx = clientTls((*edge)->files().ca);
    // The client offers nothing newer than TLS 1.1. Level 0 is needed because OpenSSL's higher
    // security levels can bar these versions in the client itself, and the failure would then say
    // nothing about the edge.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_security_level(ctx->native_handle(), 0);
    TlsResult r = runCo(ioc, tlsConnect((*edge)->agentEndpoint(), *ctx, "edge.test"));
    EXPECT_TRUE(r.ec);
}

} // namespace
