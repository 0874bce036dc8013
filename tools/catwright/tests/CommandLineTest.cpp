// Both command lines: number reading, argument counts and lengths, usage
// texts and exit statuses of the executables.
#include <gtest/gtest.h>

#include "catwright/catwright.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

using namespace catwright;

// The expected values show how readDecimal16 reads: an optional sign, then digits up to the first
// non-digit ("7x" gives 7), with no skipping of leading spaces (" 1" gives 0), and text with no
// digits gives 0. The result wraps to 16 bits, so "65537" gives 1, "65536" gives 0 and "32768"
// gives -32768.
TEST(CommandLine, ModeAndCodeNumbers)
{
    struct Case {
        const char* text;
        int16_t value;
    };
    for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"2", 2}, Case{"-1", -1}, Case{"abc", 0},
                          Case{"", 0}, Case{"7x", 7}, Case{"65537", 1}, Case{"65536", 0},
                          Case{"+9", 9}, Case{"-", 0}, Case{" 1", 0}, Case{"99999999999999", -1},
                          Case{"-99999999999999", 0}, Case{"32768", -32768}})
        EXPECT_EQ(readDecimal16(c.text), c.value) << '"' << c.text << '"';
}

// An empty string means the arguments are accepted. The catwright command needs exactly five
// arguments. A path of kMaxPathBytes bytes passes, and one byte more fails in any position. With
// the function-code command, code 9 needs three arguments and ignores extras, while code 0 needs
// five. "abc" reads as 0, so four arguments fail exactly as they would for code 0.
TEST(CommandLine, ArgumentChecks)
{
    const std::string longPath(kMaxPathBytes + 1, 'a');
    const std::string fullPath(kMaxPathBytes, 'a');
    EXPECT_EQ(checkCatwrightArguments({"d", "0", "i", "o", "x"}), "");
    EXPECT_NE(checkCatwrightArguments({"d", "0", "i", "o"}), "");
    EXPECT_NE(checkCatwrightArguments({"d", "0", "i", "o", "x", "y"}), "");
    EXPECT_EQ(checkCatwrightArguments({fullPath, "0", "i", "o", "x"}), "");
    EXPECT_NE(checkCatwrightArguments({longPath, "0", "i", "o", "x"}), "");
    EXPECT_NE(checkCatwrightArguments({"d", "0", "i", "o", longPath}), "");

    EXPECT_EQ(checkFunctionCodeArguments({"9", "d", "name"}), "");
    EXPECT_EQ(checkFunctionCodeArguments({"9", "d", "name", "x", "y"}), "");
    EXPECT_NE(checkFunctionCodeArguments({"9", "d"}), "");
    EXPECT_NE(checkFunctionCodeArguments({"9", "d", longPath}), "");
    EXPECT_EQ(checkFunctionCodeArguments({"0", "d", "i", "o", "x"}), "");
    EXPECT_NE(checkFunctionCodeArguments({"0", "d", "i"}), "");
    EXPECT_NE(checkFunctionCodeArguments({"abc", "d", "i", "o"}), "");
    EXPECT_NE(checkFunctionCodeArguments({}), "");
}

// Each case has too few arguments or an overlong path. Both executables must answer with
// kExitUsage, a "usage: " text on stderr and nothing on stdout.
TEST(CommandLine, WrongArgumentsGiveUsageAndStatus64)
{
    const std::string longPath(kMaxPathBytes + 1, 'a');
    struct Case {
        const char* exe;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{CATWRIGHT_EXE, {}}, Case{CATWRIGHT_EXE, {"/dev/null", "0"}},
                          Case{CATWRIGHT_EXE, {longPath, "1", "i", "o", "d"}},
                          Case{CATWRIGHT_FN_EXE, {}}, Case{CATWRIGHT_FN_EXE, {"9", "/dev/null"}},
                          Case{CATWRIGHT_FN_EXE, {"0", "/dev/null", "i"}}}) {
        const zk::ProcessResult r = testkit::runTool(c.exe, c.args, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, kExitUsage) << c.exe << " " << c.args.size();
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The exchange directory is made writable by everyone. The tool must refuse it with kExitFailed
// before touching the in, out or display files.
TEST(CommandLine, ExchangeFilesOutsideAPrivateFolderAreRefused)
{
    testkit::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const zk::ProcessResult r = testkit::runTool(
        CATWRIGHT_EXE, {"/dev/null", "1", dir.file("in"), dir.file("out"), dir.file("d")},
        std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, kExitFailed);
    EXPECT_NE(r.err.find("writable by others"), std::string::npos) << r.err;
}
