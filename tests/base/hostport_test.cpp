/*
 * Runs a table of address texts through kw::splitHostPort and checks whether each one splits and,
 * if it does, into which host and port.
 */
#include "base/hostport.hpp"

#include <gtest/gtest.h>

namespace {

// Rows with ok false leave host and port empty, and the loop does not compare them.
struct SplitCase {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
};

TEST(HostPort, SplitsByTheOneRule) {
    const SplitCase cases[] = {
        {"10.0.0.5:8080", true, "10.0.0.5", "8080"},
        {"lab.internal:443", true, "lab.internal", "443"},
        {"[fd00::5]:443", true, "fd00::5", "443"},
        {":8080", true, "", "8080"},
        {"10.0.0.1:", true, "10.0.0.1", ""},
        {"example.com:", true, "example.com", ""},
        {"a=b:1", true, "a=b", "1"},
        {"10.0.0.5", false, "", ""},
        {"fd00::5:443", false, "", ""},
        {"[fd00::5]", false, "", ""},
        {"[fd00::5]x:443", false, "", ""},
        {"[[fd00::5]:443", false, "", ""},
        {"[fd00::5]]:443", false, "", ""},
        {"a]:443", false, "", ""},
        {"a:b:c", false, "", ""},
        {"a:4[3", false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = kw::splitHostPort(c.in);
        // Stops the test at the first wrong verdict, since the lines below may only dereference a
        // successful result.
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->port, c.port) << c.in;
        }
    }
}

} // namespace
