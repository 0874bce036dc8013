// The device server end to end (needs root): a client process starts Devkeep
// through the launcher with a session token, attaches a disk image through
// the hdiutil stand-in, reads and writes blocks through ZKDevNode, runs root
// tools and drives them remotely; when the client is killed, Devkeep ends,
// detaches the image and leaves no task running.
#include "TestSupport.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/ZKDevNodeAccessProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zk;

namespace {

using devkeep::test::loopOf;
using devkeep::test::tool;

// True when the bytes lie in the image at `offset` (checked by cmp).
bool imageHolds(const std::string& image, uint64_t offset, const Data& bytes, const std::string& scratch) {
    testkit::writeFile(scratch, bytes);
    int st = -1;
    tool("cmp", {"-s", "-n", std::to_string(bytes.size()), "-i", std::to_string(offset) + ":0", image, scratch}, &st);
    return st == 0;
}

std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// True when the file's file system reads it with O_DIRECT in 512-byte
// units (the loop device's block size, which its direct reads keep to).
bool directReadable(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return false;
    void* buf = nullptr;
    bool ok = posix_memalign(&buf, 512, 512) == 0 && pread(fd, buf, 512, 512) == 512;
    free(buf);
    close(fd);
    return ok;
}

// Access modes of this process's open descriptors of the device node.
std::vector<int> deviceDescriptors(const std::string& device) {
    struct stat want {};
    std::vector<int> modes;
    if (stat(device.c_str(), &want) != 0) return modes;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        const std::string fd = e.path().filename();
        if (stat(e.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != want.st_rdev) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string key, value;
        while (info >> key >> value)
            if (key == "flags:") modes.push_back(static_cast<int>(std::stoul(value, nullptr, 8)) & O_ACCMODE);
    }
    return modes;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The client side, in its own process: reports to the parent through `out`
// ("key=value" lines), ends with "done" and waits to be killed.
[[noreturn]] void clientMain(int out, const std::string& dir, const std::string& image) {
    auto say = [out](const std::string& line) {
        std::string l = line + "\n";
        if (write(out, l.data(), l.size()) < 0) _exit(2);
    };
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            say("fail=" + what);
            _exit(1);
        }
    };
    auto factory = ZKDevNodeAccessFactory::getFactory();
    check(factory != nullptr, "no factory");
    check(ZKDevNodeAccessFactory::getFactory() == factory, "second getFactory launched again");
    say("server=" + std::to_string(ZKDevNodeAccessFactory::launchedServerPid()));

    // A file the served user may not read is not attached for it.
    check(ZKDevNodeAccessFactory::executeTaskSync("/usr/bin/hdiutil", {"attach", "-nomount", dir + "/secret.img"}) ==
              -1, "attach of a file the client cannot read");
    check(loopOf(dir + "/secret.img").empty(), "secret image attached");
    check(ZKDevNodeAccessFactory::executeTaskSync("/usr/bin/hdiutil", {"attach", "-nomount", image}) == 0,
          "hdiutil attach");
    std::string loop = loopOf(image);
    check(loop.rfind("/dev/loop", 0) == 0, "no loop device");
    say("loop=" + loop);
    check(fs::exists(loop + "p1"), "no partition node");

    auto name = ZKDevNodeAccessFactory::createThreadAccessorForDevNode(loop);
    check(name.has_value(), "no accessor");
    check(*name == std::string(kZKBackgroundConnectionName) + "_" + loop, "accessor name " + *name);
    auto node = ZKDevNode::createAndAttachDevNodeWithName(*name);
    check(node != nullptr, "attach");
    check(node->bsdName() == loop.substr(5), "bsdName " + node->bsdName());
    // Held: the device again, or one of its partitions, is refused.
    check(!ZKDevNodeAccessFactory::createThreadAccessorForDevNode(loop), "second request for the disk");
    check(!ZKDevNodeAccessFactory::createThreadAccessorForDevNode(loop + "p1"), "request for a partition");

    check(node->openWithFlags(O_RDWR), "open");
    // The image the server attached is read without a second cache, where
    // its file system allows direct reads.
    check(readLine("/sys/block/" + loop.substr(5) + "/loop/dio") == (directReadable(image) ? "1" : "0"),
          "direct backing reads of the attached image");
    check(node->getBlockSize() == 512, "block size");
    check(node->getBlockCount() == 32768, "block count");
    std::string scratch = dir + "/scratch";
    // Every way a read can go answers the image's bytes and refuses the
    // same reads: the device's own descriptor, the shared buffer, the answer.
    const uint64_t tailOffset = (16u << 20) - (1u << 20) - 300;
    struct Read {
        uint64_t offset;
        uint32_t count;
        const char* what;
    };
    const Read reads[] = {{4096, 512, "aligned read"},
                          {700, 100, "unaligned read"},
                          {500, 1000, "straddling read"},
                          {tailOffset, (1u << 20) + 300, "unaligned read up to the end of the device"}};
    for (int way = 0; way < 3; ++way) {
        node->setReadDescriptorEnabled(way == 0);
        node->setSharedReadBufferEnabled(way == 1);
        const std::string how = way == 0 ? " (descriptor)" : way == 1 ? " (shared buffer)" : " (answer)";
        for (const Read& r : reads) {
            auto d = node->readFromOffset(static_cast<int64_t>(r.offset), r.count);
            check(d && d->size() == r.count && imageHolds(image, r.offset, *d, scratch), r.what + how);
        }
        check(!node->readFromOffset(0, kZKMaxTransferBytes + 1), "oversized read refused" + how);
        check(!node->readFromOffset(16 << 20, 512), "read past the end" + how);
        check(!node->readFromOffset(-512, 512), "read at a negative offset" + how);
        check(node->usesReadDescriptor() == (way == 0), "reads used the descriptor" + how);
        check(node->usesSharedReadBuffer() == (way == 1), "reads used the shared buffer" + how);
    }
    node->setReadDescriptorEnabled(true);
    node->setSharedReadBufferEnabled(true);
    check(node->readFromOffset(0, 512) && node->usesReadDescriptor(), "descriptor by default");
    check(deviceDescriptors(loop) == std::vector<int>{O_RDONLY}, "one read-only descriptor of the device");

    // Written through the server, read back through the descriptor at once
    // (the same page cache), aligned and unaligned; then in the image.
    Data block(1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + 7);
    check(node->writeToOffset(1 << 20, block) == 1024, "aligned write");
    const Read backs[] = {{1 << 20, 1024, "written blocks read back"},
                          {(1 << 20) + 100, 700, "written bytes read back unaligned"},
                          {(1 << 20) - 50, 600, "read back across the start of the write"}};
    for (const Read& r : backs) {
        auto d = node->readFromOffset(static_cast<int64_t>(r.offset), r.count);
        check(node->usesReadDescriptor() && d && d->size() == r.count, r.what);
        const uint64_t from = std::max<uint64_t>(r.offset, 1 << 20);
        check(std::equal(block.begin() + static_cast<std::ptrdiff_t>(from - (1 << 20)),
                         block.begin() + static_cast<std::ptrdiff_t>(r.offset + r.count - (1 << 20)),
                         d->begin() + static_cast<std::ptrdiff_t>(from - r.offset)),
              std::string(r.what) + ": the written bytes");
        if (r.offset < (1 << 20))
            check(imageHolds(image, r.offset, Data(d->begin(), d->begin() + 50), scratch),
                  std::string(r.what) + ": the bytes before it");
    }
    check(node->writeToOffset((1 << 20) + 1, block) == kZKWriteRefused, "unaligned write refused");
    check(node->writeToOffset(0, Data(1000, 1)) == kZKWriteRefused, "partial block refused");
    check(node->closeDevNode(), "close");
    check(imageHolds(image, 1 << 20, block, scratch), "written blocks in the image");
    check(!node->readFromOffset(0, 512), "read after close");
    check(deviceDescriptors(loop).empty(), "no descriptor of the device after close");
    // Open again: a new descriptor serves the new open.
    check(node->openWithFlags(O_RDONLY), "open again");
    auto again = node->readFromOffset(1 << 20, 1024);
    check(again && *again == block && node->usesReadDescriptor(), "read after opening again");
    check(node->closeDevNode(), "close again");

    // A root tool of the tool map, driven remotely.
    std::string made = dir + "/made-by-root";
    auto mkdirTask = node->pipeToolCommand("/bin/mkdir", {made});
    check(mkdirTask && mkdirTask->waitUntilExit() && mkdirTask->terminationStatus() == 0, "mkdir task");
    struct stat st {};
    check(stat(made.c_str(), &st) == 0 && st.st_uid == 0, "mkdir ran as root");
    auto stopped = node->pipeToolCommand("/usr/bin/sleeper", {});
    check(stopped && stopped->isRunning(), "sleeper runs");
    check(stopped->terminate() && stopped->waitUntilExit() && !stopped->isRunning(), "terminate");
    check(stopped->terminationStatus() == 128 + SIGTERM, "terminated status");
    check(!node->pipeToolCommand("/bin/sh", {"-c", "true"}), "a tool outside the map");
    check(node->killPIDSync(getppid()) == -1, "kill of a foreign pid");
    auto left = node->pipeToolCommand("/usr/bin/sleeper", {});
    check(left && left->isRunning(), "second sleeper");
    say("task=" + std::to_string(left->processIdentifier()));

    // A link planted in the exchange folder is never followed.
    std::string exchange = dir + "/corvane-65534";
    check(node->writeData(Data{'x'}, exchange + "/planted", true) == false, "write through a link");
    check(node->deleteFileAtPath(exchange + "/planted/inner") == false, "delete through a link");
    check(node->configureTask("/bin/mkdir", {dir + "/x"}, exchange + "/planted") == false, "task output link");
    check(node->writeData(Data{'o', 'k'}, exchange + "/fresh", true), "write in the exchange folder");

    // Released: the descriptor goes with the accessor and reads fail.
    check(node->openWithFlags(O_RDONLY) && node->readFromOffset(0, 512) && node->usesReadDescriptor(),
          "read before the release");
    node->terminateAccess();
    check(!node->usesReadDescriptor() && deviceDescriptors(loop).empty(), "no descriptor after the release");
    check(!node->readFromOffset(0, 512) && !node->readFromOffset(700, 100), "read after the release");
    say("done");
    for (;;) pause();
}

TEST(DevkeepIntegration, ClientLifecycleThroughTheLauncher) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    testkit::TempDir temp("zkdevkeep");
    std::string dir = temp.path();
    std::string image = dir + "/disk.img";
    // A recognisable pattern, then a map with two partitions.
    Data bytes(16 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i >> 9) ^ (i * 13));
    testkit::writeFile(image, bytes);
    ASSERT_TRUE(devkeep::test::writeTwoPartitionMap(image, 8192));
    std::ofstream(dir + "/secret.img") << std::string(1 << 20, 's');
    chmod((dir + "/secret.img").c_str(), 0600);
    // A long-running tool reached through the tool map.
    fs::create_directories(dir + "/standins/sleeper");
    std::ofstream(dir + "/standins/sleeper/sleeper") << "#!/bin/sh\nexec sleep 120\n";
    chmod((dir + "/standins/sleeper/sleeper").c_str(), 0755);
    // The exchange folder of the served user, with a planted link.
    std::string exchange = dir + "/corvane-65534";
    fs::create_directories(exchange);
    std::string target = dir + "/target.txt";
    std::ofstream(target) << "original";
    fs::create_symlink(target, exchange + "/planted");
    ASSERT_EQ(chown(exchange.c_str(), 65534, 65534), 0);
    chmod(exchange.c_str(), 0700);

    setenv("ZK_DEVKEEP", ZK_DEVKEEP_PATH, 1);
    setenv("ZK_STANDINS_DIR", (dir + "/standins").c_str(), 1);
    setenv("PKEXEC_UID", "65534", 1);  // the server serves this user (and root)

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        close(fds[0]);
        clientMain(fds[1], dir, image);
    }
    close(fds[1]);
    unsetenv("PKEXEC_UID");
    std::map<std::string, std::string> said;
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!said.count("done") && !said.count("fail") && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        buffer.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            auto eq = line.find('=');
            said[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
    }
    close(fds[0]);
    EXPECT_FALSE(said.count("fail")) << said["fail"];
    EXPECT_TRUE(said.count("done"));
    std::ifstream t(target);
    std::string content((std::istreambuf_iterator<char>(t)), {});
    EXPECT_EQ(content, "original");

    // Killing the client ends the server, which ends its tasks and detaches.
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    pid_t server = said.count("server") ? std::stoi(said["server"]) : -1;
    pid_t task = said.count("task") ? std::stoi(said["task"]) : -1;
    ASSERT_GT(server, 0);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        if (waitpid(server, &status, WNOHANG) == server) ended = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << "Devkeep still runs";
    if (ended) {
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Orphans come to this process (subreaper); reap them before looking.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EXPECT_FALSE(alive(task)) << "a task of the server still runs";
    EXPECT_EQ(loopOf(image), "") << "the image is still attached";

    // Whatever went wrong, leave nothing behind.
    if (!ended) kill(server, SIGKILL);
    if (alive(task)) kill(task, SIGKILL);
    if (std::string left = loopOf(image); !left.empty()) tool("losetup", {"-d", left});
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace
