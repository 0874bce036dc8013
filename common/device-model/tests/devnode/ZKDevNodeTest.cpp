// The device proxy against a small accessor served in this process: calls
// are forwarded, and a refused call, a dead server or no server at all
// answers each method's failure value.
#include "zk/DOObjectReceiver.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/dobjects/RunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zk;
namespace m = zk::accessor_method;

namespace {

// The pid and steady-clock ticks keep names distinct across processes and runs. The tail is a
// device path, and the node's bsdName comes from its last component.
std::string uniqueName(const std::string& tail) {
    return "zk.test.devnode." + std::to_string(getpid()) + "." +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" + tail;
}

// Answers a few accessor calls; everything it does not export fails.
class FakeAccessor : public DOObjectReceiver {
public:
    FakeAccessor() {
        // Answers with argument 1 bytes of 0x5A, so a test can tell the data came from this
        // server; writeToOffset echoes the size of the data argument.
        exportMethod(m::readFromOffset, [](const Array& a, const dobjects::CallContext&) {
            return dobjects::Reply(Value(Data(static_cast<size_t>(a.at(1).toInt()), 0x5A)));
        });
        exportMethod(m::writeToOffset, [](const Array& a, const dobjects::CallContext&) {
            return dobjects::Reply(Value(static_cast<unsigned>(a.at(1).data().size())));
        });
        exportMethod(m::executeTaskSync,
                     [](const Array&, const dobjects::CallContext&) { return dobjects::Reply(Value(7)); });
        exportMethod(m::getBlockCount, [](const Array&, const dobjects::CallContext&) {
            return dobjects::Reply(Value(static_cast<unsigned long long>(1) << 40));
        });
        // An explicit refusal, so failure by refusal is tested alongside calls this server never
        // exports.
        exportMethod(m::openWithFlags, [](const Array&, const dobjects::CallContext&) {
            return dobjects::Reply::failure("refused");
        });
        // What a damaged or hostile server might send for the read
        // descriptor; it always claims success.
        exportMethod(m::sendReadDescriptor, [this](const Array&, const dobjects::CallContext& c) {
            for (int fd : descriptorsToSend) {
                if (fd >= 0) sendDescriptorOverSocket(c.passedFd, fd);
            }
            return dobjects::Reply(Value(true));
        });
    }
    // Read on the serving thread when the call arrives.
    std::vector<int> descriptorsToSend;  // set before the node's first read
};

// Runs a FakeAccessor on its own thread and run loop; the constructor blocks until vending has
// succeeded or failed.
class Served {
public:
    FakeAccessor* object() const { return mObject.get(); }
    explicit Served(const std::string& name) {
        std::promise<bool> ok;
        auto ready = ok.get_future();
        // The constructor waits on ready before returning, so the captured promise is still alive
        // when set_value runs.
        mThread = std::thread([this, name, &ok] {
            mLoop = dobjects::RunLoop::current();
            mObject = DOObjectReceiver::createAndVendDOObjectWithName<FakeAccessor>(name, kZKDevNodeProtocolVersion);
            ok.set_value(mObject != nullptr);
            if (mObject) mLoop->run();
            mObject.reset();  // unregisters the name and drops every link
        });
        mOk = ready.get();
    }
    ~Served() { stop(); }
    // Returns at once when the thread is already joined, so an explicit stop followed by the
    // destructor is harmless.
    void stop() {
        if (!mThread.joinable()) return;
        // mLoop was set on the thread before set_value, so it is in place by the time the
        // constructor returns.
        mLoop->stop();
        mThread.join();
    }
    bool ok() const { return mOk; }

private:
    std::thread mThread;
    std::shared_ptr<dobjects::RunLoop> mLoop;
    std::shared_ptr<FakeAccessor> mObject;
    bool mOk = false;
};

TEST(ZKDevNode, ForwardsCallsAndAnswersFailureValuesOnceTheServerIsGone) {
    std::string name = uniqueName("/dev/disk2s3");
    Served server(name);
    ASSERT_TRUE(server.ok());
    auto node = ZKDevNode::createAndAttachDevNodeWithName(name);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->bsdName(), "disk2s3");

    // 100 bytes of 0x5A prove the call reached FakeAccessor.
    auto d = node->readFromOffset(0, 100);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, Data(100, 0x5A));
    EXPECT_EQ(node->writeToOffset(0, Data(512)), 512u);
    EXPECT_EQ(node->executeTaskSync(), 7);
    EXPECT_EQ(node->getBlockCount(), std::uint64_t(1) << 40);
    // Refused by the server, or not answered at all.
    EXPECT_FALSE(node->openWithFlags(0));
    EXPECT_EQ(node->setVolumeHasCustomIcon("/"), -1);
    EXPECT_EQ(node->taskCompleteStatus(), -1);
    EXPECT_EQ(node->killPIDSync(1), -1);
    EXPECT_FALSE(node->pipeToolCommand("/bin/mkdir", {"x"}));

    // After the server stops, each call answers its failure value: an empty result, 0, -1 or
    // false.
    server.stop();
    EXPECT_FALSE(node->readFromOffset(0, 100));
    EXPECT_EQ(node->writeToOffset(0, Data(512)), 0u);
    EXPECT_EQ(node->executeTaskSync(), -1);
    EXPECT_EQ(node->setVolumeHasCustomIcon("/"), -1);
    EXPECT_EQ(node->getBlockSize(), 0u);
    EXPECT_EQ(node->getBlockCount(), 0u);
    EXPECT_FALSE(node->mountVolume());
    EXPECT_FALSE(node->readAvailableData());
    EXPECT_FALSE(node->doReadIOCTL(kDKIOCGetBlockSize, 4));
    node->terminateAccess();  // swallowed
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted in both snapshots,
// so comparisons still balance.
int openDescriptorCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

TEST(ZKDevNode, OnlyAReadOnlyBlockDeviceIsTakenAsTheReadDescriptor) {
    char tmpl[] = "/tmp/zkdevnode-fd.XXXXXX";
    int file = mkstemp(tmpl);
    ASSERT_GE(file, 0);
    unlink(tmpl);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    struct Case {
        const char* what;
        std::vector<int> sent;
    };
    // None of these is a block device, so in each case the node must fall back to the reply data.
    const Case cases[] = {{"nothing sent", {}},
                          {"a plain file", {file}},
                          {"a character device", {null}},
                          {"two descriptors", {null, file}}};
    for (const Case& c : cases) {
        std::string name = uniqueName("/dev/fake");
        Served server(name);
        ASSERT_TRUE(server.ok());
        server.object()->descriptorsToSend = c.sent;
        auto node = ZKDevNode::createAndAttachDevNodeWithName(name);
        ASSERT_TRUE(node) << c.what;
        // Counted after attaching and before the first read, which is when the server sends its
        // descriptors.
        const int before = openDescriptorCount();
        // The read falls back to the answer; nothing received stays open.
        auto d = node->readFromOffset(0, 100);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(*d, Data(100, 0x5A)) << c.what;
        EXPECT_FALSE(node->usesReadDescriptor()) << c.what;
        EXPECT_EQ(openDescriptorCount(), before) << c.what;
    }
    close(file);
    close(null);
}

TEST(ZKDevNode, AttachingToAnAccessorThatNeverStartedAnswersNothing) {
    // A short retry interval keeps the test quick; the 250 ms value is restored at the end.
    DOObjectConnector::setRetryIntervalForTesting(std::chrono::milliseconds(10));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZKDevNode::createAndAttachDevNodeWithName(uniqueName("/dev/nothing")));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // 17 attempts, each followed by the pause.
    EXPECT_GE(elapsed, std::chrono::milliseconds(17 * 10));
    DOObjectConnector::setRetryIntervalForTesting(std::chrono::milliseconds(250));
}

TEST(ZKDevNodeAccessFactory, AMissingServerGivesNoFactory) {
    char tmpl[] = "/tmp/zkdevnode.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // ZK_DEVKEEP points the factory at a path that does not yet exist in the fresh directory.
    setenv("ZK_DEVKEEP", (dir + "/Devkeep").c_str(), 1);
    EXPECT_EQ(ZKDevNodeAccessFactory::devkeepPath(), dir + "/Devkeep");
    EXPECT_FALSE(ZKDevNodeAccessFactory::getFactory());
    EXPECT_EQ(ZKDevNodeAccessFactory::forceAuthentication(), 1);
    EXPECT_FALSE(ZKDevNodeAccessFactory::isFactoryActive());
    EXPECT_EQ(ZKDevNodeAccessFactory::executeTaskSync("/bin/mkdir", {dir + "/x"}), -1);
    EXPECT_FALSE(ZKDevNodeAccessFactory::createThreadAccessorForDevNode("/dev/null"));

    // Runs only as root; the script reads its input to the end and then exits with 1.
    if (geteuid() == 0) {
        // A server that ends before it serves (as a failed check does) is a
        // failed launch, reported at once instead of after all attempts.
        std::ofstream(dir + "/Devkeep") << "#!/bin/sh\ncat > /dev/null\nexit 1\n";
        chmod((dir + "/Devkeep").c_str(), 0755);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ZKDevNodeAccessFactory::getFactory());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(ZKDevNodeAccessFactory::forceAuthentication(), 1);
        EXPECT_FALSE(ZKDevNodeAccessFactory::isFactoryActive());
    }
    // Removing the variable and the directory lets later tests see the default path again.
    unsetenv("ZK_DEVKEEP");
    std::filesystem::remove_all(dir);
}

} // namespace
