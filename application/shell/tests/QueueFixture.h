// A Tests queue over a report store in a temporary folder, with recording
// stand-ins for the window's parts.
#pragma once

#include "TestJobClasses.h"
#include "../../reporting/tests/TestFolder.h"

#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKReportStore.h"
#include "zk/app/ZKStagehand.h"

#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zktest {

using namespace std::chrono_literals;

// Every call the job manager makes on its UI is turned into a counter or list entry here, so a
// test can assert what the manager did and in which order; a queue update keeps only the number of
// tickets, not the tickets.
struct RecordingUI : zk::app::ZKJobManagerUI {
    void beep() override { ++beeps; }
    void setReturnButtonHidden(bool hidden) override { returnHidden = hidden; }
    void setQueueHidden(bool hidden) override { queueHidden = hidden; }
    void updateQueueWithJobList(const std::vector<zk::app::ZKJobTicketPtr>& jobs) override {
        queueSizes.push_back(jobs.size());
    }
    void showToolbar(bool shown) override { toolbarShown = shown; }
    void postTaskFinished(const std::string& name, const std::string& status) override {
        finished.push_back(name + ":" + status);
    }
    int beeps = 0;
    // These start values are what a test sees when the manager never calls the matching setter.
    bool returnHidden = true, queueHidden = true, toolbarShown = true;
    std::vector<std::size_t> queueSizes;
    std::vector<std::string> finished;
};

// Stage counterpart of RecordingUI: clears and beeps are counted, and messages and panel names are
// kept in arrival order.
struct RecordingStage : zk::app::ZKStageManager {
    void clearMessages() override { ++clears; }
    void sendMessage(const std::string& m) override { messages.push_back(m); }
    // The detail area: the object name of each panel put in ("" for none).
    void replaceDetailView(QObject* panel) override {
        details.push_back(panel ? panel->objectName().toStdString() : "");
    }
    void beep() override { ++beeps; }
    int clears = 0;
    std::vector<std::string> messages;
    std::vector<std::string> details;
    int beeps = 0;
};

class QueueFixture : public testing::Test {
protected:
    // JobLog is one object for the whole process, so it is emptied before each test; the store
    // lives in the per-test folder, and a fatal ASSERT here keeps the test body from running.
    void SetUp() override {
        JobLog::shared().reset();
        storePath = dir.file("Corvane Pro 6.reports");
        store = zk::app::ZKReportStore::open(storePath);
        ASSERT_TRUE(store);
        manager = std::make_unique<zk::app::ZKTestManager>();
        manager->setReportStore(store.get());
        manager->setUI(&ui);
        manager->setStageManager(&stage);
        manager->setStartDelay(10ms);
        // One "Test" stage whose stagehand is made from the class name TestRecordingStagehand.
        manager->configureWithData(zk::Value::array(
            {zk::Value::dictionary({{"name", "Test"}, {"stagehandClassName", "TestRecordingStagehand"}})}));
        // Keyed by this, so TearDown can remove exactly this observer; the lambda writes
        // runsEnded, so it must be gone before the fixture is destroyed.
        zk::app::ZKNotificationCenter::defaultCenter().addObserver(
            this, zk::app::kZKJobsTerminatedNotification, [this](const std::string&, const void*, const zk::Value&) {
                ++runsEnded;
            });
    }
    // Observer first, so no later notification reaches a dying fixture; then cancel and wait up to
    // 10s for worker threads before the manager is destroyed.
    void TearDown() override {
        zk::app::ZKNotificationCenter::defaultCenter().removeObserver(this);
        if (manager) manager->cancelAllJobs();
        EXPECT_TRUE(zk::app::ZKThreadAgent::waitForAllWorkers(10s));
        manager.reset();
    }
    // Runs main-thread events until the count reaches count, or for at most 20s, returning false
    // on timeout; the count never resets in a test, so a second run waits with count 2.
    bool waitForRunEnd(int count = 1) {
        return zk::app::ZKQtMainThread::runUntil([&] { return runsEnded >= count; }, 20s);
    }

    TestFolder dir;
    std::string storePath;
    std::unique_ptr<zk::app::ZKReportStore> store;
    RecordingUI ui;
    RecordingStage stage;
    std::unique_ptr<zk::app::ZKTestManager> manager;
    int runsEnded = 0;
};

// Output of the sqlite3 command-line tool on the store (read-only), or
// nothing when the tool is not installed.
std::optional<std::string> sqlite3Query(const std::string& path, const std::string& sql);

} // namespace zktest
