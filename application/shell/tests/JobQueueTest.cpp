// The job queue end to end: test-registered job classes run through the
// queue on worker threads, the stage sees their progress on the main thread,
// and the report store holds what happened.
#include "QueueFixture.h"

#include "zk/app/ZKJobCoordinator.h"

#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace zk::app;
using namespace zktest;

namespace zktest {

// Reads the store file with the sqlite3 command, opened read-only, so no code from the app's store
// is involved. It returns nullopt only when the command is not on PATH, and callers skip in that
// case. After 10 s it kills the process and returns "<timeout>", so a hung command fails the
// comparison instead of blocking. stdout and stderr are joined, so an error message shows up in
// the mismatch. With the "|" separator, rows read like "Job|Plain Job|Passed|Test|1".
std::optional<std::string> sqlite3Query(const std::string& path, const std::string& sql) {
    const QString exe = QStandardPaths::findExecutable("sqlite3");
    if (exe.isEmpty()) return std::nullopt;
    QProcess p;
    p.start(exe, {"-readonly", "-separator", "|", QString::fromStdString(path), QString::fromStdString(sql)});
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return std::string("<timeout>");
    }
    return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
}

} // namespace zktest

namespace {

const char* kNoSqlite3 =
    "the sqlite3 command is not installed: package sqlite3 belongs in scripts/install-deps; check skipped";

} // namespace

TEST_F(QueueFixture, ThreeTicketsRunOneAtATimeOnWorkersAndAreRecorded) {
    const std::thread::id mainThread = std::this_thread::get_id();
    // Set to the object that posts kReportManagerRefreshNotification, then compared with the
    // manager.
    const void* refreshedBy = nullptr;
    int refreshToken = 0;
    ZKNotificationCenter::defaultCenter().addObserver(
        &refreshToken, kReportManagerRefreshNotification,
        [&](const std::string&, const void* object, const zk::Value&) { refreshedBy = object; });
    // Four steps give progress0 to progress3. Tickets without steps report three, progress0 to
    // progress2, as the expected list shows.
    manager->runWithData(makeTicket("Surface Scan", "SurfaceScan", "TestFamilyHandler", "TestCountingAgent",
                                    zk::Value::dictionary({{"steps", 4}})));
    manager->runWithData(makeTicket("Plain Job", ""));
    // endStatus makes this job end Completed rather than Passed.
    manager->runWithData(makeTicket("Memory Test", "MemoryTest", "TestFamilyHandler", "TestCountingAgent",
                                    zk::Value::dictionary({{"endStatus", "Completed"}})));
    // Just after queuing, the run already counts as running and all three tickets are active. The
    // end of the run empties the list.
    EXPECT_TRUE(manager->isJobRunning());
    EXPECT_EQ(manager->activeJobs().size(), 3u);
    ASSERT_TRUE(waitForRunEnd());
    EXPECT_FALSE(manager->isJobRunning());
    EXPECT_TRUE(manager->activeJobs().empty());

    // One at a time, each on a worker thread of its own.
    EXPECT_EQ(JobLog::shared().maxConcurrentBodies(), 1);
    EXPECT_EQ(JobLog::shared().bodies(), (std::vector<std::string>{"Surface Scan", "Plain Job", "Memory Test"}));
    for (auto id : JobLog::shared().bodyThreads()) EXPECT_NE(id, mainThread);
    EXPECT_EQ(JobLog::shared().completionsSeen(), 3);

    // Progress reached the stagehand on the main thread, in order.
    std::vector<std::string> seen;
    for (const auto& p : JobLog::shared().progress()) {
        EXPECT_EQ(p.thread, mainThread);
        // Builds a key from the text, a slash, the type and the step number. For example, text
        // "Surface Scan", type "progress" and step 0 give "Surface Scan/progress0".
        std::string item = p.progress["text"].toString() + "/" + p.progress["type"].toString();
        if (p.progress.contains("progressStep")) item += std::to_string(p.progress["progressStep"].toInt());
        seen.push_back(item);
    }
    const std::vector<std::string> expected = {
        "Surface Scan/startFunction", "Surface Scan/progress0", "Surface Scan/progress1", "Surface Scan/progress2",
        "Surface Scan/progress3",     "Surface Scan/endFunction", "Plain Job/startFunction", "Plain Job/progress0",
        "Plain Job/progress1",        "Plain Job/progress2",      "Plain Job/endFunction",   "Memory Test/startFunction",
        "Memory Test/progress0",      "Memory Test/progress1",    "Memory Test/progress2",   "Memory Test/endFunction"};
    EXPECT_EQ(seen, expected);

    // The window's parts: a finished notice per job, the reviewer stage over the run.
    EXPECT_EQ(ui.finished,
              (std::vector<std::string>{"Surface Scan:Passed", "Plain Job:Passed", "Memory Test:Completed"}));
    EXPECT_TRUE(ui.queueHidden);
    EXPECT_FALSE(ui.returnHidden);
    auto* reviewer = dynamic_cast<ZKReviewerStagehand*>(manager->reviewerStagehand().get());
    ASSERT_TRUE(reviewer);
    EXPECT_TRUE(reviewer->isOnStage());
    EXPECT_EQ(manager->currentStagehand(), manager->reviewerStagehand());
    ASSERT_EQ(reviewer->lastRunJobs().size(), 3u);
    // Sorted by status descending: Passed, Passed, Completed.
    EXPECT_EQ(reviewer->lastRunJobs()[2]->stringForKey("name"), "Memory Test");
    EXPECT_FALSE(store->hasChanges()) << "the store is saved when the run ends";
    EXPECT_EQ(refreshedBy, manager.get()) << "the report viewer is told to refresh";
    ZKNotificationCenter::defaultCenter().removeObserver(&refreshToken);

    // An independent reader sees one Run with the three jobs.
    auto out = sqlite3Query(storePath,
                            "SELECT count(*) FROM Run; SELECT count(*) FROM Run WHERE timeStarted <= timeStopped;"
                            "SELECT j.entity, j.name, j.status, j.category,"
                            " j.timeStarted <= j.timeStopped AND r.timeStarted <= j.timeStarted"
                            " AND j.timeStopped <= r.timeStopped"
                            " FROM Job j JOIN Run r ON j.run = r.id ORDER BY j.timeStarted;"
                            "SELECT count(*) FROM Job a JOIN Job b ON a.id < b.id WHERE b.timeStarted < a.timeStopped;");
    // The skip comes after all the in-process checks, so those still count when sqlite3 is
    // missing.
    if (!out) GTEST_SKIP() << kNoSqlite3;
    EXPECT_EQ(*out,
              "1\n1\n"
              "SurfaceScan|Surface Scan|Passed|Test|1\n"
              "Job|Plain Job|Passed|Test|1\n"
              "MemoryTest|Memory Test|Completed|Test|1\n"
              "0\n");
}

TEST_F(QueueFixture, CancelledJobEndsCanceledWithResultMinus1AndQueuedOnesLeaveNoRecord) {
    manager->runWithData(makeTicket("Long", "SurfaceScan", "TestFamilyHandler", "TestCountingAgent",
                                    zk::Value::dictionary({{"steps", 100000}, {"stepMillis", 1},
                                                           {"endStatus", "Failed"}})));
    manager->runWithData(makeTicket("Queued", ""));
    // Three progress reports mean "Long" is running its steps while "Queued" still waits.
    ASSERT_TRUE(ZKQtMainThread::runUntil([] { return JobLog::shared().progress().size() >= 3; }, 10s));
    ASSERT_EQ(manager->activeJobs().size(), 2u);
    // The waiting job is cancelled by its entry. The running one is then cancelled by index 0, the
    // only one left.
    manager->cancelJob(manager->activeJobs()[1]);  // waiting, never started
    EXPECT_EQ(manager->activeJobs().size(), 1u);
    manager->cancelJobAtIndex(0);                   // running
    ASSERT_TRUE(waitForRunEnd());

    // The running body's last report is its end, with result -1.
    auto last = JobLog::shared().progress().back().progress;
    EXPECT_EQ(last["type"].toString(), "endFunction");
    EXPECT_EQ(last["result"].toInt(), -1);
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 1u) << "the queued job that was cancelled left no record";
    EXPECT_EQ(jobs[0]->stringForKey("status"), "Canceled") << "cancel wins over the family's Failed";
    EXPECT_EQ(JobLog::shared().bodies().size(), 1u);
}

TEST_F(QueueFixture, JobsThatCannotStartFailWithTheirCauseAndTheQueueGoesOn) {
    // Without a factory, the device ticket fails at start with the server-unavailable cause.
    ZKDeviceAccessFactory::setFactoryProvider({});
    manager->runWithData(makeTicket("No Handler Class", "", "NoSuchHandlerClass"));
    manager->runWithData(makeTicket("No Device Server", "SMART", "ZKDeviceJobHandler", "TestDevAgent",
                                    zk::Value::dictionary({{"devicePath", "/dev/sdz"}})));
    manager->runWithData(makeTicket("No Worker Class", "", "ZKJobHandler", "NoSuchAgent"));
    // silent makes the worker end without reporting anything. The job then fails with the queue's
    // own cause, and completionsSeen counts this job and "Fine".
    manager->runWithData(makeTicket("Silent Worker", "", "TestFamilyHandler", "TestCountingAgent",
                                    zk::Value::dictionary({{"silent", true}})));
    auto noRequirements = makeTicket("No Requirements", "");
    // A ticket with no requirements at all, which fails before any worker runs.
    noRequirements->jobRequirements.reset();
    manager->runWithData(noRequirements);
    manager->runWithData(makeTicket("Fine", ""));
    ASSERT_TRUE(waitForRunEnd());

    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 6u);
    struct Expect {
        const char* name;
        const char* status;
        const char* cause;
    };
    // Records come back in queue order. Each failed start carries its cause, and the queue goes on
    // to pass "Fine".
    const Expect expected[] = {
        {"No Handler Class", "Failed", "Could not create object for class named \"NoSuchHandlerClass\""},
        {"No Device Server", "Failed", "The device server is not available."},
        {"No Worker Class", "Failed", "Could not create object for class named \"NoSuchAgent\""},
        {"Silent Worker", "Failed", "The job's worker ended without reporting a result."},
        {"No Requirements", "Failed", "The job has no requirements."},
        {"Fine", "Passed", ""},
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(jobs[i]->stringForKey("name"), expected[i].name);
        EXPECT_EQ(jobs[i]->stringForKey("status"), expected[i].status);
        EXPECT_EQ(jobs[i]->stringForKey("resultText"), expected[i].cause);
        // Every record, including the ones that failed to start, gets a stop time.
        EXPECT_FALSE(jobs[i]->valueForKey("timeStopped").isNull());
    }
    // All six jobs belong to a single Run.
    EXPECT_EQ(store->fetchAll("Run").size(), 1u);
    EXPECT_EQ(JobLog::shared().completionsSeen(), 2) << "the silent worker got exactly one completion";
}

namespace {
class TestCoordinator : public ZKJobCoordinator {
public:
    ZKJobTicketPtr prepareDataForExecution() override {
        // The name is empty and then removed entirely. The ticket requires auth, so it needs the
        // device server.
        auto t = makeTicket("", "SMART", "ZKDeviceJobHandler", "TestDevAgent");
        t->values.remove(kZKTicketName);
        t->values[kZKTicketAgentRequiresAuth] = true;
        return t;
    }
};
} // namespace

TEST_F(QueueFixture, ATicketNeedingTheDeviceServerIsRefusedWithoutOne) {
    ZKDeviceAccessFactory::setFactoryProvider({});
    auto coordinator = std::make_shared<TestCoordinator>();
    coordinator->initWithNibData(zk::Value::dictionary({{"name", "SMART Check"}}));
    manager->setCurrentJobCoordinator(coordinator);
    coordinator->run();
    // The run is refused before anything is queued. The manager beeps, the run button is enabled
    // again, no job is active, and no Run record is made.
    EXPECT_EQ(ui.beeps, 1);
    EXPECT_TRUE(coordinator->isRunButtonEnabled());
    EXPECT_TRUE(manager->activeJobs().empty());
    EXPECT_FALSE(manager->isJobRunning());
    EXPECT_TRUE(store->fetchAll("Run").empty());
}

TEST_F(QueueFixture, CancellingTheFirstJobDuringItsPauseEndsTheRunWithoutARecord) {
    // The 300 ms delay keeps the job in its pause, so the cancel lands before the job starts. The
    // run ends at once, and runsEnded becomes 1.
    manager->setStartDelay(300ms);
    manager->runWithData(makeTicket("Never Started", ""));
    EXPECT_TRUE(manager->isJobRunning()) << "a job about to start counts as running";
    manager->cancelJobAtIndex(0);
    EXPECT_FALSE(manager->isJobRunning());
    EXPECT_EQ(runsEnded, 1);
    // Waits past the 300 ms delay to show that the cancelled start never fires later.
    ZKQtMainThread::runUntil([] { return false; }, 400ms);
    EXPECT_TRUE(store->fetchAll("Job").empty());
    EXPECT_TRUE(JobLog::shared().bodies().empty());
    ASSERT_EQ(store->fetchAll("Run").size(), 1u);
    // A Run record exists and is closed with a stop time, even though no job ran in it.
    EXPECT_FALSE(store->fetchAll("Run")[0]->valueForKey("timeStopped").isNull());

    // The queue takes new work afterwards, and the Return button brings the background back.
    manager->setStartDelay(10ms);
    manager->runWithData(makeTicket("Next", ""));
    ASSERT_TRUE(waitForRunEnd(2));
    EXPECT_EQ(store->fetchAll("Job").size(), 1u);
    // Brings the background back and hides the Return button.
    manager->handleReturnButton();
    EXPECT_TRUE(ui.returnHidden);
}

TEST(JobQueueCrash, KillingTheProcessMidRunLeavesAStoreWithEveryCompletedJob) {
    TestFolder dir;
    const std::string path = dir.file("Corvane Pro 6.reports");
    QProcess helper;
    // The helper runs a queue on this store file and reports on stdout how far it has got.
    helper.start(ZK_QUEUE_CRASH_HELPER, {QString::fromStdString(path)});
    ASSERT_TRUE(helper.waitForStarted(5000));
    // The helper says when two jobs have completed and the third runs.
    std::string said;
    // Reads output for up to 200 waits of 100 ms, about 20 s, until the marker appears.
    for (int i = 0; i < 200 && said.find("third running") == std::string::npos; ++i) {
        helper.waitForReadyRead(100);
        said += helper.readAllStandardOutput().toStdString();
    }
    ASSERT_NE(said.find("third running"), std::string::npos) << said << helper.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
    helper.waitForFinished(5000);
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);

    auto store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0]->stringForKey("status"), "Passed");
    EXPECT_EQ(jobs[1]->stringForKey("status"), "Passed");
    EXPECT_FALSE(jobs[1]->valueForKey("timeStopped").isNull());
    EXPECT_EQ(jobs[2]->stringForKey("status"), "Pending") << "the job that was running when the process died";
    // Closes this process's handle before sqlite3 reads the file.
    store.reset();
    auto out = sqlite3Query(path, "PRAGMA integrity_check; SELECT count(*) FROM Job WHERE status = 'Passed';");
    if (!out) GTEST_SKIP() << kNoSqlite3;
    // integrity_check prints "ok" for an intact file, followed by the count of the 2 passed jobs.
    EXPECT_EQ(*out, "ok\n2\n");
}
