// Workers, handlers, device workers over a fake device server factory, and
// the stagehand bases.
#include "QueueFixture.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKCreateByName.h"
#include "zk/app/ZKJobCoordinator.h"

#include "ZKSystemProfiler.h"

#include <map>
#include <set>

using namespace zk::app;
using namespace zktest;

namespace {

// A device server stand-in: one accessor per device path, refused while held.
class FakeFactory : public ZKDeviceAccessFactory {
public:
    // Node is what createAndAttachDevNodeWithName gives a worker. It keeps the device path it was
    // made for, so ending access frees exactly that path in the factory's held set.
    class Node : public ZKAttachedDevNode {
    public:
        Node(FakeFactory& f, std::string name) : mFactory(f), mName(std::move(name)) {}
        // Runs on the worker's thread while the test and other workers use the same counters,
        // hence the factory mutex. Removing the path from held is what lets the next job on the
        // same path get an accessor; DeviceWorkerAttachesRunsAndFreesItsAccessor expects
        // terminated == 2 and held empty after two jobs.
        void terminateAccess() override {
            std::lock_guard lock(mFactory.mutex);
            ++mFactory.terminated;
            mFactory.held.erase(mName);
        }
    private:
        FakeFactory& mFactory;
        std::string mName;
    };

    // The accessor name is the device path itself, and each path is granted to one holder at a
    // time. A request for a held path returns an empty string and the in-use message, which the
    // job's result text shows as "Could not get access to /dev/sdb: the device is in use by
    // another job". Every call counts in requests, whether it is granted or refused.
    std::string createThreadAccessorForDevNode(const std::string& path, std::string* error) override {
        std::lock_guard lock(mutex);
        ++requests;
        if (held.count(path)) {
            *error = "the device is in use by another job";
            return {};
        }
        held.insert(path);
        return path;
    }
    // Frees an accessor that was granted but never became an attached node. Erasing a name that is
    // not held leaves the set unchanged, but the call is still counted.
    void releaseAccessor(const std::string& name) override {
        std::lock_guard lock(mutex);
        ++released;
        held.erase(name);
    }
    // The path is not removed from held here, either on success or on failure. On success the
    // Node's terminateAccess frees it later. With failAttach set, the caller must free it through
    // releaseAccessor, which the failing-attach test checks as released == 1.
    std::unique_ptr<ZKAttachedDevNode> createAndAttachDevNodeWithName(const std::string& name,
                                                                      std::string* error) override {
        if (failAttach) {
            *error = "the accessor did not answer";
            return nullptr;
        }
        return std::make_unique<Node>(*this, name);
    }

    // Guards held and the three counters against the worker threads. The tests read these fields
    // after waiting for the run or for the workers to end.
    std::mutex mutex;
    std::set<std::string> held;
    int requests = 0, terminated = 0, released = 0;
    // Read without the lock. Tests set it before they queue any ticket.
    bool failAttach = false;
};

class DeviceQueue : public QueueFixture {
protected:
    void SetUp() override {
        QueueFixture::SetUp();
        // The provider returns this fixture's own factory, so every device job in these tests gets
        // its accessors from it.
        ZKDeviceAccessFactory::setFactoryProvider([this] { return &factory; });
    }
    // The provider captures this, so it is cleared here; otherwise a later test could reach this
    // fixture's factory after the factory is destroyed.
    void TearDown() override {
        QueueFixture::TearDown();
        ZKDeviceAccessFactory::setFactoryProvider({});
    }
    // Builds a fresh ticket on each call. Two tickets for the same path are therefore separate
    // jobs that compete for one accessor.
    ZKJobTicketPtr deviceTicket(const std::string& name, const std::string& path) {
        auto t = makeTicket(name, "SurfaceScan", "TestDeviceFamilyHandler", "TestDevAgent",
                            zk::Value::dictionary({{"devicePath", path}}));
        t->values[kZKTicketAgentRequiresAuth] = true;
        return t;
    }
    FakeFactory factory;
};

} // namespace

// The two jobs name the same path and run back to back. The second passes only if the first
// worker's node gave the path back. released stays 0 because every accessor was attached, so none
// had to be freed through releaseAccessor.
TEST_F(DeviceQueue, DeviceWorkerAttachesRunsAndFreesItsAccessor) {
    manager->runWithData(deviceTicket("Scan A", "/dev/loop7"));
    manager->runWithData(deviceTicket("Scan A again", "/dev/loop7"));
    ASSERT_TRUE(waitForRunEnd());
    ASSERT_TRUE(ZKThreadAgent::waitForAllWorkers(5s));
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->stringForKey("status"), "Passed");
    EXPECT_EQ(jobs[1]->stringForKey("status"), "Passed") << "the first worker gave the device back";
    EXPECT_EQ(factory.terminated, 2);
    EXPECT_EQ(factory.released, 0);
    EXPECT_TRUE(factory.held.empty());
    EXPECT_EQ(JobLog::shared().completionsSeen(), 2);
}

TEST_F(DeviceQueue, AWorkerThatCannotAttachSendsExactlyOneFailingCompletion) {
    factory.failAttach = true;
    manager->runWithData(deviceTicket("Unattachable", "/dev/loop7"));
    manager->runWithData(makeTicket("After", ""));
    ASSERT_TRUE(waitForRunEnd());
    ASSERT_TRUE(ZKThreadAgent::waitForAllWorkers(5s));
    // The condition never holds, so this simply spins the main loop for 50 ms. Any completion
    // still on its way across threads is delivered before the count is checked.
    ZKQtMainThread::runUntil([] { return false; }, 50ms);  // any late completion would arrive now
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->stringForKey("status"), "Failed");
    EXPECT_EQ(jobs[0]->stringForKey("resultText"), "Could not attach to the device: the accessor did not answer");
    EXPECT_EQ(jobs[1]->stringForKey("status"), "Passed");
    EXPECT_EQ(JobLog::shared().completionsSeen(), 2) << "one completion per job";
    EXPECT_EQ(factory.released, 1) << "the accessor nobody attached is freed";
    EXPECT_TRUE(factory.held.empty());
    // Only "After" appears because the device worker's body never ran after its attach failed.
    EXPECT_TRUE(JobLog::shared().bodies() == std::vector<std::string>{"After"}) << "the device body did not run";
}

TEST_F(DeviceQueue, ABusyDeviceOrANonDeviceWorkerFailsTheStart) {
    // Marking the path held before the run makes the first ticket's accessor request fail.
    factory.held.insert("/dev/sdb");  // another worker holds it
    manager->runWithData(deviceTicket("Busy", "/dev/sdb"));
    auto wrongClass = deviceTicket("Wrong Worker", "/dev/sdc");
    wrongClass->values[kZKTicketAgentClassType] = "TestCountingAgent";
    manager->runWithData(wrongClass);
    ASSERT_TRUE(waitForRunEnd());
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->stringForKey("status"), "Failed");
    EXPECT_EQ(jobs[0]->stringForKey("resultText"),
              "Could not get access to /dev/sdb: the device is in use by another job");
    EXPECT_EQ(jobs[1]->stringForKey("resultText"), "Could not create a device worker of class \"TestCountingAgent\"");
    // The refused request added nothing to held, and the wrong-class job on /dev/sdc left nothing
    // held behind it.
    EXPECT_EQ(factory.held, (std::set<std::string>{"/dev/sdb"})) << "nothing else is left held";
}

// The ticket has worksWithoutDevice and no devicePath. The job passes without a single accessor
// request or node termination.
TEST_F(DeviceQueue, AServerJobWithoutADeviceHoldsNoAccessor) {
    auto t = deviceTicket("Video Memory", "");
    t->jobRequirements->values.remove("devicePath");
    t->jobRequirements->values["worksWithoutDevice"] = true;
    manager->runWithData(t);
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_EQ(store->fetchAll("Job")[0]->stringForKey("status"), "Passed");
    EXPECT_EQ(factory.requests, 0) << "no device is bound for the whole job";
    EXPECT_EQ(factory.terminated, 0);

    // Without the device server such a job still fails to start.
    ZKDeviceAccessFactory::setFactoryProvider({});
    // With no factory at all, the start fails with the server-unavailable text even though this
    // ticket does not require auth and names no device.
    auto again = deviceTicket("Video Memory", "");
    again->jobRequirements->values.remove("devicePath");
    again->values[kZKTicketAgentRequiresAuth] = false;
    manager->runWithData(again);
    ASSERT_TRUE(waitForRunEnd(2));
    EXPECT_EQ(store->fetchAll("Job")[1]->stringForKey("resultText"), "The device server is not available.");
}

TEST(ThreadAgent, CreationEdgeCases) {
    JobLog::shared().reset();
    // An unknown class name yields no worker.
    EXPECT_FALSE(ZKThreadAgent::createAndRunWithData("NoSuchAgent", nullptr));

    auto data = std::make_shared<ZKJobRequirements>();
    // A class that is not a device worker is refused. data is then left without the
    // kZKDevThreadAgentDevNode entry.
    EXPECT_FALSE(ZKDevThreadAgent::createAndRunWithDevName("TestCountingAgent", "acc", data, nullptr))
        << "not a device worker";
    EXPECT_FALSE(data->values.contains(kZKDevThreadAgentDevNode));

    // Null data: the worker gets empty requirements and runs (no handler to report to).
    auto agent = ZKThreadAgent::createAndRunWithData("TestCountingAgent", nullptr);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(ZKThreadAgent::waitForAllWorkers(5s));
    // A single body ran, logged with an empty string.
    EXPECT_EQ(JobLog::shared().bodies(), std::vector<std::string>{""});
    EXPECT_TRUE(agent->completionSent());
}

namespace {
// Keeps every progress value it is handed, in order, so the test can count the start, step and end
// reports.
class ProgressKeepingHandler : public TestFamilyHandler {
public:
    void progressHandler(const zk::Value& progress) override { kept.push_back(progress); }
    std::vector<zk::Value> kept;
};
} // namespace

TEST(ThreadAgent, CancelBeforeTheFirstCheckEndsTheBodyThere) {
    JobLog::shared().reset();
    auto handler = std::make_shared<ProgressKeepingHandler>();
    auto data = std::make_shared<ZKJobRequirements>();
    data->values = zk::Value::dictionary({{"steps", 1000000}, {"stepMillis", 1}});
    data->jobHandlerObject = handler;
    // The worker's first report waits for the main thread, which is busy
    // here, so the cancel arrives before the body's first check.
    std::shared_ptr<ZKThreadAgent> agent = ZKThreadAgent::createAndRunWithData("TestCountingAgent", data);
    ASSERT_TRUE(agent);
    agent->cancel();
    ASSERT_TRUE(ZKThreadAgent::waitForAllWorkers(5s));
    // The completion arrives through the main loop, so the loop is pumped until one completion is
    // seen or 2 s pass.
    ZKQtMainThread::runUntil([&] { return JobLog::shared().completionsSeen() == 1; }, 2s);
    ASSERT_EQ(handler->kept.size(), 2u) << "start and end, no step";
    EXPECT_EQ(handler->kept[0]["type"].toString(), "startFunction");
    EXPECT_EQ(handler->kept[1]["type"].toString(), "endFunction");
    // A cancelled body ends with result -1, the same value JobQueueTest expects from a cancelled
    // running job.
    EXPECT_EQ(handler->kept[1]["result"].toInt(), -1);
    EXPECT_EQ(JobLog::shared().completionsSeen(), 1);
}

TEST_F(QueueFixture, ProgressOfATicketWithoutStagehandReachesNobodyAndTheJobCompletes) {
    auto t = makeTicket("No Stage", "");
    // With the stagehand class name removed, the ticket's progress has no receiver. The job still
    // runs and passes.
    t->values.remove(kZKTicketStagehandClassName);
    manager->runWithData(t);
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_TRUE(JobLog::shared().progress().empty());
    EXPECT_EQ(store->fetchAll("Job")[0]->stringForKey("status"), "Passed");
}

TEST_F(QueueFixture, CancelAllEmptiesTheQueueAndStopsTheRunningJob) {
    // This call comes before anything is queued, on an empty queue.
    manager->cancelAllJobs();  // empty: nothing happens
    EXPECT_TRUE(manager->activeJobs().empty());
    manager->runWithData(makeTicket("Long", "", "TestFamilyHandler", "TestCountingAgent",
                                    zk::Value::dictionary({{"steps", 100000}, {"stepMillis", 1}})));
    manager->runWithData(makeTicket("Two", ""));
    manager->runWithData(makeTicket("Three", ""));
    // Waiting for the first progress report makes sure "Long" is running and the other two are
    // still waiting when everything is cancelled.
    ASSERT_TRUE(ZKQtMainThread::runUntil([] { return !JobLog::shared().progress().empty(); }, 10s));
    manager->cancelAllJobs();
    ASSERT_TRUE(waitForRunEnd());
    auto jobs = store->fetchAll("Job");
    // Only the running job leaves a record, and it ends Canceled. The two waiting jobs are dropped
    // without a record, and the last queue size the UI got is 0.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->stringForKey("status"), "Canceled");
    EXPECT_EQ(ui.queueSizes.back(), 0u);
}

TEST(HardwareStagehand, PostsStartupCompletedOnlyWhenTheProfilerIsReady) {
    int posted = 0;
    int token = 0;
    ZKNotificationCenter::defaultCenter().addObserver(&token, kStartupCompleted,
                                                      [&](const std::string&, const void*, const zk::Value&) { ++posted; });
    bool ready = false;
    // The probe replaces the real profiler check, so the test decides when the stagehand sees the
    // profiler as ready.
    ZKHardwareStagehand::setProfilerReadyProbe([&] { return ready; });

    ZKTestManager manager;
    manager.setBackgroundJobConfiguration(
        zk::Value::dictionary({{"stagehandClassName", "ZKHardwareStagehand"}, {"stagePropsNibName", "HardwareStageProps"}}));
    auto hardware = manager.backgroundStagehand();
    ASSERT_TRUE(hardware);
    EXPECT_EQ(hardware->jobManagerDelegate(), &manager);
    EXPECT_TRUE(hardware->isOnStage());
    EXPECT_EQ(posted, 0);
    ready = true;
    static_cast<ZKHardwareStagehand*>(hardware.get())->systemProfilerReady();
    static_cast<ZKHardwareStagehand*>(hardware.get())->updateGauges();
    // The two calls made after ready became true bring the count from 0 to 2.
    EXPECT_EQ(posted, 2);

    // Any other background stage is not given the job manager.
    ZKToolManager tools;
    tools.setBackgroundJobConfiguration(zk::Value::dictionary({{"stagehandClassName", "TestRecordingStagehand"}}));
    ASSERT_TRUE(tools.backgroundStagehand());
    EXPECT_EQ(tools.backgroundStagehand()->jobManagerDelegate(), nullptr);

    // The probe and the observer are process-wide, and both refer to this test's locals by
    // reference. They must be removed before those locals go away.
    ZKHardwareStagehand::setProfilerReadyProbe({});
    ZKNotificationCenter::defaultCenter().removeObserver(&token);
}

TEST_F(QueueFixture, CoordinatorNamesItsTicketAndToolRecordsSayTool) {
    class Coordinator : public ZKJobCoordinator {
    public:
        ZKJobTicketPtr prepareDataForExecution() override {
            auto t = makeTicket("x", "");
            // The ticket has no name of its own, so the job takes the coordinator's title, which
            // is the nib name followed by " Configuration".
            t->values.remove(kZKTicketName);
            return t;
        }
    };
    ZKToolManager tools;
    tools.setReportStore(store.get());
    tools.setStartDelay(10ms);
    auto coordinator = std::make_shared<Coordinator>();
    coordinator->initWithNibData(zk::Value::dictionary({{"name", "Volume Rebuild"}}));
    EXPECT_EQ(coordinator->title(), "Volume Rebuild Configuration");
    tools.setCurrentJobCoordinator(coordinator);
    coordinator->run();
    // The run button stays disabled from run() until the run ends.
    EXPECT_FALSE(coordinator->isRunButtonEnabled());
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_TRUE(coordinator->isRunButtonEnabled());
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->stringForKey("name"), "Volume Rebuild Configuration");
    EXPECT_EQ(jobs[0]->stringForKey("category"), "Tool");
    // The fixture's manager and tools both use this store, yet there is still only one Machine
    // record.
    EXPECT_EQ(store->fetchAll("Machine").size(), 1u) << "both managers share the one Machine record";

    ZKJobCoordinator base;
    // A base coordinator prepares no ticket and qualifies none.
    EXPECT_FALSE(base.prepareDataForExecution());
    EXPECT_TRUE(base.qualifiedJobTickets().empty());
}

TEST(HardwareStagehand, FollowsTheSystemProfilersDataReadyNotice) {
    int posted = 0;
    int token = 0;
    ZKNotificationCenter::defaultCenter().addObserver(&token, kStartupCompleted,
                                                      [&](const std::string&, const void*, const zk::Value&) { ++posted; });
    {
        zk::ZKSystemProfiler profiler;
        // Bounds how long the profiler's tool may take, so gathering ends within the test's waits.
        profiler.setToolTimeLimitForTesting(5s);
        ZKHardwareStagehand::attachToProfiler(profiler);
        auto stage = zkCreateShared<ZKStagehand>("ZKHardwareStagehand");
        ASSERT_TRUE(stage);
        stage->initWithNib("HardwareStageProps");
        EXPECT_EQ(posted, 0) << "nothing before the profiler has its data";
        // Gathering ends (whatever the profiler tool manages here) with the data-ready notice.
        profiler.gatherSystemProfilerData(true);
        profiler.waitUntilGathered();
        // The data-ready notice reaches the observer through the main loop. The loop is pumped
        // until the first post, and exactly one post is expected.
        EXPECT_TRUE(ZKQtMainThread::runUntil([&] { return posted >= 1; }, 10s));
        EXPECT_EQ(posted, 1);
        // Clears the process-wide probe while profiler still exists, before the block ends and
        // destroys it.
        ZKHardwareStagehand::setProfilerReadyProbe({});
    }
    ZKNotificationCenter::defaultCenter().removeObserver(&token);
}

TEST(JobManagerMachine, ALaterLaunchReusesTheLastMachineRecord) {
    TestFolder dir;
    const std::string path = dir.file("m.reports");
    {
        auto store = ZKReportStore::open(path);
        ASSERT_TRUE(store);
        // A Machine record saved in an earlier session, before any manager exists.
        store->insertNewObject("Machine")->setValue("name", "renamed-since");
        ASSERT_TRUE(store->save());
    }
    auto store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    ZKTestManager manager;
    manager.setReportStore(store.get());
    ASSERT_TRUE(manager.currentMachine());
    // The manager reuses that last Machine record and its stored name instead of inserting a new
    // one, and it leaves the store with no unsaved changes.
    EXPECT_EQ(manager.currentMachine()->stringForKey("name"), "renamed-since");
    EXPECT_EQ(store->fetchAll("Machine").size(), 1u);
    EXPECT_FALSE(store->hasChanges());
}
