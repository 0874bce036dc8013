// The launcher starts tools with the session token on standard input, by the
// right way for the caller (direct as root, pkexec otherwise).
#include "zk/ZKSecurityService.h"
#include "zk/SystemPaths.h"
#include "zk/security_media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zk;

namespace {

std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Mode 0755 lets isExecutableFile and posix_spawn accept the script.
void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Polls every 10 ms, up to 200 times (about 2 s), until the file holds at least size bytes; 32 is
// the token length.
bool waitForFile(const std::string& p, std::size_t size) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(p) && fs::file_size(p) >= size) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class SecurityServiceTest : public ::testing::Test {
protected:
    // Each test gets its own folder, and SystemPaths is rooted below it, so pkexec and the
    // startup-media folders are looked up there.
    void SetUp() override {
        char tmpl[] = "/tmp/zksecurity.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp creates the folder with mode 0700; 0755 lets a tool running as another user
        // reach the scripts.
        chmod(dir.c_str(), 0755);
        SystemPaths::setRootForTesting(dir + "/root");
        fs::create_directories(dir + "/root");
        // The tool records its arguments and its standard input.
        tool = dir + "/Devkeep";
        // Each output is written to a .tmp file and then renamed, so waitForFile only ever sees a
        // complete args or stdin file.
        writeScript(tool, "echo \"$@\" > \"$(dirname \"$0\")/args.tmp\"; mv \"$(dirname \"$0\")/args.tmp\" "
                          "\"$(dirname \"$0\")/args\"; cat > \"$(dirname \"$0\")/stdin.tmp\"; "
                          "mv \"$(dirname \"$0\")/stdin.tmp\" \"$(dirname \"$0\")/stdin\"\n");
    }
    void TearDown() override {
        SystemPaths::setRootForTesting("");
        fs::remove_all(dir);
    }
    std::string dir, tool;
};

TEST_F(SecurityServiceTest, RootStartsTheToolDirectlyWithTheTokenOnStandardInput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ZKSecurityService& s = ZKSecurityService::defaultSecurityService();
    std::vector<std::string> args = {"--x", "y"};
    // As root, with the tool in a writable, non-optical folder, the third way runs: the tool is
    // started directly with --x y.
    ASSERT_EQ(s.launchHelperTool(tool, &args, kZKSharedRightName), 0);
    ASSERT_TRUE(waitForFile(dir + "/stdin", 32));
    auto token = s.authorizationAsExternalData();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 32u);
    EXPECT_EQ(readAll(dir + "/stdin"), std::string(token->begin(), token->end()));
    EXPECT_EQ(readAll(dir + "/args"), "--x y\n");

    // A fresh hand-out forgets the token: a new one differs.
    ZKSecurityService& again = ZKSecurityService::defaultSecurityService();
    // The second hand-out reset the same object; token is an earlier copy, and the new token comes
    // from a separate getrandom call.
    auto other = again.authorizationAsExternalData();
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *token);
}

TEST_F(SecurityServiceTest, UnwardenIsWaitedForAndMissingToolsFail) {
    std::string unwarden = dir + "/Unwarden";
    // The script sleeps before exiting with 3, so a status present as soon as launchHelperTool
    // returns shows that the launch waited.
    writeScript(unwarden, "sleep 0.3; cat > /dev/null; exit 3\n");
    ZKSecurityService s;
    if (geteuid() == 0) {
        ASSERT_EQ(s.launchHelperTool(unwarden, nullptr, kZKSharedRightName), 0);
        ASSERT_TRUE(s.helperExitStatus());
        EXPECT_EQ(*s.helperExitStatus(), 3);
    }
    // A missing path fails statvfs and is taken for a read-only volume; the spawn then fails, or
    // pkexec is absent under the test root, giving 1 either way.
    EXPECT_EQ(s.launchHelperTool(dir + "/missing", nullptr, kZKSharedRightName), 1);
    EXPECT_EQ(s.prequalifyHelper(""), 1);
    EXPECT_EQ(s.prequalifyHelper(tool), 0);
}

TEST_F(SecurityServiceTest, StartupMediaMeansDVDBootedOnlyForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // An empty folder under the test root is enough for isStartupMediaRun.
    fs::create_directories(dir + "/root/Corvane Sentrel/Corvane Sentrel.app");
    ASSERT_TRUE(ZKSecurityService::isStartupMediaRun());
    ZKSecurityService s;
    std::vector<std::string> args = {"ignored"};
    ASSERT_EQ(s.launchHelperTool(tool, &args, kZKSharedRightName), 0);
    ASSERT_TRUE(waitForFile(dir + "/stdin", 32));
    // The caller's "ignored" argument is dropped; only --DVD_booted reaches the tool.
    EXPECT_EQ(readAll(dir + "/args"), "--DVD_booted\n");
    // The server still gets its token.
    EXPECT_EQ(readAll(dir + "/stdin").size(), 32u);
}

TEST_F(SecurityServiceTest, AUserGoesThroughPkexec) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // A stand-in pkexec under the test root records how it was called.
    fs::create_directories(dir + "/root/usr/bin");
    // This pkexec records its arguments and runs the tool as the same user; the recorded line
    // shows the tool path with no arguments after it.
    writeScript(dir + "/root/usr/bin/pkexec", "echo \"$@\" > " + dir + "/pkexec-args; exec \"$@\"\n");
    chmod((dir + "/root").c_str(), 0755);
    chmod((dir + "/root/usr").c_str(), 0755);
    chmod((dir + "/root/usr/bin").c_str(), 0755);
    // Everyone may write here, so the tool running under the changed ids can create args and
    // stdin.
    chmod(dir.c_str(), 0777);
    // The ids change only in a forked child, so the test process stays root; the child reports
    // each failed step as its own exit code from 10 to 14.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        ZKSecurityService s;
        if (s.launchHelperTool(tool, nullptr, kZKSharedRightName) != 0) _exit(11);
        if (!waitForFile(dir + "/stdin", 32)) _exit(12);
        auto token = s.authorizationAsExternalData();
        if (!token || readAll(dir + "/stdin") != std::string(token->begin(), token->end())) _exit(13);
        // Without pkexec a user cannot start the tool as root.
        SystemPaths::setRootForTesting(dir + "/no-pkexec");
        ZKSecurityService t;
        if (t.launchHelperTool(tool, nullptr, kZKSharedRightName) != 1) _exit(14);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readAll(dir + "/pkexec-args"), tool + "\n");
}

TEST_F(SecurityServiceTest, AToolOnAReadOnlyVolumeStartsReadOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    std::string mnt = dir + "/ro";
    fs::create_directories(mnt);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::string roTool = mnt + "/Devkeep";
    writeScript(roTool, "echo \"$@\" > " + dir + "/args; cat > " + dir + "/stdin\n");
    EXPECT_TRUE(security::isOnWritableVolume(roTool));
    // The script is written while the mount is still writable; remounting then lets the same file
    // be checked both ways.
    ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(security::isOnWritableVolume(roTool));
    EXPECT_FALSE(security::isOnOpticalDisc(roTool));
    ZKSecurityService s;
    EXPECT_EQ(s.launchHelperTool(roTool, nullptr, kZKSharedRightName), 0);
    ASSERT_TRUE(waitForFile(dir + "/stdin", 32));
    EXPECT_EQ(readAll(dir + "/args"), "--read_only_device\n");
    // Sends SIGTERM to the tool and reaps it before the volume is detached.
    s.terminateHelper();
    umount2(mnt.c_str(), MNT_DETACH);
}

} // namespace
