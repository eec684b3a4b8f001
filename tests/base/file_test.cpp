// State files: read and written whole, never through a symbolic link, never left half-written.
#include "base/file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test its own temporary directory and a zero umask, so that the modes the tests
// compare come from the calls alone and the directory listing shows just what the test itself
// made.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kwtest::makeTempDir();
        // The umask clears permission bits of every file the process creates: under 077 the 0644
        // asked for further down would arrive as 0600. The call returns the mask it replaces,
        // which TearDown needs.
        oldMask = ::umask(0);
    }
    // The umask belongs to the whole process, so it is put back for tests that run later in the
    // same binary.
    void TearDown() override {
        ::umask(oldMask);
        kwtest::removeTree(dir);
    }

    // The names in the directory (without "." and "..").
    std::set<std::string> entries() const {
        std::set<std::string> out;
        DIR* d = ::opendir(dir.c_str());
        // An unreadable directory gives an empty set, which fails the comparison with the expected
        // names instead of crashing.
        if (d == nullptr)
            return out;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.insert(name);
        }
        ::closedir(d);
        return out;
    }
    // A failed read comes back as its error text in angle brackets, so a comparison shows the
    // reason and never dereferences a failed result.
    static std::string content(const std::string& path) {
        auto r = kw::readFile(path);
        return r ? *r : "<" + r.error().text() + ">";
    }
    // lstat looks at the name itself, so a dangling link counts as existing; stat would follow it
    // and report nothing there.
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::string dir;
    mode_t oldMask = 0;
};

TEST_F(StateFile, ReplaceWritesANewFileWhole) {
    const std::string path = dir + "/joined.json";
    ASSERT_TRUE(kw::replaceFile(path, "first", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also carries the file type; 07777 keeps the permission bits together with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(content(path), "first");

    // The old file is replaced, not rewritten in place: a second name of it keeps the old text.
    ASSERT_EQ(::link(path.c_str(), (dir + "/old").c_str()), 0);
    ASSERT_TRUE(kw::replaceFile(path, "second, longer", 0600));
    EXPECT_EQ(content(path), "second, longer");
    EXPECT_EQ(content(dir + "/old"), "first");
    EXPECT_EQ(entries(), (std::set<std::string>{"joined.json", "old"})); // no temporary left

    // createFile makes a new file and never replaces one.
    ASSERT_TRUE(kw::createFile(dir + "/agent.key", "key", 0600));
    EXPECT_EQ(content(dir + "/agent.key"), "key");
    auto again = kw::createFile(dir + "/agent.key", "other", 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + dir + "/agent.key: file exists");
    EXPECT_EQ(content(dir + "/agent.key"), "key");
    EXPECT_EQ(entries(), (std::set<std::string>{"joined.json", "old", "agent.key"}));
}

TEST_F(StateFile, SymbolicLinksAreNeitherFollowedNorReplaced) {
    ASSERT_EQ(::mkdir((dir + "/elsewhere").c_str(), 0700), 0);
    const std::string target = dir + "/elsewhere/target";
    ASSERT_TRUE(kw::writeFile(dir + "/elsewhere/real", "secret", 0600));
    struct Case {
        const char* name;
        std::string pointsTo;
    };
    // Following the dangling link would create the target, and following the other would overwrite
    // "secret". The checks after the loop look for either trace.
    const Case cases[] = {{"dangling", target}, {"to_a_file", dir + "/elsewhere/real"}};
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        ASSERT_EQ(::symlink(c.pointsTo.c_str(), path.c_str()), 0);
        const std::string refused = "open " + path + ": is a symbolic link";

        auto read = kw::readStateFile(path);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().text(), refused);
        EXPECT_EQ(read.error().code(), boost::system::errc::too_many_symbolic_link_levels);

        // Both functions share one signature, which lets the braces deduce a single pointer type.
        for (auto put : {&kw::replaceFile, &kw::createFile}) {
            auto st = put(path, "written", 0600);
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().text(), refused);
        }
        // readlink writes no terminator; the zeroed buffer with one byte held back supplies it.
        char buf[256] = {};
        ASSERT_GT(::readlink(path.c_str(), buf, sizeof buf - 1), 0) << c.name;
        EXPECT_EQ(std::string(buf), c.pointsTo) << "the link itself was replaced";
    }
    EXPECT_FALSE(exists(target)) << "a file was created through the link";
    EXPECT_EQ(content(dir + "/elsewhere/real"), "secret");
    EXPECT_EQ(entries(), (std::set<std::string>{"elsewhere", "dangling", "to_a_file"}));
}

TEST_F(StateFile, ReadRefusesWhatIsNotARegularFile) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = kw::readStateFile(fifo); // must not wait for a writer
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + fifo + ": not a regular file");

    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    r = kw::readStateFile(dir + "/sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read " + dir + "/sub: is a directory");

    r = kw::readStateFile(dir + "/missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), boost::system::errc::no_such_file_or_directory);

    ASSERT_TRUE(kw::writeFile(dir + "/open", "text", 0644));
    mode_t mode = 0;
    r = kw::readStateFile(dir + "/open", &mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "text");
    // The reported mode holds the permission bits without the file type, so it compares equal to
    // plain 0644.
    EXPECT_EQ(mode, 0644u);
}

// A write that fails half-way (here: the file size limit of the process, as a full disk would)
// leaves the old file whole and nothing else behind.
TEST_F(StateFile, FailedWriteLeavesTheOldFileWhole) {
    const std::string path = dir + "/joined.json";
    ASSERT_TRUE(kw::replaceFile(path, "{\"id\":1,\"edge\":\"edge.test\"}", 0600));

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit fails with an error that the calls can return.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit drops, because a lowered hard limit could not be raised again without
    // privilege. Eight bytes is less than either text written below (29 and 44 bytes), so both
    // writes must fail.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Both results are kept and judged only after the limit is restored: an early return from an
    // assertion would leave it in force, and test output going to a file would hit it too.
    auto replaced = kw::replaceFile(path, "{\"id\":22,\"edge\":\"other.test\"}", 0600);
    auto created = kw::createFile(dir + "/agent.key", std::string(44, 'A'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "write " + path + ": file too large");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "write " + dir + "/agent.key: file too large");
    EXPECT_EQ(content(path), "{\"id\":1,\"edge\":\"edge.test\"}");
    // Neither a temporary of the replacement nor a partly written agent.key may remain.
    EXPECT_EQ(entries(), std::set<std::string>{"joined.json"});
}

} // namespace
