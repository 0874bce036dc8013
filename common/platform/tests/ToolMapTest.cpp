/*
 * Tests ToolMap, which turns a tool path of the original platform into a local name and a kind. It
 * finds Native tools only in system folders and StandIn tools through a search list rooted at
 * ZK_STANDINS_DIR, then runs the result and captures its output.
 */
#include "zk/ToolMap.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using zk::ToolMap;
using zk::test::ScopedEnv;
using zk::test::TempTree;

TEST(ToolMap, NamesOnLinux) {
    struct Case { const char* original; const char* name; ToolMap::Kind kind; };
    const Case cases[] = {
        {"/sbin/fsck_hfs", "fsck.hfsplus", ToolMap::Kind::Native},
        {"/sbin/newfs_hfs", "mkfs.hfsplus", ToolMap::Kind::Native},
        {"/usr/bin/rsync", "rsync", ToolMap::Kind::Native},
        {"/usr/sbin/tcpdump", "tcpdump", ToolMap::Kind::Native},
        {"/sbin/ping", "ping", ToolMap::Kind::Native},
        {"/usr/sbin/diskutil", "diskutil", ToolMap::Kind::StandIn},
        {"/usr/bin/hdiutil", "hdiutil", ToolMap::Kind::StandIn},
        {"/usr/sbin/asr", "asr", ToolMap::Kind::StandIn},
        {"/usr/sbin/bless", "bless", ToolMap::Kind::StandIn},
        {"/usr/sbin/system_profiler", "system_profiler", ToolMap::Kind::StandIn},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToolMap::linuxName(c.original), c.name) << c.original;
        EXPECT_EQ(ToolMap::kind(c.original), c.kind) << c.original;
    }
}

TEST(ToolMap, NativeToolsComeFromSystemFoldersOnly) {
    TempTree tree;
    // A planted program in PATH is not taken.
    std::string fake = tree.write("bin/fsck.hfsplus", "#!/bin/sh\necho planted\n");
    chmod(fake.c_str(), 0755);
    // PATH holds only the planted program, so resolve passes only if it looks past PATH.
    ScopedEnv path("PATH", tree / "bin");
    auto fsck = ToolMap::resolve("/sbin/fsck_hfs");
    if (!fsck)
        GTEST_SKIP() << "hfsprogs is not installed";
    EXPECT_TRUE(fsck->ends_with("/fsck.hfsplus"));
    // The tool that is found must lie outside the temporary tree.
    EXPECT_NE(fsck->rfind(tree.path(), 0), 0u);
}

TEST(ToolMap, StandInsAreFoundThroughTheSearchList) {
    TempTree tree;
    ScopedEnv dir("ZK_STANDINS_DIR", tree.path());
    EXPECT_EQ(ToolMap::standInCandidates("diskutil").front(), tree / "diskutil/diskutil");
    // A name with path parts yields no candidates at all.
    EXPECT_TRUE(ToolMap::standInCandidates("../x").empty());

    std::string notExecutable = tree.write("diskutil/diskutil", "#!/bin/sh\nexit 0\n");
    std::string tool = tree.write("diskutil2/diskutil", "");
    (void)tool;
    // A file that is not executable is passed over (the build tree's own
    // stand-in may still be found further down the list).
    EXPECT_NE(ToolMap::resolve("/usr/sbin/diskutil"), tree / "diskutil/diskutil");

    chmod(notExecutable.c_str(), 0755);
    // Rewriting keeps the mode set just before, so the file is now executable.
    tree.write("diskutil/diskutil", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    EXPECT_EQ(ToolMap::resolve("/usr/sbin/diskutil"), tree / "diskutil/diskutil");
    auto r = ToolMap::run("/usr/sbin/diskutil", {"info", "-plist", "sda 1"});
    ASSERT_TRUE(r.succeeded()) << r.error;
    // The script prints each argument followed by "|", so "sda 1" arriving whole shows the
    // arguments are passed without shell splitting.
    EXPECT_EQ(r.out, "info|-plist|sda 1|");
}

TEST(ToolMap, MissingToolDoesNotStart) {
    TempTree tree;
    ScopedEnv dir("ZK_STANDINS_DIR", tree.path());
    auto r = ToolMap::run("/usr/sbin/no_such_tool_here", {});
    // A tool found nowhere is not started, and the error names it.
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("no_such_tool_here"), std::string::npos);
}

TEST(ToolMap, OverrideForTesting) {
    ToolMap::setOverrideForTesting("/usr/sbin/asr", "/bin/echo");
    auto r = ToolMap::run("/usr/sbin/asr", {"restore"});
    // echo ends its output with a newline. The override is cleared afterwards so other tests
    // resolve normally.
    EXPECT_EQ(r.out, "restore\n");
    ToolMap::setOverrideForTesting("/usr/sbin/asr", std::nullopt);
}
