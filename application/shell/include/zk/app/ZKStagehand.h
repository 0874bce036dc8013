// Stagehands: the live stage of a job while it runs (ZKStagehand, the base of
// every family's stage), the reviewer stage over the last run
// (ZKReviewerStagehand) and the Tests category's background stage
// (ZKHardwareStagehand). Only their logic lives here; their scenes are drawn
// by the window.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKManagedObject.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace zk {
class ZKSystemProfiler;
}

namespace zk::app {

class ZKJobManager;
class ZKJobReviewer;

// The stage host of the main window: where scenes go and where the job
// manager writes its short messages.
class ZKStageManager {
public:
    virtual ~ZKStageManager() = default;
    virtual void clearMessages() {}
    virtual void sendMessage(const std::string&) {}
    // The reviewer stage's detail area: the panel shown there now is taken
    // out and `panel` (a reviewer's detail view) shown instead; nullptr
    // leaves the area empty.
    virtual void replaceDetailView(QObject* /*panel*/) {}
    virtual void beep() {}
};

class ZKStagehand : public std::enable_shared_from_this<ZKStagehand> {
public:
    ZKStagehand() = default;
    virtual ~ZKStagehand() = default;
    ZKStagehand(const ZKStagehand&) = delete;
    ZKStagehand& operator=(const ZKStagehand&) = delete;

    // Called once after creation with the name of the stage's scene.
    virtual void initWithNib(const std::string& nibName) { mNibName = nibName; }
    const std::string& nibName() const { return mNibName; }

    void setStageManagerDelegate(ZKStageManager* stageManager) { mStageManager = stageManager; }
    ZKStageManager* stageManagerDelegate() const { return mStageManager; }
    virtual void setJobManagerDelegate(ZKJobManager* jobManager) { mJobManager = jobManager; }
    ZKJobManager* jobManagerDelegate() const { return mJobManager; }
    void setManagedDataConnection(const ZKManagedObjectPtr& record) { mManagedData = record; }
    const ZKManagedObjectPtr& managedData() const { return mManagedData; }

    // On and off the stage; a stagehand already on stage accepts goOnStage again.
    virtual void goOnStage() { mIsOnStage = true; }
    virtual void goOffStage() { mIsOnStage = false; }
    bool isOnStage() const { return mIsOnStage; }

    // Each progress dictionary of the running job, on the main thread.
    virtual void processProgressData(const zk::Value&) {}
    // Once when the job has completed, before the next job starts.
    virtual void processCompletion() {}

protected:
    std::string mNibName;
    ZKStageManager* mStageManager = nullptr;
    ZKJobManager* mJobManager = nullptr;
    ZKManagedObjectPtr mManagedData;
    bool mIsOnStage = false;
};

// Lists the job records of the last run, sorted by status (descending), then
// start time, and shows the detail panel of the selected job's reviewer (the
// first job's when the stage comes up).
class ZKReviewerStagehand : public ZKStagehand {
public:
    ZKReviewerStagehand();
    ~ZKReviewerStagehand() override;
    void setLastRunTime(const zk::Date& when) { mLastRunTime = when; }
    const zk::Date& lastRunTime() const { return mLastRunTime; }
    void goOnStage() override;
    const std::vector<ZKManagedObjectPtr>& lastRunJobs() const { return mLastRunJobs; }
    const ZKManagedObjectPtr& currentRunResults() const { return mCurrentRunResults; }
    // The completion button: brings the background stage back.
    void handleCompletionButton();
    // The job list's selected row changed to `row` (negative: none, which
    // keeps the current panel): that job's reviewer takes over.
    void handleJobSelection(int row);
    ZKJobReviewer* jobReviewer() const { return mJobReviewer.get(); }

private:
    void reviewJob(const ZKManagedObjectPtr& job);

    zk::Date mLastRunTime;
    std::vector<ZKManagedObjectPtr> mLastRunJobs;
    ZKManagedObjectPtr mCurrentRunResults;
    std::unique_ptr<ZKJobReviewer> mJobReviewer;
};

// The posted name when the machine's hardware data is ready (device lists unlock on it).
inline constexpr const char* kStartupCompleted = "com_orvantis_common_IOKit_SharedDevNodeTracker_StartupCompleted_Notification";

// Background stage of the Tests category. It shows the hardware gauges once
// the system profiler's data is ready, and then posts kStartupCompleted.
class ZKHardwareStagehand : public ZKStagehand {
public:
    // Answers whether the profiler's data is ready (without one nothing is ready).
    static void setProfilerReadyProbe(std::function<bool()> probe);
    // Takes readiness from `profiler` and, when it announces its data (on its
    // gathering thread), calls systemProfilerReady on the main thread for
    // every hardware stage that exists. The application attaches the shared
    // profiler (zk::ZKSystemProfiler::sharedInstance()) at start-up.
    static void attachToProfiler(zk::ZKSystemProfiler& profiler);

    void initWithNib(const std::string& nibName) override;
    // Sets the gauges and posts kStartupCompleted when the data is ready;
    // posts nothing otherwise. May post more than once.
    void updateGauges();
    // The profiler's data-ready notice.
    void systemProfilerReady() { updateGauges(); }
};

} // namespace zk::app
