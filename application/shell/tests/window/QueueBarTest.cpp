/*
 * Drives the queue strip through a fully launched ZKApplicationDelegate: the fixture installs a
 * fake info dictionary, silences both launch warnings and takes the first category page, and tests
 * queue jobs by clicking a placard and calling run. The tests cover cancelling a waiting and a
 * running job, refusal of quit and category changes while a job runs, the overflow indicator, and
 * the tools page hiding its task list during a job. TearDown cancels everything and waits for the
 * job manager and all worker threads before the delegate is destroyed, so no job is still running
 * when it goes.
 */
#include "WindowJobClasses.h"

#include "zk/app/ZKApplicationDelegate.h"
#include "zk/app/ZKCategoryPage.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKJobPosting.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKQueueController.h"
#include "zk/app/ZKReportStore.h"
#include "zk/app/ZKThreadAgent.h"
#include "zk/app/ZKToolbarController.h"
#include "zk/app/ZKUserDefaults.h"

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace zk::app;
using namespace std::chrono_literals;

namespace {

class QueueBarTest : public testing::Test {
protected:
    void SetUp() override {
        zkwindowtest::registerWindowTestClasses();
        // ZKTools names "Volume Rebuild", the placard the tools test later looks up on category
        // page 1.
        zk::Value info = zk::Value::dictionary({{"CFBundleName", "Corvane Pro 6"}, {"CFBundleShortVersionString", "6.0.6"},
                                                {"ZKMinimumSystemRequirement", "10.5"},
                                                {"ZKHighestSystemVersionTested", "10.8.5"},
                                                {"ZKTools", zk::Value::array({"Volume Rebuild"})}});
        ZKInfoDictionary::setForTesting(info);
        defaults = std::make_unique<ZKUserDefaults>("");
        defaults->setBool(kZKSuppressBackupWarning, true);
        defaults->setBool(kZKSuppressProtectionWarning, true);
        delegate = std::make_unique<ZKApplicationDelegate>(*defaults);
        // Records the exit status instead of ending the process; -99 stays in exitCode as long as
        // no terminate went through.
        delegate->setExitHandler([this](int code) { exitCode = code; });
        delegate->applicationDidFinishLaunching();
        page = delegate->categoryPage(0);
        ASSERT_NE(page, nullptr);
        // A short start delay lets queued jobs begin well inside the waits below.
        page->jobManager().setStartDelay(10ms);
    }
    void TearDown() override {
        if (page) page->jobManager().cancelAllJobs();
        // Waits at most 5 s; a null page counts as nothing running.
        ZKQtMainThread::runUntil([this] { return !page || !page->jobManager().isJobRunning(); }, 5s);
        ZKThreadAgent::waitForAllWorkers(5s);
        delegate.reset();
        ZKInfoDictionary::resetForTesting();
    }
    // The click at (100, 20) lands inside the placard view and selects it, and run then queues the
    // selected job; the ASSERT returns from this helper only, not from the test.
    void runPlacard(const std::string& name) {
        ZKJobPosting* posting = page->postingNamed(name);
        ASSERT_NE(posting, nullptr);
        QTest::mouseClick(posting->getView(), Qt::LeftButton, {}, QPoint(100, 20));
        page->run();
    }
    // Reached through the toolbar controller each time rather than stored.
    ZKQueueController* queue() { return delegate->toolbarController()->queueController(); }

    std::unique_ptr<ZKUserDefaults> defaults;
    std::unique_ptr<ZKApplicationDelegate> delegate;
    ZKCategoryPage* page = nullptr;
    int exitCode = -99;
};

} // namespace

TEST_F(QueueBarTest, CancelOfQueuedRemovesItOfRunningCancelsItAndQuitIsRefusedMeanwhile) {
    runPlacard("Surface Scan");
    runPlacard("SMART Check");
    // The first job must have started, otherwise both entries would be waiting and the cancel
    // checks below would not tell them apart.
    ASSERT_TRUE(ZKQtMainThread::runUntil([this] { return page->jobManager().isJobRunning(); }, 5s));
    ASSERT_EQ(queue()->queueCount(), 2u);
    ASSERT_EQ(queue()->queueManager()->getObjectList().size(), 2u);
    EXPECT_FALSE(queue()->hidden());

    // Quit is refused while a job runs, and switching categories too.
    EXPECT_FALSE(delegate->applicationShouldTerminate());
    delegate->terminate();
    // exitCode still holds the -99 sentinel, so the refused quit never reached the exit handler.
    EXPECT_EQ(exitCode, -99);
    delegate->toolbarController()->handleToolbarSelection(1);
    // Selecting category 1 is refused while the job runs; the toolbar stays on 0.
    EXPECT_EQ(delegate->toolbarController()->currentCategory(), 0);

    // The waiting job's cancel button removes only that job.
    auto* waiting = static_cast<ZKQueueViewItem*>(queue()->queueManager()->getObjectList()[1].get());
    EXPECT_EQ(waiting->titleLabel()->text().toStdString(), "SMART Check");
    waiting->cancelButton()->click();
    ASSERT_EQ(page->jobManager().activeJobs().size(), 1u);
    EXPECT_EQ(page->jobManager().activeJobs()[0]->name(), "Surface Scan");
    EXPECT_TRUE(page->jobManager().isJobRunning());
    EXPECT_EQ(queue()->queueManager()->getObjectList().size(), 1u);

    // The running job's cancel button cancels it (once it has its record).
    ASSERT_TRUE(ZKQtMainThread::runUntil(
        [this] { return !page->jobManager().activeJobs().empty() && page->jobManager().activeJobs()[0]->managedObject; },
        5s));
    auto* running = static_cast<ZKQueueViewItem*>(queue()->queueManager()->getObjectList()[0].get());
    running->cancelButton()->click();
    ASSERT_TRUE(ZKQtMainThread::runUntil([this] { return !page->jobManager().isJobRunning(); }, 5s));
    EXPECT_TRUE(page->jobManager().activeJobs().empty());
    // The run data stays available after the job has ended and the active list is empty.
    ASSERT_TRUE(page->jobManager().currentRunData());

    // The cancelled job's record was saved when it ended; quitting (status 0
    // with no job running) deletes it although nothing else changed.
    ZKReportStore* store = page->jobManager().reportStore();
    ASSERT_NE(store, nullptr);
    // A non-empty "canceledJobs" fetch shows the record exists, and no pending changes shows it
    // was already saved.
    EXPECT_FALSE(store->fetchTemplate("canceledJobs").empty());
    EXPECT_FALSE(store->hasChanges());
    delegate->terminate();
    // With nothing running, terminate now reaches the exit handler with status 0.
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(store->fetchTemplate("canceledJobs").empty());
    EXPECT_FALSE(store->hasChanges()) << "the deletion is saved";
}

TEST_F(QueueBarTest, OverflowIndicatorShowsAboveNineTickets) {
    std::vector<ZKJobTicketPtr> tickets;
    // Nine tickets is the most the strip shows without the indicator.
    for (int i = 0; i < 9; ++i) {
        auto t = std::make_shared<ZKJobTicket>();
        t->values["name"] = "Memory Test";
        tickets.push_back(t);
    }
    queue()->updateQueueWithJobList(tickets);
    EXPECT_FALSE(queue()->isOverflowIndicatorShown());
    // The tenth entry is the same ticket again; it still counts, and ten tickets turn the
    // indicator on.
    tickets.push_back(tickets.front());
    queue()->updateQueueWithJobList(tickets);
    EXPECT_TRUE(queue()->isOverflowIndicatorShown());
    tickets.pop_back();
    queue()->updateQueueWithJobList(tickets);
    EXPECT_FALSE(queue()->isOverflowIndicatorShown());
    // Items without image or tool tip carry none.
    auto* item = static_cast<ZKQueueViewItem*>(queue()->queueManager()->getObjectList()[0].get());
    EXPECT_TRUE(item->imageLabel()->toolTip().isEmpty());
    EXPECT_TRUE(item->imageLabel()->pixmap().isNull());
    std::vector<std::string> sounds;
    // The hook collects sound names instead of playing them, so the test can see which sound a
    // handler asks for.
    queue()->setSoundPlayer([&](const char* name) { sounds.emplace_back(name); });
    queue()->handleOverflowIndicator();
    EXPECT_EQ(sounds, std::vector<std::string>{"Tink"});
    EXPECT_EQ(queue()->queueCount(), 9u);  // only the sound
    // An empty list followed by a cancel request must go through with nothing queued.
    queue()->updateQueueWithJobList({});
    queue()->handleCancelJobs();  // nothing to cancel
}

TEST_F(QueueBarTest, ToolsTaskListSlidesOutWhileAJobRunsAndBackAtItsEnd) {
    delegate->toolbarController()->handleToolbarSelection(1);
    ZKCategoryPage* tools = delegate->categoryPage(1);
    ASSERT_NE(tools, nullptr);
    tools->jobManager().setStartDelay(10ms);
    EXPECT_FALSE(tools->isTaskSelectionHidden());
    // sSteps is static and shared with later tests, so it is put back to 100000 at the end; the
    // small value here lets the rebuild end inside the 10 s wait.
    zkwindowtest::WindowTestCoordinator::sSteps = 5;
    ZKJobPosting* rebuild = tools->postingNamed("Volume Rebuild");
    ASSERT_NE(rebuild, nullptr);
    QTest::mouseClick(rebuild->getView(), Qt::LeftButton, {}, QPoint(100, 20));
    tools->run();
    ASSERT_TRUE(ZKQtMainThread::runUntil([&] { return tools->isTaskSelectionHidden(); }, 5s));
    // The task list is already hidden, so this second call must leave it hidden.
    tools->slideTaskSelectionsOffstage();  // a second request changes nothing
    EXPECT_TRUE(tools->isTaskSelectionHidden());
    ASSERT_TRUE(ZKQtMainThread::runUntil([&] { return !tools->jobManager().isJobRunning() && !tools->isTaskSelectionHidden(); }, 10s));
    zkwindowtest::WindowTestCoordinator::sSteps = 100000;
    // Hands the tools page to TearDown so that it cancels and waits on this page's job manager.
    page = tools;
}
