/*
 * Tests the order in which SystemVersion picks its source: a test override, then
 * ZK_SYSTEM_VERSION, then a fixed default, with results padded to three numbers. It also tests the
 * numeric text compare and the end trimming that version checks use.
 */
#include "zk/SystemVersion.h"
#include "zk/ZKCategories.h"

#include "TempTree.h"

#include <gtest/gtest.h>

using zk::SystemVersion;
using zk::test::ScopedEnv;

TEST(SystemVersion, ConfiguredByEnvironmentWithDefault) {
    ScopedEnv unset("ZK_SYSTEM_VERSION", std::nullopt);
    EXPECT_EQ(SystemVersion::configured(), "10.8.5");
    EXPECT_EQ(SystemVersion::current(), "10.8.5");
    ScopedEnv set("ZK_SYSTEM_VERSION", "10.6");
    EXPECT_EQ(SystemVersion::current(), "10.6.0");
    SystemVersion::setForTesting("10.9.5");
    EXPECT_EQ(SystemVersion::current(), "10.9.5");
    // Clearing the override falls back to the variable still set above, not to the default.
    SystemVersion::setForTesting(std::nullopt);
    EXPECT_EQ(SystemVersion::current(), "10.6.0");
}

TEST(SystemVersion, ParsesOneToThreeNumbers) {
    using C = SystemVersion::Components;
    struct Case { const char* text; std::optional<C> parts; };
    // Each missing number reads as 0. Empty parts, a fourth number, letters, a sign or a component
    // too large to hold give no value.
    const Case cases[] = {
        {"10.8.5", C{10, 8, 5}}, {"10.10", C{10, 10, 0}}, {"11", C{11, 0, 0}},
        {"", std::nullopt}, {"10.", std::nullopt}, {".5", std::nullopt}, {"10.8.5.1", std::nullopt},
        {"10.8a", std::nullopt}, {"9999999999.1", std::nullopt}, {"-1.0", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemVersion::parse(c.text), c.parts) << c.text;
    SystemVersion::setForTesting("garbage");
    // An unparsable override gives no version at all, with no fallback to the variable or the
    // default.
    EXPECT_EQ(SystemVersion::current(), std::nullopt);
    SystemVersion::setForTesting(std::nullopt);
}

// The compare every version-dependent branch rests on.
TEST(SystemVersion, NumericTextCompare) {
    struct Case { const char* a; const char* b; int expected; };
    // Digit runs compare by value, so "2" < "10" and "10.06" == "10.6". When all shared numbers
    // match, the longer text is greater, so "10.6.0" > "10.6", unlike parsed versions.
    const Case cases[] = {
        {"10.6.8", "10.6", 1},   {"10.6.8", "10.7", -1}, {"10.6.8", "10.6.8", 0},
        {"10.6.8", "10.5.8", 1}, {"10.9.5", "10.10", -1}, {"10.6.0", "10.6", 1},
        {"10.6", "10.6.0", -1},  {"10.06", "10.6", 0},    {"2", "10", -1},
        {"10.8.5", "10.8.5b", -1}, {"a", "b", -1},        {"", "", 0},
        {"", "1", -1},           {"123456789012345678901234567890", "123456789012345678901234567891", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zk::compareNumerically(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Each pair is also checked reversed, so the compare must be antisymmetric.
        EXPECT_EQ(zk::compareNumerically(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(SystemVersion, TrimsLettersAndWhiteSpaceAtTheEnds) {
    EXPECT_EQ(zk::trimLettersAndWhitespace("Mac OS X 10.7 "), "10.7");
    EXPECT_EQ(zk::trimLettersAndWhitespace("\t10.6.8b5x\n"), "10.6.8b5");
    EXPECT_EQ(zk::trimLettersAndWhitespace("version"), "");
    // Only letters and white space are removed, and only at the ends, so parentheses stop the trim
    // and the inner "b5" stays.
    EXPECT_EQ(zk::trimLettersAndWhitespace("(10.6)"), "(10.6)");
}
