/*
 * Tests the SystemUtilities functions that depend on the running version: version text and
 * comparison, byte counts as text, unit words from the local string table, a power-of-two check
 * and volume sizes. The unit step for byte counts is 1000 from 10.6 on and 1024 before.
 * RunningVersion sets the version through the test override for one scope.
 */
#include "zk/LocalStrings.h"
#include "zk/SystemUtilities.h"
#include "zk/SystemVersion.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using zk::SystemVersion;

namespace {

// Clears the override on destruction, so each loop pass below starts from its own version.
class RunningVersion {
public:
    explicit RunningVersion(const char* v) { SystemVersion::setForTesting(v); }
    ~RunningVersion() { SystemVersion::setForTesting(std::nullopt); }
};

} // namespace

TEST(SystemUtilities, CurrentSystemString) {
    RunningVersion v("10.6");
    EXPECT_EQ(ZKGetCurrentSystemString(), "10.6.0");
    SystemVersion::setForTesting("not a version");
    EXPECT_EQ(ZKGetCurrentSystemString(), std::nullopt);
    // With no parsable running version, the compare answers 0 rather than an order.
    EXPECT_EQ(ZKCompareCurrentSystemVersionWith("10.7"), 0);
}

TEST(SystemUtilities, CompareCurrentSystemVersion) {
    struct Case { const char* running; std::optional<std::string_view> other; int expected; };
    // The other text is first trimmed of letters and white space, so "Mac OS X 10.7 " becomes
    // "10.7". Empty or missing text compares as 0.
    const Case cases[] = {
        {"10.6.8", "10.6", 1},
        {"10.6.8", "10.7", -1},
        {"10.6.8", "10.6.8", 0},
        {"10.6.8", "10.5.8", 1},
        {"10.6.8", "Mac OS X 10.7 ", -1},
        {"10.6.8", "Version 10.6.8\t", 0},
        {"10.6.8", "", 0},
        {"10.6.8", std::nullopt, 0},
        {"10.9.5", "10.10", -1},
        {"10.6.0", "10.6", 1},
        {"10.8.5", "10.8.5", 0},
        {"10.8.5", "10.6", 1},
        {"10.5.8", "10.6", -1},
    };
    for (const Case& c : cases) {
        RunningVersion v(c.running);
        EXPECT_EQ(ZKCompareCurrentSystemVersionWith(c.other), c.expected)
            << c.running << " vs " << (c.other ? std::string(*c.other) : "nil");
    }
    RunningVersion v("10.6.8");
    const char* nil = nullptr;
    // A null C string is treated like a missing one.
    EXPECT_EQ(ZKCompareCurrentSystemVersionWith(nil), 0);
    EXPECT_EQ(ZKCompareCurrentSystemVersionWith(std::string("10.7")), -1);
}

TEST(SystemUtilities, ByteCountTextFrom10_6On) {
    RunningVersion v("10.8.5");
    struct Case { double bytes; const char* text; };
    // A count stays in bytes up to 1000 and moves up a unit only above that. Values that round to
    // a whole number at two decimals print without decimals, as 1001 → 1.001 → "1 KB" and 999999 →
    // 999.999 → "1000 KB". Others keep two decimals, as 1234 → "1.23 KB".
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {999, "999 bytes"},
        {1000, "1000 bytes"},
        {1001, "1 KB"},
        {1500, "1.50 KB"},
        {1234, "1.23 KB"},
        {999999, "1000 KB"},
        {2000000, "2 MB"},
        {1e9 + 1, "1 GB"},
        {2.5e12, "2.50 TB"},
        {3e15, "3 PB"},
        {4e18, "4 EB"},
        {5e21, "5 ZB"},
        {1.5e24, "1.50 YB"},
        {2e27, "2 YB"},
        {0.5, "0.50 bytes"},
        {-5, "-5 bytes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZKFoundationConvertBytesToStringValue(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(ZKFoundationConvertBytesToStringValue(zk::Value(1500)), "1.50 KB");
    // A Value that is not a number counts as zero.
    EXPECT_EQ(ZKFoundationConvertBytesToStringValue(zk::Value("x")), "0 bytes");
    // An infinite count ends instead of dividing forever.
    EXPECT_EQ(ZKFoundationConvertBytesToStringValue(std::numeric_limits<double>::infinity()), "inf bytes");
}

TEST(SystemUtilities, ByteCountTextBefore10_6) {
    RunningVersion v("10.5.8");
    struct Case { double bytes; const char* text; };
    // Before 10.6 the step is 1024: 1024 stays "1024 bytes", 1025 becomes 1 KB, and 1536 / 1024 =
    // 1.5 gives "1.50 KB".
    const Case cases[] = {
        {0, "0 bytes"},
        {1000, "1000 bytes"},
        {1024, "1024 bytes"},
        {1025, "1 KB"},
        {1536, "1.50 KB"},
        {1048576, "1024 KB"},
        {1048577, "1 MB"},
        {1.5 * 1073741824.0, "1.50 GB"},
        {1099511627776.0 * 2, "2 TB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZKFoundationConvertBytesToStringValue(c.bytes), c.text) << c.bytes;
}

TEST(SystemUtilities, UnitWordsComeFromTheLocalStringTable) {
    RunningVersion v("10.8.5");
    EXPECT_EQ(ZKLocalGetLocalString("no such key"), "no such key");
    zk::LocalStrings::setLookup([](std::string_view key) {
        // Unknown keys come back unchanged, so only "KB" is localized here.
        return key == "KB" ? std::string("Ko") : std::string(key);
    });
    EXPECT_EQ(ZKFoundationConvertBytesToStringValue(1500), "1.50 Ko");
    EXPECT_EQ(ZKFoundationConvertBytesToStringValue(15), "15 bytes");
    zk::LocalStrings::setLookup(nullptr);
}

TEST(SystemUtilities, LocalStringsComeFromTheResourceTable) {
    RunningVersion v("10.8.5");
    zk::test::TempTree tree;
    tree.write("strings/OrvantisLocal.strings", "/* units */\n\"KB\" = \"kilo\";\n\"bytes\" = \"octets\";\n");
    zk::test::ScopedEnv res("ZK_RESOURCES", tree.path());
    EXPECT_EQ(ZKLocalGetLocalString("KB"), "kilo");
    EXPECT_EQ(ZKLocalGetLocalString("MB"), "MB");
    EXPECT_EQ(ZKFoundationConvertBytesToStringValue(999), "999 octets");
    // Pointing ZK_RESOURCES at a missing folder brings back the bare key, so the table follows the
    // variable on each lookup.
    zk::test::ScopedEnv none("ZK_RESOURCES", tree / "nothing");
    EXPECT_EQ(ZKLocalGetLocalString("KB"), "KB");
}

TEST(SystemUtilities, PowerOfTwo) {
    for (std::uint16_t v : {1, 2, 4, 512, 4096, 32768})
        EXPECT_TRUE(ZKFoundationUInt16IsPowerOfTwo(v)) << v;
    // Zero is refused, as are values with more than one bit set.
    for (std::uint16_t v : {0, 3, 6, 768, 4097, 65535})
        EXPECT_FALSE(ZKFoundationUInt16IsPowerOfTwo(v)) << v;
}

TEST(SystemUtilities, VolumeSizes) {
    RunningVersion v("10.8.5");
    zk::test::TempTree tree;
    double total = ZKFoundationGetVolTotalSize(tree.path());
    double freeBytes = ZKFoundationGetVolFreeSize(tree.path());
    double used = ZKFoundationGetVolUsedSize(tree.path());
    EXPECT_GT(total, 0.0);
    EXPECT_LE(freeBytes, total);
    EXPECT_NEAR(used, total - freeBytes, total * 0.01);
    EXPECT_EQ(ZKFoundationGetVolUsedSizeString(tree.path()), ZKFoundationConvertBytesToStringValue(total));

    // A missing or empty path gives zero rather than an error.
    EXPECT_EQ(ZKFoundationGetVolTotalSize(tree / "missing"), 0.0);
    EXPECT_EQ(ZKFoundationGetVolUsedSize(""), 0.0);
    EXPECT_EQ(ZKFoundationGetVolFreeSize(tree / "missing"), 0.0);
    EXPECT_EQ(ZKFoundationGetVolUsedSizeString(tree / "missing"), "0 bytes");
}
