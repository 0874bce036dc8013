// Start-up of the Devkeep program (needs root): the session token on
// standard input decides whether it serves; a short token, a second server
// or a refused client gets nothing, and failures exit non-zero.
#include "TestSupport.h"
#include "zk/DOObjectConnector.h"
#include "zk/DOObjectReceiver.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/dobjects/LinkSecurity.h"
#include "zk/dobjects/Proxy.h"
#include "zk/dobjects/RunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so Devkeep runs with the test's own environment.
extern char** environ;

using namespace zk;

namespace {

// The pid stays -1 when the pipe cannot be made or the input cannot be written, and every test
// asserts it is above 0 before going on.
struct Started {
    pid_t pid = -1;
};

// Starts Devkeep with the arguments and writes `input` on its standard input.
Started startDevkeep(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {ZK_DEVKEEP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The char pointers point into the strings of argv, which live until the function returns and
    // so outlast the spawn call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    // The pipe is close-on-exec, so Devkeep gets only the read end, as its standard input; once
    // the parent closes its write end, Devkeep reads end of file after the input.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // Devkeep's standard error goes to /dev/null, so the test output stays free of its messages.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Started s;
    posix_spawn(&s.pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    // With empty input nothing is written, and closing the write end gives Devkeep end of file at
    // once, as in the no-token cases.
    if (!input.empty() && write(fds[1], input.data(), input.size()) < 0) s.pid = -1;
    close(fds[1]);
    return s;
}

// The exit status, or -1 when it still runs after the time.
int exitStatusWithin(pid_t pid, std::chrono::milliseconds limit) {
    // Polls every 20 ms with WNOHANG, so a process that keeps running costs at most the limit and
    // is not reaped.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137, which
        // never equals -1 or a plain exit status.
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The client accepts only a server running as uid 0, and the one-second welcome timeout bounds how
// long a refused connect blocks.
dobjects::ClientPolicy policyWith(const std::string& token) {
    dobjects::ClientPolicy p;
    p.expectedServerUid = 0;
    p.token.assign(token.begin(), token.end());
    p.welcomeTimeout = std::chrono::milliseconds(1000);
    return p;
}

// Devkeep binds its name some time after it starts, so the connect is retried 50 ms apart: with
// the default of 50 attempts, about 2.5 seconds in all.
std::shared_ptr<dobjects::Proxy> connectWith(const std::string& token, int attempts = 50) {
    for (int i = 0; i < attempts; ++i) {
        if (auto p = dobjects::Proxy::rootProxyForName(kZKBackgroundConnectionName, policyWith(token))) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

// 32 bytes, the token length Devkeep accepts; the 10-byte input below is too short and exits 1.
const std::string kToken(32, 'T');

class DevkeepStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // No server of an earlier test may still hold the name.
        for (int i = 0; i < 100 && DOObjectConnector::isProxyWithNameRegistered(kZKBackgroundConnectionName); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

TEST_F(DevkeepStart, FailedStartsExitNonZeroAndServeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
    };
    // --self_repair with no input exits 0; a 10-byte token, no token, --DVD_booted alone or
    // --self_repair with an extra argument each exit 1.
    for (const Case& c : {Case{{"--self_repair"}, "", 0},
                          Case{{}, std::string(10, 'x'), 1},
                          Case{{}, "", 1},
                          Case{{"--DVD_booted"}, "", 1},
                          Case{{"--self_repair", "more"}, "", 1}}) {
        Started s = startDevkeep(c.args, c.input);
        ASSERT_GT(s.pid, 0);
        int st = exitStatusWithin(s.pid, std::chrono::seconds(5));
        EXPECT_EQ(st, c.status) << (c.args.empty() ? "" : c.args[0]) << " input " << c.input.size();
        // -1 means still running after 5 seconds; it is killed and reaped, so it cannot hold the
        // name for later cases.
        if (st < 0) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
    }
    // None of the starts left a server that answers even the right token.
    EXPECT_FALSE(dobjects::Proxy::rootProxyForName(kZKBackgroundConnectionName, policyWith(kToken)));
}

TEST_F(DevkeepStart, ServesOnlyTheTokenAndTheUserItWasStartedFor) {
    // 40 bytes: the first 32 are the token.
    Started s = startDevkeep({}, kToken + "EXTRAEXT");
    ASSERT_GT(s.pid, 0);
    auto good = connectWith(kToken);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->serverPeer().uid, 0u);
    EXPECT_TRUE(good->callBool(kCheckVersionNumberMethod, {Value(kZKDevNodeProtocolVersion)}));
    // A version number other than the protocol's, here 4, is rejected.
    EXPECT_FALSE(good->callBool(kCheckVersionNumberMethod, {Value(4)}));

    dobjects::ConnectError why = dobjects::ConnectError::None;
    EXPECT_FALSE(dobjects::Proxy::rootProxyForName(kZKBackgroundConnectionName, policyWith(std::string(32, 'W')), &why));
    // A 32-byte wrong token gets no welcome, so the connect ends with NoWelcome.
    EXPECT_EQ(why, dobjects::ConnectError::NoWelcome);

    // A user the server was not started for gets nothing, token or not.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Uid and gid 65534; if dropping fails the child exits 10, which the parent's check below
        // counts as a failure.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        _exit(dobjects::Proxy::rootProxyForName(kZKBackgroundConnectionName, policyWith(kToken)) ? 1 : 0);
    }
    int st = -1;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another user was served";

    // A second server does not take over the name.
    Started second = startDevkeep({}, std::string(32, 'S'));
    // The first server still holds the name, so a second one with its own token exits 1.
    EXPECT_EQ(exitStatusWithin(second.pid, std::chrono::seconds(5)), 1);

    // "exit" ends the server with status 0.
    EXPECT_TRUE(good->send(factory_method::exit));
    EXPECT_EQ(exitStatusWithin(s.pid, std::chrono::seconds(10)), 0);
    // A single attempt: after exit the name must already be gone.
    EXPECT_FALSE(connectWith(kToken, 1));
}

TEST_F(DevkeepStart, ReadOnlyDeviceServerRefusesWrites) {
    testkit::TempDir temp("zkdevstart");
    std::string image = temp.file("ro.img");
    // A 1 MiB image of 'r' bytes, so the read below can be compared byte for byte.
    testkit::writeFile(image, Data(1 << 20, 'r'));
    std::string loop = devkeep::test::tool("losetup", {"-f", "--show", image});
    ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u);

    Started s = startDevkeep({"--read_only_device"}, kToken);
    auto factory = connectWith(kToken);
    ASSERT_TRUE(factory);
    // Lets the accessor's connection, found under a name with this prefix, use the same token.
    dobjects::setClientPolicyForNamePrefix(kZKBackgroundConnectionName, policyWith(kToken));
    Value name = factory->callValue(factory_method::createThreadAccessorForDevNode, {Value(loop)});
    ASSERT_TRUE(name.isString());
    auto node = ZKDevNode::createAndAttachDevNodeWithName(name.toString());
    ASSERT_TRUE(node);
    // --read_only_device makes read-write opens fail while read-only opens work.
    EXPECT_FALSE(node->openWithFlags(O_RDWR));
    EXPECT_TRUE(node->openWithFlags(O_RDONLY));
    auto d = node->readFromOffset(0, 512);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, Data(512, 'r'));
    EXPECT_EQ(node->writeToOffset(0, Data(512)), kZKWriteRefused);

    // The owner goes: the server ends.
    node.reset();
    factory->invalidate();
    factory.reset();
    // Devkeep exits 0 only once both the node and the factory proxy are gone.
    EXPECT_EQ(exitStatusWithin(s.pid, std::chrono::seconds(10)), 0);
    devkeep::test::tool("losetup", {"-d", loop});
}

TEST_F(DevkeepStart, ASquatterOnTheNameIsNotTalkedTo) {
    // Another user's process registers the server's name first.
    int fds[2];
    // The pipe makes the parent wait until the squatter has tried to register, before it connects.
    ASSERT_EQ(pipe(fds), 0);
    pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        // The child drops the policies it inherited through fork before it vends its own object.
        dobjects::resetPoliciesForTesting();
        auto object = DOObjectReceiver::createAndVendDOObjectWithName(kZKBackgroundConnectionName,
                                                                      kZKDevNodeProtocolVersion);
        char ok = object ? 'y' : 'n';
        if (write(fds[1], &ok, 1) != 1) _exit(11);
        // The bound name is enough: the client checks the server's uid as
        // soon as it connects, before anything is served.
        sleep(10);
        _exit(0);
    }
    close(fds[1]);
    char ok = 0;
    ASSERT_EQ(read(fds[0], &ok, 1), 1);
    close(fds[0]);
    EXPECT_EQ(ok, 'y');
    dobjects::ConnectError why = dobjects::ConnectError::None;
    EXPECT_FALSE(dobjects::Proxy::rootProxyForName(kZKBackgroundConnectionName, policyWith(kToken), &why));
    // The squatter runs as uid 65534, not the expected 0, so the client refuses it as soon as it
    // connects.
    EXPECT_EQ(why, dobjects::ConnectError::ServerRefused);
    int st = 0;
    // 0 from WNOHANG means the squatter is still alive, so the refusal did not come from its exit.
    EXPECT_EQ(waitpid(squatter, &st, WNOHANG), 0) << "the squatter ended early, status " << st;
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
}

} // namespace
