// The factory and its accessors served inside the test process (needs root
// for loop devices): block-exact reads, refusals, task handling, hold rules,
// exchange-folder file operations, mounts by exit status, owner death.
#include "TestSupport.h"
#include "devkeep/ZKDevNodeFactory.h"
#include "zk/ToolMap.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/dobjects/LinkSecurity.h"
#include "zk/dobjects/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zk;
using devkeep::ZKDevNodeFactory;

namespace {

// User id the server is set up to serve: the only uid in the server policy, the owner of the
// exchange folder, and the owner that file operations must find on their targets.
constexpr uid_t kClient = 65534;

using devkeep::test::tool;

// Returns the file's bytes unchanged in a std::string, so reads from the device can be compared
// against the image with substr.
std::string readText(const std::string& p) {
    testkit::Bytes b = testkit::readFile(p);
    return {b.begin(), b.end()};
}

void script(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Polls the predicate up to 200 times, 10 ms apart, so it waits about 2 seconds. It returns true
// at the first success, which suits effects that arrive asynchronously from the server thread.
template <class Pred>
bool eventually(Pred p) {
    for (int i = 0; i < 200; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs the factory on its own thread and run loop inside the test process, and reaches it through
// a real named connection (client_), so every call crosses the same link a separate client would
// use.
class AccessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loop devices, chown and the uid-0 server policy all need root. When the test is skipped,
        // dir stays empty and TearDown returns at once.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        temp = std::make_unique<testkit::TempDir>("zkaccessor");
        dir = temp->path();
        // Mode 0755 lets users other than root traverse the temporary directory.
        chmod(dir.c_str(), 0755);
        // Must be set before the factory is created. The tests place scripts at
        // standins/<name>/<name> and call them as /usr/bin/<name>.
        setenv("ZK_STANDINS_DIR", (dir + "/standins").c_str(), 1);
        exchange = dir + "/corvane-65534";
        fs::create_directories(exchange);
        ASSERT_EQ(chown(exchange.c_str(), kClient, kClient), 0);
        chmod(exchange.c_str(), 0700);

        // Both policies carry the same token. The server admits only kClient, and the client
        // accepts only a server running as uid 0.
        Data token(32, 7);
        dobjects::ServerPolicy server;
        server.allowedUids = {kClient};
        server.token = token;
        dobjects::setDefaultServerPolicy(server);
        dobjects::ClientPolicy client;
        client.expectedServerUid = 0;
        client.token = token;
        dobjects::setClientPolicyForNamePrefix(kZKBackgroundConnectionName, client);
        // A short retry interval keeps connects and reconnects in these tests fast.
        DOObjectConnector::setRetryIntervalForTesting(std::chrono::milliseconds(20));
        // The second field is the read-only switch, which starts off.
        // EmergencyIdentifierAndReadOnlyServer turns it on for part of its run.
        devkeep::serverSettings() = {kClient, false};

        // SetUp blocks on this future until the vend attempt has finished. If createAndVend
        // returns null, the thread ends without running the loop and the ASSERT below fails.
        std::promise<bool> vended;
        auto ready = vended.get_future();
        server_ = std::thread([this, &vended] {
            loop = dobjects::RunLoop::current();
            auto l = loop;
            // Records the status and stops the loop, so the server thread can be joined.
            // exitStatus stays at -1 until this runs, which is how tests detect that the server
            // has ended.
            ZKDevNodeFactory::setExitHandler([this, l](int status) {
                exitStatus = status;
                l->stop();
            });
            factory = ZKDevNodeFactory::createAndVend();
            vended.set_value(factory != nullptr);
            if (factory) loop->run();
        });
        ASSERT_TRUE(ready.get());
        client_ = DOObjectConnector::createAndConnectToObjectWithName(kZKBackgroundConnectionName,
                                                                      kZKDevNodeProtocolVersion, 4);
        ASSERT_TRUE(client_);
    }

    // An empty dir means SetUp was skipped before anything was created.
    void TearDown() override {
        if (dir.empty()) return;
        // Shuts down only a server that has not already exited. Tests that end the server
        // themselves leave exitStatus at 0 and skip this step.
        if (factory && exitStatus < 0) factory->shutdown(0);
        // join returns once the exit handler has stopped the loop, which happens after the
        // shutdown above.
        if (server_.joinable()) server_.join();
        factory.reset();
        client_.reset();
        // Partition entries are removed before each loop device attached by attach() is detached.
        for (auto& l : loops) {
            tool("partx", {"-d", l});
            tool("losetup", {"-d", l});
        }
        // Clears the diskutil override that MountCallsAnswerByTheToolsStatus installs, so it
        // cannot carry over into later tests.
        ToolMap::setOverrideForTesting("/usr/sbin/diskutil", std::nullopt);
        temp.reset();
    }

    // A loop device over a new image; with partitions when asked.
    std::string attach(const std::string& name, bool partitioned, const std::vector<std::string>& mkfs = {}) {
        std::string image = dir + "/" + name;
        std::vector<char> bytes(8 << 20);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i >> 9) + i * 3);
        std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (partitioned && !devkeep::test::writeTwoPartitionMap(image, 4096)) return {};
        if (!mkfs.empty()) {
            // mkfs[0] names the tool, and the remaining entries are its arguments, with the image
            // path appended last.
            std::vector<std::string> args(mkfs.begin() + 1, mkfs.end());
            args.push_back(image);
            tool(mkfs[0], args);
        }
        std::string loop = tool("losetup", {"-f", "--show", image});
        // rfind with position 0 is a prefix test. Any output from losetup that does not start with
        // /dev/loop counts as a failure.
        if (loop.rfind("/dev/loop", 0) != 0) return {};
        loops.push_back(loop);
        // partx -a creates the partition nodes, such as <loop>p1 and <loop>p2, that the hold tests
        // request.
        if (partitioned) tool("partx", {"-a", loop});
        return loop;
    }

    // Asks the factory over the client link. A non-string answer is a refusal and yields nullopt;
    // a string is the accessor's connection name.
    std::optional<std::string> request(const std::string& path) {
        Value v = client_->distObject()->callValue(factory_method::createThreadAccessorForDevNode, {Value(path)});
        if (!v.isString()) return std::nullopt;
        return v.toString();
    }

    std::shared_ptr<ZKDevNode> nodeFor(const std::string& path) {
        auto name = request(path);
        if (!name) return nullptr;
        return ZKDevNode::createAndAttachDevNodeWithName(*name);
    }

    std::unique_ptr<testkit::TempDir> temp;
    std::string dir, exchange;
    std::vector<std::string> loops;
    std::thread server_;
    std::shared_ptr<dobjects::RunLoop> loop;
    std::shared_ptr<ZKDevNodeFactory> factory;
    std::shared_ptr<DOObjectConnector> client_;
    // Atomic because the exit handler writes it on the server thread while the test thread reads
    // it.
    std::atomic<int> exitStatus{-1};
};

TEST_F(AccessorTest, ReadsAreWidenedToWholeBlocksAndTransfersAreBounded) {
    std::string loop = attach("plain.img", false);
    ASSERT_FALSE(loop.empty());
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    // Before any open.
    EXPECT_FALSE(node->readFromOffset(0, 512));
    EXPECT_EQ(node->writeToOffset(0, Data(512)), kZKWriteRefused);
    EXPECT_EQ(node->getBlockSize(), 0u);
    ASSERT_TRUE(node->openWithFlags(O_RDONLY));
    EXPECT_EQ(node->getBlockSize(), 512u);
    // 8 MiB divided by 512 bytes gives 16384 blocks.
    EXPECT_EQ(node->getBlockCount(), 16384u);

    std::string image = readText(dir + "/plain.img");
    struct Case {
        int64_t offset;
        uint32_t count;
    };
    // The server's own reads (the shared buffer and the descriptor off),
    // then the descriptor's: the same answers and the same refusals.
    for (bool descriptor : {false, true}) {
        node->setReadDescriptorEnabled(descriptor);
        node->setSharedReadBufferEnabled(false);
        // {700,100} stays within block 1, {500,100} spans bytes 500..599 across blocks 0 and 1,
        // {511,2} takes the last byte of block 0 and the first of block 1, and {0,0} must succeed
        // with empty data.
        for (Case c : {Case{700, 100}, Case{500, 100}, Case{8192, 4096}, Case{511, 2}, Case{0, 0}}) {
            auto d = node->readFromOffset(c.offset, c.count);
            ASSERT_TRUE(d) << c.offset;
            EXPECT_EQ(std::string(d->begin(), d->end()), image.substr(static_cast<size_t>(c.offset), c.count))
                << c.offset;
        }
        EXPECT_EQ(node->usesReadDescriptor(), descriptor);
        // This read would end 256 bytes past the 8 MiB end. It is refused rather than shortened.
        EXPECT_FALSE(node->readFromOffset((8 << 20) - 256, 512));
        // offset+count would overflow int64, and the read must be refused instead.
        EXPECT_FALSE(node->readFromOffset(INT64_MAX - 100, 512));
        EXPECT_FALSE(node->readFromOffset(-512, 512));
        // One byte over the transfer limit is enough to be refused.
        EXPECT_FALSE(node->readFromOffset(0, kZKMaxTransferBytes + 1));
    }
    node->setSharedReadBufferEnabled(true);
    // The no-data read keeps the same end-of-device check.
    EXPECT_FALSE(node->readWithoutDataReturn((8 << 20) - 256, 512));
    EXPECT_TRUE(node->readWithoutDataReturn(0, 4096));
    // Opened read-only: no writes.
    EXPECT_EQ(node->writeToOffset(0, Data(512)), kZKWriteRefused);

    auto bs = node->doReadIOCTL(kDKIOCGetBlockSize, 4);
    ASSERT_TRUE(bs);
    uint32_t v = 0;
    std::memcpy(&v, bs->data(), 4);
    EXPECT_EQ(v, 512u);
    EXPECT_FALSE(node->doReadIOCTL(kDKIOCGetBlockSize, 4096));   // wrong size
    EXPECT_FALSE(node->doReadIOCTL(0x12345678, 16));             // not answered
    EXPECT_FALSE(node->doWriteIOCTL(0x1261, Data(4)));           // no write ioctls
    EXPECT_EQ(node->setVolumeHasCustomIcon("/"), -1);
    node->terminateAccess();
}

// Makes a memory file of `size` bytes with the given seals (-1: none).
int memoryFile(std::size_t size, int seals) {
    int fd = memfd_create("accessor-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || (seals >= 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(AccessorTest, SharedReadBufferMatchesTheImageAndRefusesAnythingElse) {
    std::string loop = attach("shared.img", false);
    ASSERT_FALSE(loop.empty());
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->openWithFlags(O_RDONLY));
    node->setReadDescriptorEnabled(false);
    const std::string image = readText(dir + "/shared.img");
    struct Case {
        int64_t offset;
        uint32_t count;
    };
    // The last case ends exactly at the end of the device: (8 MiB - 1000 - 1 MiB) + (1 MiB + 1000)
    // = 8 MiB. {513,200000} is a large unaligned read.
    const Case cases[] = {{0, 512},       {8192, 1 << 20},           {700, 100},
                          {513, 200000},  {(8 << 20) - 4096, 4096},  {(8 << 20) - 1000 - (1 << 20), (1 << 20) + 1000}};
    // The same cases run through the shared buffer and then without it, and both passes must give
    // identical bytes.
    for (bool shared : {true, false}) {
        node->setSharedReadBufferEnabled(shared);
        for (Case c : cases) {
            auto d = node->readFromOffset(c.offset, c.count);
            ASSERT_TRUE(d) << c.offset << (shared ? " shared" : " answered");
            EXPECT_TRUE(std::string(d->begin(), d->end()) == image.substr(static_cast<size_t>(c.offset), c.count))
                << c.offset << (shared ? " shared" : " answered");
        }
        EXPECT_EQ(node->usesSharedReadBuffer(), shared);
        EXPECT_FALSE(node->readFromOffset((8 << 20) - 256, 512));
    }
    // Switching the buffer back on and reading makes the node attach its own buffer before the
    // hostile attempts replace or probe it.
    node->setSharedReadBufferEnabled(true);
    ASSERT_TRUE(node->readFromOffset(0, 512));
    ASSERT_TRUE(node->usesSharedReadBuffer());

    // A hostile client: only a size-sealed memory file of the stated size
    // within bounds is mapped; anything else is refused and leaves no buffer.
    const auto& proxy = node->distObject();
    // These seals fix the size in both directions and forbid further seals, while still letting
    // the server write into the file.
    constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const std::size_t size = 1 << 20;
    std::string plainPath = dir + "/plain-buffer";
    int plain = open(plainPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(ftruncate(plain, static_cast<off_t>(size)), 0);
    struct Hostile {
        const char* what;
        int fd;
        std::size_t stated;
    };
    const Hostile hostile[] = {
        {"regular file", plain, size},
        {"unsealed memory file", memoryFile(size, -1), size},
        {"size not sealed against growth", memoryFile(size, F_SEAL_SHRINK | F_SEAL_SEAL), size},
        {"smaller than stated", memoryFile(size / 2, kSealed), size},
        {"below the minimum", memoryFile(4096, kSealed), 4096},
        {"write-sealed", memoryFile(size, kSealed | F_SEAL_WRITE), size},
        {"the loop device itself", open(loop.c_str(), O_RDONLY | O_CLOEXEC), 16384 * 512},
    };
    for (const Hostile& h : hostile) {
        ASSERT_GE(h.fd, 0) << h.what;
        auto r = proxy->callWithDescriptor(accessor_method::attachSharedReadBuffer, h.fd,
                                           {Value(static_cast<unsigned long long>(h.stated))});
        EXPECT_TRUE(r.ok && r.value.isNumber() && r.value.toUInt64() == 0) << h.what;
        EXPECT_EQ(proxy->callUInt(accessor_method::readIntoSharedBuffer, {Value(0LL), Value(512u), Value(0u)}, 99), 0u)
            << h.what;
        // The test's copy of each descriptor is closed after its attempt.
        close(h.fd);
    }
    // Without a descriptor the attach is refused too.
    EXPECT_EQ(proxy->callUInt(accessor_method::attachSharedReadBuffer,
                              {Value(static_cast<unsigned long long>(size))}, 99),
              0u);
    // A good one is taken under a new id; reads larger than it, or naming
    // another id, are refused.
    int good = memoryFile(size, kSealed);
    ASSERT_GE(good, 0);
    auto* mapped = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, good, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    const uint64_t id = proxy->callWithDescriptor(accessor_method::attachSharedReadBuffer, good,
                                                  {Value(static_cast<unsigned long long>(size))})
                            .value.toUInt64();
    close(good);
    EXPECT_NE(id, 0u);
    auto read = [&](long long offset, uint32_t count, uint64_t bufferId) {
        return proxy->callUInt(accessor_method::readIntoSharedBuffer,
                               {Value(offset), Value(count), Value(static_cast<unsigned long long>(bufferId))}, 99);
    };
    // The return value is the byte count placed in the buffer. The buffer must then hold the image
    // bytes 513..4608.
    EXPECT_EQ(read(513, 4096, id), 4096u);
    EXPECT_TRUE(std::string(mapped, mapped + 4096) == image.substr(513, 4096));
    // The count equals the buffer's size but the offset is unaligned, and the call answers 0.
    EXPECT_EQ(read(1, 1 << 20, id), 0u);
    // id+1 names no attached buffer.
    EXPECT_EQ(read(0, 512, id + 1), 0u);
    munmap(mapped, size);
    // The node's own buffer was replaced: its reads still answer the right
    // bytes (carried in the answer).
    auto d = node->readFromOffset(700, 100);
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::string(d->begin(), d->end()) == image.substr(700, 100));
    node->terminateAccess();
}

TEST_F(AccessorTest, ReadDescriptorIsAReadOnlyOpenOfTheHeldDeviceOnly) {
    std::string loop = attach("fd.img", false);
    ASSERT_FALSE(loop.empty());
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    const auto& proxy = node->distObject();
    // Passes a descriptor with sendReadDescriptor and reports whether the server answered true.
    // The server sends the device descriptor back through the socket it is given.
    auto ask = [&](int fd) {
        auto r = proxy->callWithDescriptor(accessor_method::sendReadDescriptor, fd);
        return r.ok && r.value.isNumber() && r.value.toBool();
    };
    int pair[2];
    // pair[1] goes to the server, and the test receives the device descriptor on pair[0].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(ask(pair[1])) << "before the device is open";
    EXPECT_FALSE(node->readFromOffset(0, 512));
    EXPECT_FALSE(node->usesReadDescriptor());

    // Opened for writing, the accessor still hands out a read-only open.
    ASSERT_TRUE(node->openWithFlags(O_RDWR));
    // A loop device that the server did not attach keeps its settings.
    EXPECT_EQ(readText("/sys/block/" + fs::path(loop).filename().string() + "/loop/dio"), "0\n");
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_FALSE(proxy->callBool(accessor_method::sendReadDescriptor)) << "without a descriptor";
    EXPECT_FALSE(ask(pipeFds[1])) << "a pipe";
    int file = open((dir + "/fd.img").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(ask(file)) << "a plain file";
    close(file);
    close(pipeFds[0]);
    close(pipeFds[1]);
    ASSERT_TRUE(ask(pair[1]));
    int got = receiveDescriptorFromSocket(pair[0]);
    ASSERT_GE(got, 0);
    struct stat have {}, want {};
    ASSERT_EQ(fstat(got, &have), 0);
    ASSERT_EQ(stat(loop.c_str(), &want), 0);
    // The received descriptor must be a block device with the same device number as the loop path.
    EXPECT_TRUE(S_ISBLK(have.st_mode) && have.st_rdev == want.st_rdev);
    // The access mode is read-only even though the node opened the device O_RDWR, so a write
    // through it fails.
    EXPECT_EQ(fcntl(got, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_LT(pwrite(got, "x", 1, 0), 0);
    close(got);
    close(pair[0]);
    close(pair[1]);

    // The node's reads use their own descriptor until the server ends; then
    // they fail.
    const std::string image = readText(dir + "/fd.img");
    auto d = node->readFromOffset(1000, 5000);
    ASSERT_TRUE(d);
    EXPECT_TRUE(node->usesReadDescriptor());
    EXPECT_TRUE(std::string(d->begin(), d->end()) == image.substr(1000, 5000));
    // An answer still held is never filled again by a later read; one let
    // go of may be, and then answers the new bytes.
    auto later = node->readFromOffset(70000, 3000);
    ASSERT_TRUE(later);
    EXPECT_TRUE(std::string(d->begin(), d->end()) == image.substr(1000, 5000));
    EXPECT_TRUE(std::string(later->begin(), later->end()) == image.substr(70000, 3000));
    later.reset();
    // Counts 0 and 1 at the same offset check the empty and single-byte edges after the larger
    // buffer was let go.
    for (uint32_t count : {2000u, 6000u, 0u, 1u}) {
        auto again = node->readFromOffset(123456, count);
        ASSERT_TRUE(again) << count;
        EXPECT_TRUE(std::string(again->begin(), again->end()) == image.substr(123456, count)) << count;
    }
    EXPECT_TRUE(std::string(d->begin(), d->end()) == image.substr(1000, 5000));
    // shutdown(0) ends the server, and the exit handler then sets exitStatus to 0.
    factory->shutdown(0);
    ASSERT_TRUE(eventually([&] { return exitStatus.load() == 0; }));
    // Once the server is gone, reads fail even though the node had read through its own
    // descriptor.
    EXPECT_FALSE(node->readFromOffset(1000, 5000));
    EXPECT_FALSE(node->usesReadDescriptor());
}

TEST_F(AccessorTest, WritesAreWholeBlocksAndReachTheImage) {
    std::string loop = attach("w.img", false);
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->openWithFlags(O_RDWR));
    std::string before = readText(dir + "/w.img");
    // A 1000-byte write is not a whole number of 512-byte blocks, and offset 100 is not
    // block-aligned. Both are refused.
    EXPECT_EQ(node->writeToOffset(0, Data(1000, 1)), kZKWriteRefused);
    EXPECT_EQ(node->writeToOffset(100, Data(512, 1)), kZKWriteRefused);
    ASSERT_TRUE(node->closeDevNode());
    // The refused writes left the image file untouched.
    EXPECT_EQ(readText(dir + "/w.img"), before);

    ASSERT_TRUE(node->openWithFlags(O_RDWR));
    Data block(1024, 0xA5);
    // 1024 bytes at offset 4096 are blocks 8 and 9. The call returns the number of bytes written,
    // and everything outside bytes 4096..5119 must stay as before.
    EXPECT_EQ(node->writeToOffset(4096, block), 1024u);
    ASSERT_TRUE(node->closeDevNode());
    std::string after = readText(dir + "/w.img");
    EXPECT_EQ(after.substr(4096, 1024), std::string(1024, '\xA5'));
    EXPECT_EQ(after.substr(0, 4096), before.substr(0, 4096));
    EXPECT_EQ(after.substr(5120), before.substr(5120));
}

TEST_F(AccessorTest, OneHolderPerDeviceAndNeverADiskWithItsPartitions) {
    std::string disk = attach("parts.img", true);
    // partx must have created the second partition node for the hold checks that follow.
    ASSERT_TRUE(fs::exists(disk + "p2"));
    auto p1 = request(disk + "p1");
    ASSERT_TRUE(p1);
    EXPECT_FALSE(request(disk + "p1")) << "same partition twice";
    auto p2 = request(disk + "p2");
    EXPECT_TRUE(p2) << "another partition of the disk is free";
    EXPECT_FALSE(request(disk)) << "the whole disk while a partition is held";

    auto n1 = ZKDevNode::createAndAttachDevNodeWithName(*p1);
    ASSERT_TRUE(n1);
    // The name is the device's file name with the partition suffix, for example loop3p1 for
    // /dev/loop3p1.
    EXPECT_EQ(n1->bsdName(), fs::path(disk).filename().string() + "p1");
    // A second client cannot use an accessor another link holds.
    EXPECT_FALSE(ZKDevNode::createAndAttachDevNodeWithName(*p1));
    n1->terminateAccess();
    EXPECT_FALSE(n1->openWithFlags(O_RDONLY)) << "calls after the end of access are refused";
    // Idle again: the same name for the next client.
    EXPECT_EQ(request(disk + "p1"), p1);

    // The holder dies without ending its access: the accessor is freed.
    auto again = ZKDevNode::createAndAttachDevNodeWithName(*p1);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->openWithFlags(O_RDONLY));
    // Invalidating the link without calling terminateAccess stands for a holder that dies. The
    // release is asynchronous, hence the use of eventually.
    again->distObject()->invalidate();
    again.reset();
    EXPECT_TRUE(eventually([&] {
        auto n = request(disk + "p1");
        return n && *n == *p1;
    }));
    // Handed out but never used (the worker could not start): released again.
    auto unused = request(disk + "p2");
    EXPECT_FALSE(unused) << "p2 is still held by the earlier request";
    ASSERT_TRUE(p2);
    EXPECT_TRUE(ZKDevNodeAccessFactory::releaseAccessor(*p2));
    EXPECT_EQ(request(disk + "p2"), p2);
    EXPECT_TRUE(ZKDevNodeAccessFactory::releaseAccessor(*p2));

    // A path that is not a block device gets nothing.
    EXPECT_FALSE(request(dir + "/parts.img"));
    EXPECT_FALSE(request("/dev/null"));
}

TEST_F(AccessorTest, ConfiguredTasksRunWithoutEnvironmentAndStreamTheirOutput) {
    std::string loop = attach("t.img", false);
    // The greeter prints the value of ZK_MARK, waits, then prints bye. ZK_MARK is set in the test
    // process only, so empty brackets show the task got no environment.
    script(dir + "/standins/greeter/greeter", "echo \"hello[$ZK_MARK]\"; sleep 0.3; echo bye\n");
    script(dir + "/standins/copier/copier", "cat\n");
    setenv("ZK_MARK", "inherited", 1);
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);

    EXPECT_FALSE(node->taskIsRunning());
    EXPECT_EQ(node->taskCompleteStatus(), -1);
    EXPECT_FALSE(node->configureTask("/usr/bin/greeter", {}, "/etc/passwd")) << "output outside the exchange folder";
    EXPECT_FALSE(node->configureTask("/bin/sh", {"-c", "id"}, "")) << "not a tool of the map";

    ASSERT_TRUE(node->configureTask("/usr/bin/greeter", {}, ""));
    ASSERT_TRUE(node->executeTaskAsync());
    EXPECT_FALSE(node->executeTaskAsync()) << "a task runs once";
    EXPECT_FALSE(node->isReadDataAvailable()) << "the first question starts the wait";
    std::string output;
    bool running = true;
    // Polls up to 400 times, 10 ms apart, and drains output until the task stops running.
    for (int i = 0; i < 400 && running; ++i) {
        if (node->isReadDataAvailable()) {
            auto d = node->readAvailableData();
            ASSERT_TRUE(d);
            output.append(d->begin(), d->end());
        }
        running = node->taskIsRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(running);
    // "hello[]\n" is exactly the first 8 bytes. The later "bye" line is not checked.
    EXPECT_EQ(output.substr(0, 8), "hello[]\n") << "the configured task sees no environment";
    EXPECT_EQ(node->taskCompleteStatus(), -1) << "the ended task is released";
    EXPECT_FALSE(node->readAvailableData());

    // Input and output files in the exchange folder.
    std::string in = exchange + "/in.txt", out = exchange + "/out.txt";
    std::ofstream(in) << "payload";
    // out is created empty and given to the client before the task writes into it.
    std::ofstream(out).flush();
    ASSERT_EQ(chown(in.c_str(), kClient, kClient), 0);
    ASSERT_EQ(chown(out.c_str(), kClient, kClient), 0);
    ASSERT_TRUE(node->configureTaskWithInput("/usr/bin/copier", {}, in, out));
    // The copier cats its input to its output, and the synchronous run returns the exit status.
    EXPECT_EQ(node->executeTaskSync(), 0);
    EXPECT_EQ(readText(out), "payload");

    // The quick task inherits the server's environment and is driven remotely.
    auto task = node->pipeToolCommand("/usr/bin/greeter", {});
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->waitUntilExit());
    EXPECT_EQ(task->terminationStatus(), 0);
    // The test process is not a task of this node, so the kill is refused with -1.
    EXPECT_EQ(node->killPIDSync(static_cast<int32_t>(getpid())), -1);
    // Its own task it may kill.
    script(dir + "/standins/sleeper/sleeper", "exec sleep 60\n");
    auto sleeper = node->pipeToolCommand("/usr/bin/sleeper", {});
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(node->killPIDSync(static_cast<int32_t>(sleeper->processIdentifier())), 0);
    EXPECT_TRUE(sleeper->waitUntilExit());
    // A task killed by a signal reports 128 plus the signal number, here 128+9.
    EXPECT_EQ(sleeper->terminationStatus(), 128 + SIGKILL);
    node->terminateAccess();
}

TEST_F(AccessorTest, MountCallsAnswerByTheToolsStatus) {
    std::string loop = attach("m.img", false);
    std::string log = dir + "/diskutil.log";
    std::string fake = dir + "/fake-diskutil";
    // Routes /usr/sbin/diskutil to the fake script written below.
    ToolMap::setOverrideForTesting("/usr/sbin/diskutil", fake);
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    // Each pass rewrites the script to exit with the given status. Every mount call must answer
    // true exactly when the status is 0.
    for (int status : {0, 1}) {
        // The script appends its arguments to the log, so the checks at the end can see how the
        // tool was called.
        script(fake, "echo \"$@\" >> " + log + "\nexit " + std::to_string(status) + "\n");
        EXPECT_EQ(node->mountVolume(), status == 0);
        EXPECT_EQ(node->mountDevice(), status == 0);
        EXPECT_EQ(node->unmountDevice(), status == 0);
    }
    // Nothing mounted: unmount answers YES without running the tool.
    std::string before = readText(log);
    EXPECT_TRUE(node->unmount());
    EXPECT_EQ(readText(log), before);
    EXPECT_NE(before.find("mount " + loop), std::string::npos);
    EXPECT_NE(before.find("mountDisk " + loop), std::string::npos);
    node->terminateAccess();
}

TEST_F(AccessorTest, RootFileOperationsStayInTheExchangeFolder) {
    std::string loop = attach("f.img", false);
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    std::string outside = dir + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/keep.txt") << "keep";

    // A new file belongs to the client, private.
    std::string file = exchange + "/list.plist";
    // The created file must be owned by kClient with mode 0600. The second write below replaces
    // the content entirely, leaving "c" rather than "cb".
    ASSERT_TRUE(node->writeData(Data{'a', 'b'}, file, true));
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kClient);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readText(file), "ab");
    ASSERT_TRUE(node->writeData(Data{'c'}, file, false));
    EXPECT_EQ(readText(file), "c");

    // Planted links, foreign files and places outside are refused.
    fs::create_symlink(outside + "/keep.txt", exchange + "/link");
    EXPECT_FALSE(node->writeData(Data{'x'}, exchange + "/link", true));
    EXPECT_FALSE(node->writeData(Data{'x'}, outside + "/new.txt", true));
    EXPECT_FALSE(node->writeData(Data{'x'}, exchange + "/../outside/keep.txt", true));
    // Created by the test as root, so it is not owned by the client. Both the write and the delete
    // are refused.
    std::ofstream(exchange + "/roots.txt") << "root's";
    EXPECT_FALSE(node->writeData(Data{'x'}, exchange + "/roots.txt", true));
    EXPECT_FALSE(node->deleteFileAtPath(exchange + "/roots.txt"));
    // A link beside the exchange folder, with a name starting like it, that points outside. Both
    // the write and the delete through it are refused.
    fs::create_directory_symlink(outside, dir + "/corvane-alias");
    EXPECT_FALSE(node->writeData(Data{'x'}, dir + "/corvane-alias/keep.txt", true));
    EXPECT_FALSE(node->deleteFileAtPath(dir + "/corvane-alias/keep.txt"));
    EXPECT_EQ(readText(outside + "/keep.txt"), "keep");

    // A recursive delete removes links as entries and never follows them.
    std::string tree = exchange + "/tree";
    fs::create_directories(tree + "/sub");
    std::ofstream(tree + "/sub/a") << "a";
    // The link inside the tree points at the outside folder. The delete must remove the link and
    // leave keep.txt intact.
    fs::create_directory_symlink(outside, tree + "/sub/escape");
    // Only the top directory is given to the client.
    ASSERT_EQ(chown(tree.c_str(), kClient, kClient), 0);
    EXPECT_TRUE(node->deleteFileAtPath(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(readText(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(node->deleteFileAtPath(file));
    EXPECT_FALSE(fs::exists(file));
    node->terminateAccess();
}

TEST_F(AccessorTest, EmergencyIdentifierAndReadOnlyServer) {
    // The image is formatted HFS+ with the volume name Rescue before it is attached.
    std::string loop = attach("hfs.img", false, {"mkfs.hfsplus", "-v", "Rescue"});
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->setVBerthUUIDForVolume(""));
    EXPECT_TRUE(node->setVBerthUUIDForVolume(fs::path(loop).filename().string()));
    // blkid must read back the fixed UUID that the call is expected to write.
    EXPECT_EQ(tool("blkid", {"-p", "-s", "UUID", "-o", "value", loop}), "aedacc1f-b070-3b30-9ba0-fb1049b2c876");

    // The switch applies to later calls: a writable open and a UUID change are refused, while a
    // read-only open still succeeds.
    devkeep::serverSettings().readOnly = true;
    EXPECT_FALSE(node->openWithFlags(O_RDWR));
    EXPECT_TRUE(node->openWithFlags(O_RDONLY));
    EXPECT_FALSE(node->setVBerthUUIDForVolume(fs::path(loop).filename().string()));
    devkeep::serverSettings().readOnly = false;
    node->terminateAccess();
}

TEST_F(AccessorTest, TheServerEndsWhenItsOwnerGoesNotBefore) {
    std::string loop = attach("o.img", false);
    // Another client of the factory comes and goes: the server stays.
    auto other = DOObjectConnector::createAndConnectToObjectWithName(kZKBackgroundConnectionName,
                                                                     kZKDevNodeProtocolVersion, 4);
    ASSERT_TRUE(other);
    auto node = nodeFor(loop);
    ASSERT_TRUE(node);
    script(dir + "/standins/sleeper/sleeper", "exec sleep 60\n");
    auto task = node->pipeToolCommand("/usr/bin/sleeper", {});
    ASSERT_TRUE(task);
    pid_t pid = static_cast<pid_t>(task->processIdentifier());
    ASSERT_GT(pid, 0);
    // Ending the non-owner's link must leave the server running: after 200 ms, exitStatus is still
    // -1.
    other->distObject()->invalidate();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(exitStatus.load(), -1);
    EXPECT_TRUE(node->openWithFlags(O_RDONLY)) << "the accessor still serves";

    // The owner (the first client that called) goes: tasks end, the server ends.
    client_->distObject()->invalidate();
    EXPECT_TRUE(eventually([&] { return exitStatus.load() == 0; }));
    // kill with signal 0 fails once the process no longer exists.
    EXPECT_NE(kill(pid, 0), 0) << "the server's task outlived it";
    EXPECT_FALSE(node->openWithFlags(O_RDONLY));
}

} // namespace
