/*
 * Tests how an edge client gets its agent key. loadKey() reads agent.key from the client's state
 * directory, or makes the directory and a new key when they are missing, and pub() then gives the
 * public key as text. The tests use real files in a temporary directory held by the KeyFile
 * fixture, so modes, umask, links and the file size limit act through the kernel. A key file that
 * is present but unusable must give an error and stay as it was, because replacing it would change
 * the agent's identity. The path tests at the end work on text alone.
 */
#include "base/file.hpp"
#include "base/logger.hpp"
#include "edge/client.hpp"
#include "edge/identity.hpp"
#include "support/process.hpp"
#include "tunnelproto/proto.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tp = kw::tunnelproto;
using kw::edge::Client;

namespace {

// A fresh directory for each test, with the umask cleared so that the modes the code asks for
// are the modes the files get.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kwtest::makeTempDir();
        // The umask belongs to the whole process, so the old value is kept and put back in
        // TearDown.
        oldMask = ::umask(0);
    }
    void TearDown() override {
        ::umask(oldMask);
        // Directories left at modes such as 0500 or 0300 cannot be emptied by an ordinary user, so
        // their modes are given back before the tree is removed.
        for (const auto& p : restore)
            ::chmod(p.c_str(), 0700);
        kwtest::removeTree(dir);
    }

    static mode_t modeOf(const std::string& path) {
        // The zeroed struct makes a failed stat return mode 0 after the failure is recorded. The
        // mask 07777 drops the file type bits, so a regular file gives 0600 and not 0100600.
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Uses EXPECT because ASSERT can only be used in functions that return void. After a failed
    // read the test goes on with an empty string.
    static std::string read(const std::string& path) {
        auto r = kw::readFile(path);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::string();
    }
    // A failed ASSERT here leaves only this helper, not the test that called it.
    static void write(const std::string& path, std::string_view content) {
        auto w = kw::writeFile(path, content, 0600);
        ASSERT_TRUE(w) << w.error().text();
    }
    // A state directory holding agent.key with `content`.
    std::string stateWith(std::string_view content) {
        const std::string state = dir + "/state";
        EXPECT_EQ(::mkdir(state.c_str(), 0700), 0);
        write(state + "/agent.key", content);
        return state;
    }
    // Root passes the permission checks, so tests that depend on a denied access skip themselves.
    static bool runningAsRoot() { return ::geteuid() == 0; }

    std::string dir;
    mode_t oldMask = 0;
    std::vector<std::string> restore; // paths whose mode a test took away
};

// The seed bytes 0..31 and its key file text.
std::array<unsigned char, 32> countingSeed() {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<unsigned char>(i);
    return seed;
}
// 32 bytes are ten groups of three and two bytes over, which gives 40 + 4 = 44 characters, the
// last one a single '='.
const std::string countingText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// What pub() must return for that seed: the URL alphabet without padding, so 43 characters.
const std::string countingPub = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";

TEST_F(KeyFile, FirstStartCreatesDirectoryAndKey) {
    Client c;
    // None of a, b and state exists yet, so loadKey() has to create the parents too, each with
    // mode 0700.
    c.state = dir + "/a/b/state";
    const auto st = c.loadKey();
    ASSERT_TRUE(st) << st.error().text();

    EXPECT_EQ(modeOf(dir + "/a"), 0700u);
    EXPECT_EQ(modeOf(dir + "/a/b"), 0700u);
    EXPECT_EQ(modeOf(c.state), 0700u);
    const std::string path = c.state + "/agent.key";
    EXPECT_EQ(modeOf(path), 0600u);

    const std::string text = read(path);
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // The key in memory is the one whose seed is in the file.
    ASSERT_EQ(c.key.size(), 64u);
    // The 64-byte key starts with the 32 seed bytes, and the file stores only that seed.
    const auto seed = tp::decodeBase64Std(text);
    ASSERT_TRUE(seed);
    EXPECT_TRUE(std::equal(seed->begin(), seed->end(), c.key.begin()));
    // Deriving the key again from the stored seed shows that the file alone is enough to rebuild
    // it.
    auto derived = tp::keyFromSeed(std::span<const unsigned char, 32>(seed->data(), 32));
    ASSERT_TRUE(derived);
    EXPECT_TRUE(std::equal(derived->begin(), derived->end(), c.key.begin()));

    const std::string pub = c.pub();
    EXPECT_EQ(pub.size(), 43u);
    EXPECT_EQ(pub.find_first_of("=+/"), std::string::npos);

    // Every later start loads the same key and leaves the file alone.
    for (int i = 0; i < 2; ++i) {
        // A new Client has no key in memory, so an equal key can only have come from the file.
        Client again;
        again.state = c.state;
        ASSERT_TRUE(again.loadKey());
        EXPECT_EQ(again.pub(), pub);
        EXPECT_EQ(again.key, c.key);
    }
    EXPECT_EQ(read(path), text);

    // The loaded key signs tunnel requests that verify against the key text.
    const auto s =
        tp::Sign(std::span<const unsigned char, 64>(c.key.data(), 64), "Edge.Example.com",
                 std::chrono::system_clock::now(), std::string(24, 'A'));
    const auto pubBytes = tp::decodeBase64Url(pub);
    // The fixed-size span below trusts its caller for the length, so the 32 bytes are checked
    // first.
    ASSERT_TRUE(pubBytes && pubBytes->size() == 32);
    // The message is rebuilt with the timestamp that Sign returned, since a signature covers exact
    // bytes and any other time text would not verify.
    EXPECT_TRUE(tp::verify(std::span<const unsigned char, 32>(pubBytes->data(), 32),
                           tp::message("Edge.Example.com", s.timestamp, std::string(24, 'A')),
                           s.signature));
}

TEST_F(KeyFile, ExistingEmptyDirectoryKeepsItsMode) {
    Client c;
    c.state = dir + "/state";
    // With the umask at 0 the directory really gets 0755. loadKey() must not tighten a directory
    // it did not create.
    ASSERT_EQ(::mkdir(c.state.c_str(), 0755), 0);
    ASSERT_TRUE(c.loadKey());
    EXPECT_EQ(modeOf(c.state), 0755u);
    EXPECT_EQ(modeOf(c.state + "/agent.key"), 0600u);
}

TEST_F(KeyFile, UmaskAppliesToCreatedModes) {
    ::umask(077);
    Client c;
    c.state = dir + "/state";
    ASSERT_TRUE(c.loadKey());
    EXPECT_EQ(modeOf(c.state), 0700u);
    EXPECT_EQ(modeOf(c.state + "/agent.key"), 0600u);
    // A umask that takes away the owner's read bit still leaves both creatable.
    ::umask(0400);
    Client d;
    d.state = dir + "/other";
    // Registered before loadKey() so that TearDown can still clean up if the assertion ends the
    // test early.
    restore.push_back(d.state);
    ASSERT_TRUE(d.loadKey());
    // 0700 without 0400 is 0300: entries can be created in the directory, but it cannot be listed.
    // In the same way the key's 0600 becomes 0200.
    EXPECT_EQ(modeOf(d.state), 0300u);
    EXPECT_EQ(modeOf(d.state + "/agent.key"), 0200u);
}

struct AcceptCase {
    const char* name;
    std::string content;
};
// KeyFile already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KeyAccepted : public KeyFile, public ::testing::WithParamInterface<AcceptCase> {};
TEST_P(KeyAccepted, loadsTheSeed) {
    Client c;
    c.state = stateWith(GetParam().content);
    const auto st = c.loadKey();
    ASSERT_TRUE(st) << st.error().text();
    const auto seed = countingSeed();
    ASSERT_EQ(c.key.size(), 64u);
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), c.key.begin()));
    EXPECT_EQ(c.pub(), countingPub);
    EXPECT_EQ(read(c.state + "/agent.key"), GetParam().content); // never rewritten
}
// White space at either end is ignored, including characters that take two or three bytes in
// UTF-8. The case names become part of the test names, where gtest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Identity,
                         KeyAccepted,
                         ::testing::Values(AcceptCase{"exact", countingText},
                                           AcceptCase{"line_feed", countingText + "\n"},
                                           AcceptCase{"crlf", countingText + "\r\n"},
                                           AcceptCase{"spaces_around", "  " + countingText + "  "},
                                           AcceptCase{"unicode_space_around",
                                                      "\xc2\xa0\t" + countingText +
                                                          "\n\xe3\x80\x80"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct RejectCase {
    const char* name;
    std::string content;
};
class KeyRejected : public KeyFile, public ::testing::WithParamInterface<RejectCase> {};
// A rejected key must leave nothing behind in memory and must not be taken for a missing one,
// which would let a new key overwrite it.
TEST_P(KeyRejected, namesThePath) {
    Client c;
    c.state = stateWith(GetParam().content);
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.state + "/agent.key is not an agent key");
    EXPECT_TRUE(c.key.empty());
    EXPECT_EQ(read(c.state + "/agent.key"), GetParam().content); // left as it was
}
// Length alone does not decide: 31 bytes also encode to 44 characters, but with two '='. Bytes of
// 0xfb produce '-' and '_' in the URL alphabet, so that case has the right length and the wrong
// characters. White space is dropped at the ends only, so a line feed after character 20 is an
// error. An empty file counts as a broken key, not as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Identity,
    KeyRejected,
    ::testing::Values(
        RejectCase{"unpadded", countingText.substr(0, 43)},
        RejectCase{"sixty_four_bytes", tp::base64Std(std::vector<unsigned char>(64, 7))},
        RejectCase{"thirty_one_bytes", tp::base64Std(std::vector<unsigned char>(31, 7))},
        RejectCase{"url_alphabet", tp::base64Url(std::vector<unsigned char>(32, 0xfb)) + "="},
        RejectCase{"not_base64", "this is not a key"},
        RejectCase{"inner_line_feed", countingText.substr(0, 20) + "\n" + countingText.substr(20)},
        RejectCase{"empty", ""},
        RejectCase{"cut_short_by_a_crash", countingText.substr(0, 30)},
        RejectCase{"white_space_only", " \n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(KeyFile, RejectedKeyNamesTheCleanPath) {
    const std::string state = stateWith("bad");
    Client c;
    // The doubled slash, the "." and the trailing slash must be gone from the error text, which
    // names the same path as stateWith() returned.
    c.state = dir + "//state/./";
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), state + "/agent.key is not an agent key");
}

TEST_F(KeyFile, UnreadableKeyIsNotReplaced) {
    if (runningAsRoot())
        GTEST_SKIP() << "root reads files whatever their mode";
    Client c;
    c.state = stateWith(countingText);
    const std::string path = c.state + "/agent.key";
    // Mode 0 makes the open fail with "permission denied". Only a file that does not exist may
    // lead to a new key.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    restore.push_back(path);
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + path + ": permission denied");
    // The mode is given back so that the test itself can read the file and compare its content.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(read(path), countingText);
}

TEST_F(KeyFile, KeyPathThatIsADirectory) {
    Client c;
    c.state = dir + "/state";
    ASSERT_EQ(::mkdir(c.state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((c.state + "/agent.key").c_str(), 0700), 0);
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    // Opening a directory for reading succeeds and the first read fails, so the text starts with
    // "read" and not "open".
    EXPECT_EQ(st.error().text(), "read " + c.state + "/agent.key: is a directory");
}

TEST_F(KeyFile, StateUnderARegularFile) {
    write(dir + "/file", "x");
    Client c;
    c.state = dir + "/file/state";
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    // A regular file in the middle of the path is a different error from a missing file, so
    // loadKey() stops at the open and does not try to create the directory.
    EXPECT_EQ(st.error().text(), "open " + c.state + "/agent.key: not a directory");
    EXPECT_TRUE(c.key.empty());
}

TEST_F(KeyFile, StateDirectoryCannotBeCreated) {
    if (runningAsRoot())
        GTEST_SKIP() << "root creates directories whatever the modes";
    const std::string parent = dir + "/locked";
    // Mode 0500 still allows lookups, so the state directory is found to be missing and it is the
    // mkdir that fails.
    ASSERT_EQ(::mkdir(parent.c_str(), 0500), 0);
    restore.push_back(parent);
    Client c;
    c.state = parent + "/state";
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "mkdir " + c.state + ": permission denied");
}

TEST_F(KeyFile, KeyCannotBeSaved) {
    if (runningAsRoot())
        GTEST_SKIP() << "root writes files whatever the modes";
    Client c;
    c.state = dir + "/state";
    // The directory can be searched but not written: the key is seen to be missing, and the
    // failure comes when the new one is saved.
    ASSERT_EQ(::mkdir(c.state.c_str(), 0500), 0);
    restore.push_back(c.state);
    const auto st = c.loadKey();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "save key: open " + c.state + "/agent.key: permission denied");
    // A key that could not be saved is not kept in memory either, since the next start would come
    // up with a different one.
    EXPECT_TRUE(c.key.empty());
}

// The names in a directory (without "." and "..").
std::set<std::string> entriesOf(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // If opendir fails, d is null, the loop ends at once and the result is an empty set.
    while (const dirent* e = d ? ::readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.insert(e->d_name);
    if (d)
        ::closedir(d);
    return out;
}

// A link at agent.key is never followed: not to read a key, not to create one.
TEST_F(KeyFile, SymbolicLinkAtTheKeyIsAnError) {
    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    write(elsewhere + "/good.key", countingText);
    struct Case {
        const char* name;
        std::string target;
    };
    // The dangling link would show a key being created at its target, the other one a key being
    // read through it. Both must give the same error.
    const Case cases[] = {{"dangling", elsewhere + "/new.key"},
                          {"to_a_key", elsewhere + "/good.key"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client k;
        k.state = dir + "/state-" + c.name;
        ASSERT_EQ(::mkdir(k.state.c_str(), 0700), 0);
        const std::string path = k.state + "/agent.key";
        ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
        const auto st = k.loadKey();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "open " + path + ": is a symbolic link");
        EXPECT_TRUE(k.key.empty());
        // The link itself stays and no temporary file is left beside it.
        EXPECT_EQ(entriesOf(k.state), std::set<std::string>{"agent.key"});
    }
    EXPECT_EQ(entriesOf(elsewhere), std::set<std::string>{"good.key"}) << "created through the link";
    EXPECT_EQ(read(elsewhere + "/good.key"), countingText);
}

// A save cut short (here by the file size limit, as by a full disk or a crash) leaves no key file
// behind, so the next start makes a key instead of failing on a broken one forever.
TEST_F(KeyFile, SaveCutShortLeavesNoKeyFile) {
    Client c;
    c.state = dir + "/state";
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with "file too large" instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again. Ten bytes let the
    // 44-character key text begin but not finish.
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // No assertion stands between this call and the two resets below, because one that ended the
    // test here would leave the small limit in force for the rest of the process.
    const auto st = c.loadKey();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "save key: write " + c.state + "/agent.key: file too large");
    EXPECT_TRUE(c.key.empty());
    EXPECT_TRUE(entriesOf(c.state).empty());

    Client again;
    again.state = c.state;
    const auto next = again.loadKey();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(read(c.state + "/agent.key").size(), 44u);
    EXPECT_EQ(entriesOf(c.state), std::set<std::string>{"agent.key"}); // no temporary file left
}

// A key file that others may read or change still loads (existing files keep their modes), and
// the log says so.
TEST_F(KeyFile, KeyOpenToOthersIsReported) {
    std::vector<std::string> lines;
    // Cuts 29 characters from the front of a log line and one from its end, so a line of 100
    // characters leaves a message of 70.
    kw::Logger log([&](std::string_view l) { lines.emplace_back(l.substr(29, l.size() - 30)); });
    for (const mode_t mode : {0600u, 0400u, 0640u, 0604u, 0660u}) {
        SCOPED_TRACE(mode);
        lines.clear();
        Client c;
        c.log = &log;
        // to_string writes decimal, so mode 0600 gives "state-384"; the name only has to differ
        // from case to case.
        c.state = dir + "/state-" + std::to_string(mode);
        ASSERT_EQ(::mkdir(c.state.c_str(), 0700), 0);
        const std::string path = c.state + "/agent.key";
        write(path, countingText);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const auto st = c.loadKey();
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(c.pub(), countingPub);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        // 077 selects the group and other bits: 0640 leaves 040 and is reported, while 0600 and
        // 0400 leave 0 and are not.
        if ((mode & 077) == 0)
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines, std::vector<std::string>{"agent key " + path + " has mode " + octal +
                                                      ": other users can read or change it"});
        EXPECT_EQ(modeOf(path), mode); // left as it is
    }
}

TEST(Identity, PubIsEmptyWithoutKey) { EXPECT_EQ(Client{}.pub(), ""); }

struct PathCase {
    const char* state;
    const char* want;
};
class StatePath : public ::testing::TestWithParam<PathCase> {};
TEST_P(StatePath, joinsAndCleans) {
    EXPECT_EQ(kw::edge::statePath(GetParam().state, "agent.key"), GetParam().want);
}
// Cleaning works on the text, so /data need not exist. ".." cancels the name before it, is dropped
// at the root, and is kept when a relative path has nothing left to cancel: "a/../.." becomes
// "..".
INSTANTIATE_TEST_SUITE_P(Identity,
                         StatePath,
                         ::testing::Values(PathCase{"/data", "/data/agent.key"},
                                           PathCase{"/data/", "/data/agent.key"},
                                           PathCase{"//data//x//", "/data/x/agent.key"},
                                           PathCase{"/data/./x/..", "/data/agent.key"},
                                           PathCase{"/..", "/agent.key"},
                                           PathCase{"/", "/agent.key"},
                                           PathCase{"state", "state/agent.key"},
                                           PathCase{"./state", "state/agent.key"},
                                           PathCase{".", "agent.key"},
                                           PathCase{"../state", "../state/agent.key"},
                                           PathCase{"a/../..", "../agent.key"},
                                           PathCase{"", "agent.key"}));

TEST(Identity, CleanPath) {
    // An empty result is written as ".", which statePath() in turn leaves out before the file
    // name.
    EXPECT_EQ(kw::edge::cleanPath(""), ".");
    EXPECT_EQ(kw::edge::cleanPath("a/.."), ".");
    EXPECT_EQ(kw::edge::cleanPath("/../../a"), "/a");
    EXPECT_EQ(kw::edge::cleanPath("../../a/b/../c"), "../../a/c");
}

} // namespace
