/*
 * Checks SystemPaths against a fresh TempTree used as root. Absolute paths get the root as a
 * prefix. Private exchange and run folders are created with mode 0700, and they are refused when
 * they are links, open to others or owned by another user. Paths of the original platform map to
 * local places. TearDown clears the root so later tests see the default, and environment changes
 * go through ScopedEnv so they end with each test.
 */
#include "zk/SystemPaths.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using zk::SystemPaths;
using zk::test::ScopedEnv;
using zk::test::TempTree;

namespace {

// lstat reports a link's own mode, not its target's. The mask keeps the permission bits plus the
// setuid, setgid and sticky bits, so a private folder reads 0700.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class SystemPathsTest : public ::testing::Test {
protected:
    void SetUp() override { SystemPaths::setRootForTesting(tree.path()); }
    // An empty root restores the default, so no test leaks its root into the next.
    void TearDown() override { SystemPaths::setRootForTesting(""); }
    TempTree tree;
};

} // namespace

TEST_F(SystemPathsTest, PrefixesAbsolutePathsWithTheRoot) {
    EXPECT_EQ(SystemPaths::root(), tree.path());
    EXPECT_EQ(SystemPaths::path("/etc/x"), tree.path() + "/etc/x");
    SystemPaths::setRootForTesting("/");
    EXPECT_EQ(SystemPaths::path("/etc/x"), "/etc/x");
}

TEST_F(SystemPathsTest, ExchangeDirIsPrivateAndInsideTheRoot) {
    std::string dir = SystemPaths::exchangeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.rfind(tree.path(), 0), 0u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(SystemPaths::exchangeFile("Catwright.in"), dir + "/Catwright.in");
    // Empty names, dot entries and any name with a slash give an empty path, so a file cannot land
    // outside the folder.
    for (const char* bad : {"", ".", "..", "a/b", "../x"})
        EXPECT_EQ(SystemPaths::exchangeFile(bad), "") << bad;
}

TEST_F(SystemPathsTest, ExchangeDirUnderTheRuntimeFolder) {
    // Clearing both the test root and ZK_ROOT lets the XDG variables choose the place.
    SystemPaths::setRootForTesting("");
    ScopedEnv noRoot("ZK_ROOT", std::nullopt);
    std::string runtime = tree.mkdirs("runtime");
    chmod(runtime.c_str(), 0700);
    ScopedEnv rt("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(SystemPaths::exchangeDir(), runtime + "/corvane");
    EXPECT_EQ(modeOf(runtime + "/corvane"), 0700u);

    ScopedEnv noRt("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", tree / "cache");
    EXPECT_EQ(SystemPaths::exchangeDir(), tree / "cache/corvane-exchange");
    EXPECT_EQ(modeOf(tree / "cache/corvane-exchange"), 0700u);
}

TEST_F(SystemPathsTest, RefusesAPlantedLinkOrAnOpenFolder) {
    // Under the test root the default exchange folder is tmp/ with the effective uid in its name,
    // and the link is planted right there.
    std::string expected = tree.path() + "/tmp/corvane-" + std::to_string(geteuid());
    tree.mkdirs("elsewhere");
    tree.symlink("tmp/corvane-" + std::to_string(geteuid()), tree / "elsewhere");
    EXPECT_EQ(SystemPaths::exchangeDir(), "");
    EXPECT_EQ(SystemPaths::exchangeFile("x"), "");
    std::string why;
    EXPECT_FALSE(SystemPaths::ensurePrivateDir(expected, &why));
    EXPECT_NE(why.find("link"), std::string::npos) << why;

    unlink(expected.c_str());
    tree.mkdirs("tmp/corvane-" + std::to_string(geteuid()));
    // An existing folder open to others is refused, not tightened: exchangeDir stays empty until
    // the mode is 0700.
    chmod(expected.c_str(), 0755);
    EXPECT_EQ(SystemPaths::exchangeDir(), "");
    chmod(expected.c_str(), 0700);
    EXPECT_EQ(SystemPaths::exchangeDir(), expected);
}

TEST_F(SystemPathsTest, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    std::string dir = tree.mkdirs("run/corvane");
    chmod(dir.c_str(), 0700);
    // Only root can give the folder to another uid. While the folder is not owned by root,
    // rootRunDir refuses it.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(SystemPaths::rootRunDir(), "");
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    EXPECT_EQ(SystemPaths::rootRunDir(), dir);
    EXPECT_EQ(SystemPaths::rootRunFile("devkeep.pid"), dir + "/devkeep.pid");
}

TEST_F(SystemPathsTest, RootRunDirIsCreatedPrivate) {
    std::string dir = SystemPaths::rootRunDir();
    EXPECT_EQ(dir, tree / "run/corvane");
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(SystemPathsTest, VolumesRoot) {
    {
        ScopedEnv v("ZK_VOLUMES_ROOT", std::nullopt);
        // When unset, the volumes root sits under the test root. A set value is used as given,
        // with its trailing slash dropped.
        EXPECT_EQ(SystemPaths::volumesRoot(), tree / "Volumes");
    }
    ScopedEnv v("ZK_VOLUMES_ROOT", tree / "vols/");
    EXPECT_EQ(SystemPaths::volumesRoot(), tree / "vols");
}

TEST_F(SystemPathsTest, KernelRootsAreReplaceable) {
    // The kernel folders ignore the test root, so sys is still "/sys". Each has its own setter,
    // and an empty value brings the default back.
    EXPECT_EQ(SystemPaths::sysRoot(), "/sys");
    SystemPaths::setSysRootForTesting(tree / "sys");
    SystemPaths::setProcRootForTesting(tree / "proc");
    SystemPaths::setDevRootForTesting(tree / "dev");
    EXPECT_EQ(SystemPaths::sysRoot(), tree / "sys");
    EXPECT_EQ(SystemPaths::procRoot(), tree / "proc");
    EXPECT_EQ(SystemPaths::devRoot(), tree / "dev");
    SystemPaths::setSysRootForTesting("");
    SystemPaths::setProcRootForTesting("");
    SystemPaths::setDevRootForTesting("");
    EXPECT_EQ(SystemPaths::procRoot(), "/proc");
}

TEST_F(SystemPathsTest, MapsThePlacesOfTheOriginalPlatform) {
    // XDG_DATA_HOME is used as given, while HOME gets the root prefix, as the "~/Documents" case
    // shows.
    ScopedEnv data("XDG_DATA_HOME", tree / "data");
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv vols("ZK_VOLUMES_ROOT", std::nullopt);
    const std::string r = tree.path();
    // Fetched first so the exchange folder exists and the tmp cases can name it.
    const std::string ex = SystemPaths::exchangeDir();
    struct Case { const char* original; std::string mapped; };
    const Case cases[] = {
        {"/Library/Application Support/Corvane Protection", r + "/var/lib/corvane-protection"},
        {"/Library/Application Support/Corvane Protection/Prefs.plist", r + "/var/lib/corvane-protection/Prefs.plist"},
        {"/Library/Preferences/com.orvantis.protection.plist", r + "/etc/corvane/com.orvantis.protection.plist"},
        {"~/Library/Application Support/Corvane Pro", r + "/data/Corvane Pro"},
        {"/home/u/Library/Application Support/Corvane Pro/x.db", r + "/data/Corvane Pro/x.db"},
        {"~/.Trash", r + "/data/Trash/files"},
        {"~/.Trash/old.txt", r + "/data/Trash/files/old.txt"},
        {"~/Documents/a", r + "/home/u/Documents/a"},
        {"/Volumes", r + "/Volumes"},
        {"/Volumes/Data/x", r + "/Volumes/Data/x"},
        {"/Volumes/Data/.Trashes/501", r + "/Volumes/Data/.Trash-501/files"},
        {"/Volumes/Data/.Trashes/501/f", r + "/Volumes/Data/.Trash-501/files/f"},
        {"/tmp/Catwright.in", ex + "/Catwright.in"},
        {"/private/tmp/Catwright.out", ex + "/Catwright.out"},
        {"/tmp", ex},
        {"/VolumesX/y", r + "/VolumesX/y"},
        {"/var/vm/sleepimage", r + "/var/vm/sleepimage"},
    };
    // Mapping works by whole path components, so "/VolumesX" is not treated as "/Volumes", and a
    // path with no rule, like "/var/vm/sleepimage", only gets the root prefix. Per-user and
    // per-volume trash folders become freedesktop-style ".../files" folders.
    for (const Case& c : cases)
        EXPECT_EQ(SystemPaths::mapPlatformPath(c.original), c.mapped) << c.original;
    EXPECT_EQ(SystemPaths::userDataDir("Corvane Pro"), r + "/data/Corvane Pro");
}

TEST_F(SystemPathsTest, ResourcesDir) {
    {
        ScopedEnv res("ZK_RESOURCES", std::nullopt);
        std::string dir = SystemPaths::resourcesDir();
        EXPECT_EQ(dir.substr(dir.size() - 10), "/resources");
    }
    ScopedEnv res("ZK_RESOURCES", tree / "res");
    EXPECT_EQ(SystemPaths::resourcesDir(), tree / "res");
}
