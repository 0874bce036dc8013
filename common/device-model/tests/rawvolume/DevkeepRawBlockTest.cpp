// Block transfers and the partition map through the real device server: an
// hfsfix disk image attached as a loop device, read and written through a
// ZKDevNode, compared with cmp against the image file.
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/ZKPartitionMap.h"
#include "zk/ZKImageRawDevice.h"
#include "zk/raw_volume.h"

#include "hfsfix/Build.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace zk;
using namespace std::chrono_literals;

#ifdef ZK_DEVKEEP_PATH

namespace {

// The client side, in a child process (the factory connection is process-wide).
// Exit status: 0 when everything held, else the number of the failed step.
[[noreturn]] void client(const std::string& loop, const std::string& readCopy, std::size_t blocks,
                         std::size_t expectedPartitions)
{
    auto factory = ZKDevNodeAccessFactory::getFactory();
    if (!factory)
        _exit(2);
    auto name = ZKDevNodeAccessFactory::createThreadAccessorForDevNode(loop);
    if (!name)
        _exit(3);
    auto node = ZKDevNode::createAndAttachDevNodeWithName(*name);
    if (!node)
        _exit(4);
    auto dev = std::make_shared<ZKDevNodeRawDevice>(node);
    auto map = ZKPartitionMap::createFromDevNode(dev);
    if (!map || map->scheme() != kZKGUIDPartitionScheme || map->partitionCount() != expectedPartitions)
        _exit(5);
    if (!dev->openWithFlags(O_RDWR))
        _exit(6);
    // The whole disk, 64 blocks a call, into a file for cmp.
    std::vector<std::uint8_t> all(blocks * 512);
    for (std::size_t b = 0; b < blocks; b += 64)
        if (ReadRawBlock(*dev, all.data() + b * 512, b, static_cast<std::uint32_t>(std::min<std::size_t>(64, blocks - b))) != 0)
            _exit(7);
    testkit::writeFile(readCopy, all);
    std::vector<std::uint8_t> pattern(8 * 512);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 31 + 7);
    if (WriteRawBlock(*dev, pattern.data(), 100, 8) != 0)
        _exit(8);
    if (WriteRawBlock(*dev, pattern.data(), blocks, 1) != kZKRawWriteErr) // past the end
        _exit(9);
    if (ReadRawBlock(*dev, all.data(), blocks - 4, 8) != kZKRawReadErr)
        _exit(10);
    dev->closeDevNode();
    if (WriteRawBlock(*dev, pattern.data(), 100, 8) != kZKRawWriteErr) // closed: refused
        _exit(11);
    node->terminateAccess();
    ZKDevNodeAccessFactory::exitBackend();
    _exit(0);
}

} // namespace

TEST(RawBlocksThroughDevkeep, LoopDeviceMatchesTheImage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (loop devices, the device server)";
    testkit::TempDir dir("zk-rawdevkeep");
    std::string image = dir.file("disk.img");
    hfsfix::Manifest m;
    m.sizeBytes = 4 * 1024 * 1024;
    m.partitionMap = hfsfix::PartitionMap::GPT;
    m.addFile("/f", hfsfix::pattern(9, 30000));
    auto info = hfsfix::build(m, image);
    std::size_t blocks = info.imageSize / 512;
    auto original = testkit::readFile(image);
    ZKImageRawDevice fileDevice(image);
    auto fileMap = ZKPartitionMap::createFromDevNode(std::make_shared<ZKImageRawDevice>(image));
    ASSERT_TRUE(fileMap);

    auto attach = testkit::runTool("/usr/sbin/losetup", {"-f", "--show", image}, 30s);
    ASSERT_TRUE(attach.succeeded()) << attach.err;
    std::string loop = attach.out.substr(0, attach.out.find('\n'));
    ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;

    ::setenv("ZK_DEVKEEP", ZK_DEVKEEP_PATH, 1);
    std::string readCopy = dir.file("read.img");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        client(loop, readCopy, blocks, fileMap->partitionCount());
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {
        if (waitpid(child, &status, WNOHANG) == child)
            ended = true;
        else
            std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed step " << WEXITSTATUS(status);

    // Detaching flushes what the loop device still caches into the file.
    testkit::runTool("/usr/sbin/losetup", {"-d", loop}, 30s);

    // What came through the server is the image, byte for byte; the write
    // landed in blocks 100 to 107 and nowhere else.
    testkit::writeFile(dir.file("original.img"), original);
    EXPECT_EQ(testkit::runTool("/usr/bin/cmp", {readCopy, dir.file("original.img")}, 30s).exitCode, 0);
    auto expected = original;
    for (std::size_t i = 0; i < 8 * 512; ++i)
        expected[100 * 512 + i] = static_cast<std::uint8_t>(i * 31 + 7);
    testkit::writeFile(dir.file("expected.img"), expected);
    auto cmp = testkit::runTool("/usr/bin/cmp", {image, dir.file("expected.img")}, 30s);
    EXPECT_EQ(cmp.exitCode, 0) << cmp.out;

    ::unsetenv("ZK_DEVKEEP");
}

#endif
