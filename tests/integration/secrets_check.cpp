// Runs after the integration tests: no log that they kept of a kw-agent or kw-trial-edge
// process holds a join token or a key seed that those tests used, in any form (see
// support/secrets.hpp). The tests record their secrets in secrets.txt beside the logs.
#include "support/process.hpp"
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

TEST(KeptLogs, HoldNoJoinTokenOrKeySeed) {
    const std::string dir = kwtest::testLogDir();
    ASSERT_FALSE(dir.empty()) << "KW_TEST_LOGS is not set";
    if (!std::filesystem::exists(dir + "/secrets.txt"))
        GTEST_SKIP() << "no secrets were recorded in " << dir;

    struct Secret {
        std::string kind, value;
        std::vector<std::string> forms;
    };
    std::vector<Secret> secrets;
    std::set<std::pair<std::string, std::string>> seen;
    std::istringstream in(kwtest::readText(dir + "/secrets.txt"));
    std::string kind, value;
    while (in >> kind >> value) {
        if (!seen.emplace(kind, value).second)
            continue;
        auto forms = kwtest::secretForms(kind, value);
        EXPECT_FALSE(forms.empty()) << "a recorded " << kind << " is not usable: " << value;
        secrets.push_back({kind, value, std::move(forms)});
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".log")
            continue;
        ++files;
        const std::string text = kwtest::readText(entry.path());
        for (const auto& s : secrets)
            for (const auto& form : s.forms)
                EXPECT_EQ(text.find(form), std::string::npos)
                    << entry.path().filename() << " holds the " << s.kind << " " << s.value;
    }
    std::printf("%zu logs checked for %zu secrets\n", files, secrets.size());
    EXPECT_GT(files, 0u);
}

} // namespace
