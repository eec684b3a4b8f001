// The agent's secrets stay where they belong: agent.key is 0600 in a 0700 directory, and the key
// seed is in no other file of the agent's or the edge's state and in neither program's log, in
// any form (support/secrets.hpp). Every log the integration tests keep is read for their tokens
// and seeds by secrets_check after them.
#include "support/process.hpp"
#include "support/road.hpp"
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Secrets, KeySeedIsOnlyInAgentKey) {
    kwtest::Road road;
    road.startEdge();
    road.startAgent(
        {{"KW_ALLOW", "app.example.com=127.0.0.1:9"}, {"KW_ALLOW_TCP", "db:1=127.0.0.1:9"}});
    // A refused lab and a console list give the agent something to log.
    EXPECT_EQ(kwtest::curl({"-H", "Host: app.example.com", road.url("/")}).status, 502);
    EXPECT_EQ(road.console({"x.example.com"}).status, 200);
    ASSERT_TRUE(road.waitLog("console names outside KW_ALLOW ignored: x.example.com", 10s));
    road.agent->stop();
    road.edge->stop();

    const std::string state = road.dir + "/agent";
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state + "/agent.key"), 0600u);
    const std::string seed = kwtest::readText(state + "/agent.key");
    const auto forms = kwtest::seedForms(seed);
    ASSERT_EQ(forms.size(), 5u) << seed;

    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(road.dir)) {
        if (!entry.is_regular_file() || entry.path() == state + "/agent.key")
            continue;
        ++files;
        const std::string text = kwtest::readText(entry.path());
        for (const auto& form : forms)
            EXPECT_EQ(text.find(form), std::string::npos) << entry.path() << " holds the seed";
    }
    EXPECT_GE(files, 2u); // joined.json and the edge's files at least
    for (const auto& out : {road.agent->output(), road.edge->output()}) {
        for (const auto& form : forms)
            EXPECT_EQ(out.find(form), std::string::npos) << "a log holds the seed";
        EXPECT_EQ(out.find("road-token"), std::string::npos) << "a log holds the join token";
    }
}

} // namespace
