// The job queue of one category (Tests or Tools): queues job tickets, runs
// them strictly one at a time (a job starts only from the completion of the
// one before it, after a short pause on a single-shot timer), shows each
// job's stagehand while it runs and the reviewer stage when the queue drains,
// and writes the run and job records of the report store, saving the store
// at every job's start and completion. Main thread only.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKJobTicket.h"
#include "zk/app/ZKReportStore.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace zk::app {

class ZKJobCoordinator;
class ZKStageManager;
class ZKStagehand;

// The window's parts that the queue drives; every call has an empty default
// so that tests and a headless run need none.
class ZKJobManagerUI {
public:
    virtual ~ZKJobManagerUI() = default;
    virtual void beep() {}
    virtual void setReturnButtonHidden(bool) {}
    virtual void setQueueHidden(bool) {}
    virtual void updateQueueWithJobList(const std::vector<ZKJobTicketPtr>&) {}
    virtual void showToolbar(bool) {}
    // The desktop notice "Task Finished" for a completed job.
    virtual void postTaskFinished(const std::string& /*jobName*/, const std::string& /*status*/) {}
};

inline constexpr const char* kZKJobsTerminatedNotification = "kZKJobsTerminatedNotification";
inline constexpr const char* kReportManagerRefreshNotification = "com.orvantis.Pro5.ReportManagerRefreshNotification";

class ZKJobManager {
public:
    // `category` is the word written into every job record ("Test", "Tool").
    explicit ZKJobManager(std::string category);
    virtual ~ZKJobManager();
    ZKJobManager(const ZKJobManager&) = delete;
    ZKJobManager& operator=(const ZKJobManager&) = delete;

    // The report store; the Machine record is fetched (the last one) or inserted.
    void setReportStore(ZKReportStore* store);
    ZKReportStore* reportStore() const { return mStore; }
    void setUI(ZKJobManagerUI* ui) { mUI = ui; }
    void setStageManager(ZKStageManager* stageManager) { mStageManager = stageManager; }

    // The catalogue entries of the category: each entry's "stagehandClassName"
    // (with its "stagePropsNibName") becomes the stagehand of jobs naming it,
    // created on first use.
    void configureWithData(const zk::Value& entries);
    // The category's background stage ("stagehandClassName", "stagePropsNibName").
    void setBackgroundJobConfiguration(const zk::Value& entry);
    // Puts a stagehand under a name (the placard of that entry does this).
    void setStagehandForName(const std::string& name, std::shared_ptr<ZKStagehand> stagehand);
    // The coordinator of the selected placard.
    void setCurrentJobCoordinator(const std::shared_ptr<ZKJobCoordinator>& coordinator);

    // From the running job's handler.
    void progressHandler(const ZKProgressWrapper* wrapper);
    // The job of `ticket` has ended; nullptr is the Return button.
    virtual void completionHandler(const ZKJobTicketPtr& ticket);

    void runWithData(const ZKJobTicketPtr& ticket);
    void cancelJobAtIndex(std::size_t index);
    void cancelJob(const ZKJobTicketPtr& ticket);
    void cancelAllJobs();
    // A job is running or about to start.
    bool isJobRunning() const { return mIsJobRunning || mIsStartPending; }
    ZKManagedObjectPtr currentRunData() const { return mCurrentlyManagedRun; }
    void handleReturnButton() { completionHandler(nullptr); }
    virtual void slideTaskSelectionsOffstage() {}
    virtual void slideTaskSelectionsOnstage() {}

    const std::vector<ZKJobTicketPtr>& activeJobs() const { return mActiveJobs; }
    const std::string& category() const { return mCategory; }
    ZKManagedObjectPtr currentMachine() const { return mCurrentlyManagedMachine; }
    std::shared_ptr<ZKStagehand> currentStagehand() const { return mCurrentStagehand; }
    std::shared_ptr<ZKStagehand> backgroundStagehand() const { return mBackgroundStagehand; }
    std::shared_ptr<ZKStagehand> reviewerStagehand() const { return mReviewerStagehand; }

    // The pause before each job starts.
    static constexpr std::chrono::milliseconds kStartDelay{840};
    void setStartDelay(std::chrono::milliseconds delay) { mStartDelay = delay; }

private:
    bool runNextJob();
    void startPendingJob();
    void startWithData(const ZKJobTicketPtr& ticket);
    void failStart(const ZKJobTicketPtr& ticket, const std::string& cause);
    void addJobToQueue(const ZKJobTicketPtr& ticket);
    void removeJobAtIndex(std::size_t index, bool refresh = true);
    void refreshQueue();
    void finishRun();
    void saveStore(const char* when);
    std::shared_ptr<ZKStagehand> stagehandForName(const std::string& name);
    void putOnStage(const std::shared_ptr<ZKStagehand>& stagehand);

    std::string mCategory;
    ZKReportStore* mStore = nullptr;
    ZKJobManagerUI* mUI;
    ZKStageManager* mStageManager = nullptr;
    std::unique_ptr<ZKJobManagerUI> mNullUI;

    struct StageEntry {
        zk::Value entry;
        std::shared_ptr<ZKStagehand> stagehand;
    };
    std::map<std::string, StageEntry, std::less<>> mJobToStageMapper;

    bool mIsJobRunning = false;
    bool mIsStartPending = false;
    bool mIsCanceled = false;
    std::vector<ZKJobTicketPtr> mActiveJobs;
    std::weak_ptr<ZKJobCoordinator> mCurrentJobCoordinator;
    std::shared_ptr<ZKStagehand> mCurrentStagehand;
    std::shared_ptr<ZKStagehand> mBackgroundStagehand;
    std::shared_ptr<ZKStagehand> mReviewerStagehand;
    ZKManagedObjectPtr mCurrentlyManagedMachine, mCurrentlyManagedRun, mCurrentlyManagedJob;
    zk::Date mLastDescriptor;

    std::chrono::milliseconds mStartDelay = kStartDelay;
    std::unique_ptr<QTimer> mStartTimer;
};

class ZKTestManager : public ZKJobManager {
public:
    ZKTestManager() : ZKJobManager("Test") {}
};

class ZKToolManager : public ZKJobManager {
public:
    ZKToolManager() : ZKJobManager("Tool") {}
};

} // namespace zk::app
