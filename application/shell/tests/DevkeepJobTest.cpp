// A device job through the real device server: Devkeep is started by the
// factory client, the job's worker attaches its ZKDevNode to the accessor of
// a loop-attached image, reads the image's first block through it and ends
// with exactly one completion. Needs root (the server serves loop devices).
#include "QueueFixture.h"

#include "zk/ZKClassRegistry.h"
#include "zk/ZKDevNode.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/app/ZKDevkeepDeviceAccess.h"

#include "testkit/LoopDevice.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <unistd.h>

using namespace zk::app;
using namespace zktest;

namespace {

// Reads block 0 through the device server and compares it with "expect".
class TestBlockReaderAgent : public ZKDevThreadAgent {
protected:
    void runThreadWithArguments(ZKJobRequirements& args) override {
        auto* node = dynamic_cast<ZKDevkeepDevNode*>(mDevNode.get());
        if (!node) {
            sendFailure("no device proxy");
            return;
        }
        sendProgress(zk::Value::dictionary({{"type", kZKProgressStartFunction}, {"text", args.values["devicePath"]}}));
        std::shared_ptr<zk::Data> data;
        if (node->devNode()->openWithFlags(O_RDONLY)) data = node->devNode()->readFromOffset(0, 512);
        const bool same = data && *data == args.values["expect"].data();
        zk::Value end = zk::Value::dictionary({{"type", kZKProgressEndFunction}, {"result", same ? 0 : 1}});
        sendProgress(end);
        if (!same) {
            sendFailure("block 0 read through the device server differs from the image");
            return;
        }
        node->closeDevNode();
        sendCompletion();
    }
};

class DevkeepJob : public QueueFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the device server serves loop devices to root only here";
        QueueFixture::SetUp();
        ::setenv("ZK_DEVKEEP", ZK_DEVKEEP_PATH, 1);
        image = dir.file("disk.img");
        block.resize(512);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
        {
            std::ofstream out(image, std::ios::binary);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
            out.write(std::string(4 * 1024 * 1024 - 512, '\0').data(), 4 * 1024 * 1024 - 512);
        }
        std::string why;
        device = testkit::LoopDevice::attach(image, {}, &why);
        ASSERT_TRUE(device) << why;
        loop = device->path();
        ZKDevkeepDeviceAccess::install();
    }
    void TearDown() override {
        if (::geteuid() != 0) return;
        QueueFixture::TearDown();
        if (zk::ZKDevNodeAccessFactory::isFactoryActive()) zk::ZKDevNodeAccessFactory::exitBackend();
        ZKDeviceAccessFactory::setFactoryProvider({});
        device.reset();
    }
    ZKJobTicketPtr readerTicket(const std::string& name) {
        auto t = makeTicket(name, "SurfaceScan", "TestDeviceFamilyHandler", "TestBlockReaderAgent",
                            zk::Value::dictionary({{"devicePath", loop}, {"expect", zk::Value(block)}}));
        t->values[kZKTicketAgentRequiresAuth] = true;
        return t;
    }

    std::string image, loop;
    std::optional<testkit::LoopDevice> device;
    zk::Data block;
};

} // namespace

ZK_REGISTER_CLASS(TestBlockReaderAgent, ZKThreadAgent)

// One test (one server start) for the whole sequence: the device server's
// name is one per machine, so its users never run side by side.
TEST_F(DevkeepJob, DeviceJobsAttachThroughTheServerOneAtATimeAndAHeldDeviceFails) {
    manager->setStartDelay(ZKJobManager::kStartDelay);
    manager->runWithData(readerTicket("First read"));
    manager->runWithData(readerTicket("Second read"));
    ASSERT_TRUE(waitForRunEnd());
    ASSERT_TRUE(ZKThreadAgent::waitForAllWorkers(20s));
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& j : jobs) {
        SCOPED_TRACE(j->stringForKey("name"));
        EXPECT_EQ(j->stringForKey("status"), "Passed") << j->stringForKey("resultText");
    }
    EXPECT_EQ(JobLog::shared().completionsSeen(), 2) << "exactly one completion per job";

    // A device that another worker holds: the job fails with the cause and
    // the queue goes on once the device is free again.
    auto* access = ZKDeviceAccessFactory::getFactory();
    ASSERT_TRUE(access) << "the device server is gone";
    std::string why;
    const std::string held = access->createThreadAccessorForDevNode(loop, &why);
    ASSERT_FALSE(held.empty()) << why;
    manager->runWithData(readerTicket("Refused"));
    ASSERT_TRUE(waitForRunEnd(2));
    jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2]->stringForKey("status"), "Failed");
    EXPECT_NE(jobs[2]->stringForKey("resultText").find("Could not get access to " + loop), std::string::npos)
        << jobs[2]->stringForKey("resultText");
    access->releaseAccessor(held);

    manager->runWithData(readerTicket("After release"));
    ASSERT_TRUE(waitForRunEnd(3));
    EXPECT_EQ(store->fetchAll("Job")[3]->stringForKey("status"), "Passed");
    EXPECT_EQ(JobLog::shared().completionsSeen(), 3);
}
