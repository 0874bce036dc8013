/*
 * Brings job-review, hardware and plain stages up for a run: the reviewer stage fetches the last
 * run's jobs, orders them and shows a detail panel from a reviewer chosen by name, and the
 * hardware stage waits for the system profiler. Hardware stages are kept in a main-thread list of
 * weak pointers. The profiler's data-ready callback posts to the main thread and calls
 * systemProfilerReady on each live stage. A probe function, guarded by a mutex, tells updateGauges
 * whether profiler data is ready so it can post kStartupCompleted.
 */
#include "zk/app/ZKStagehand.h"

#include "ZKSystemProfiler.h"
#include "zk/ZKMainThread.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKJobReviewer.h"
#include "zk/app/ZKNotificationCenter.h"

#include <algorithm>
#include <iostream>
#include <mutex>

namespace zk::app {

ZK_REGISTER_CLASS(ZKStagehand, ZKStagehand)
ZK_REGISTER_CLASS(ZKReviewerStagehand, ZKStagehand)
ZK_REGISTER_CLASS(ZKHardwareStagehand, ZKStagehand)

void ZKReviewerStagehand::goOnStage() {
    // Cleared first so that, with no job manager or report store, the list stays empty and
    // reviewJob below is given nullptr.
    mLastRunJobs.clear();
    mCurrentRunResults = mJobManager ? mJobManager->currentRunData() : nullptr;
    ZKReportStore* store = mJobManager ? mJobManager->reportStore() : nullptr;
    if (store) {
        mLastRunJobs = store->fetchTemplate("fetchLastRun", zk::Value::dictionary({{"lastRunTime", mLastRunTime}}));
        // Orders by status string descending, so "Passed" comes before "Failed". Within one
        // status, earlier timeStarted seconds come first, and stable_sort keeps the fetch order
        // for equal times.
        std::stable_sort(mLastRunJobs.begin(), mLastRunJobs.end(), [](const auto& a, const auto& b) {
            const std::string sa = a->stringForKey("status"), sb = b->stringForKey("status");
            if (sa != sb) return sa > sb;
            return a->valueForKey("timeStarted").date().seconds < b->valueForKey("timeStarted").date().seconds;
        });
    }
    // After sorting, the front job is the one shown first; an empty list clears the reviewer
    // instead.
    reviewJob(mLastRunJobs.empty() ? nullptr : mLastRunJobs.front());
    ZKStagehand::goOnStage();
}

ZKReviewerStagehand::ZKReviewerStagehand() = default;
ZKReviewerStagehand::~ZKReviewerStagehand() = default;

void ZKReviewerStagehand::handleCompletionButton() {
    if (mJobManager) mJobManager->completionHandler(nullptr);
}

void ZKReviewerStagehand::handleJobSelection(int row) {
    // Negative rows and rows past the end are ignored, e.g. row 3 when three jobs were fetched.
    if (row < 0 || static_cast<std::size_t>(row) >= mLastRunJobs.size()) return;
    reviewJob(mLastRunJobs[static_cast<std::size_t>(row)]);
}

void ZKReviewerStagehand::reviewJob(const ZKManagedObjectPtr& job) {
    // Reset before any early return, so a job that cannot be reviewed never leaves the previous
    // job's reviewer in place.
    mJobReviewer.reset();
    if (!job || job->entityName().empty() || !job->entity().userInfo.isDictionary()) return;
    // The reviewer class is picked by the name in the entity's userInfo "reviewer" entry; an
    // unknown name yields null and nothing is shown.
    mJobReviewer = ZKClassRegistry::shared().create<ZKJobReviewer>(job->entity().userInfo["reviewer"].toString());
    if (!mJobReviewer) return;
    mJobReviewer->initWithData(job);
    QObject* panel = mJobReviewer->detailView();
    // Called even with a null panel, so the old detail view is replaced before the missing panel
    // is reported.
    if (mStageManager) mStageManager->replaceDetailView(panel);
    if (!panel) {
        std::cerr << "MISSING VIEW RESOURCE\n";
        if (mStageManager) mStageManager->beep();
    }
}

namespace {
// Guards gProfilerReady, which attachToProfiler writes and updateGauges reads.
std::mutex gProbeMutex;
std::function<bool()> gProfilerReady;
} // namespace

void ZKHardwareStagehand::setProfilerReadyProbe(std::function<bool()> probe) {
    std::lock_guard lock(gProbeMutex);
    gProfilerReady = std::move(probe);
}

namespace {
// The hardware stages that exist (main thread only).
std::vector<std::weak_ptr<ZKStagehand>>& hardwareStages() {
    // Holds weak pointers, so listing a stage here never keeps it alive.
    static std::vector<std::weak_ptr<ZKStagehand>> stages;
    return stages;
}
} // namespace

void ZKHardwareStagehand::attachToProfiler(zk::ZKSystemProfiler& profiler) {
    // The probe captures the profiler by reference, so the profiler must outlive every later
    // updateGauges call.
    setProfilerReadyProbe([&profiler] { return profiler.isDataReady(); });
    // Attaching again replaces the earlier registration rather than adding one.
    profiler.removeObserver(&hardwareStages());
    // The address of the static list serves as the observer key, which is what removeObserver
    // above matches.
    profiler.registerObjectForDataReadyNotification(&hardwareStages(), [](zk::ZKSystemProfiler&) {
        zk::ZKMainThread::post([] {
            // Copied so that a stage reacting in systemProfilerReady can change the list without
            // invalidating this loop.
            auto stages = hardwareStages();
            for (auto& weak : stages)
                if (auto stage = std::dynamic_pointer_cast<ZKHardwareStagehand>(weak.lock())) stage->systemProfilerReady();
        });
    });
}

void ZKHardwareStagehand::initWithNib(const std::string& nibName) {
    ZKStagehand::initWithNib(nibName);
    auto& stages = hardwareStages();
    // Expired entries are pruned on each registration so the list does not grow with dead stages.
    std::erase_if(stages, [](const std::weak_ptr<ZKStagehand>& w) { return w.expired(); });
    // weak_from_this is empty when the stage is not owned by a shared_ptr; such a stage is never
    // registered.
    if (auto self = weak_from_this(); !self.expired()) stages.push_back(self);
    updateGauges();
}

void ZKHardwareStagehand::updateGauges() {
    std::function<bool()> probe;
    {
        std::lock_guard lock(gProbeMutex);
        // Copied under the lock and called outside it, so a slow probe does not block
        // setProfilerReadyProbe.
        probe = gProfilerReady;
    }
    if (!probe || !probe()) return;
    // Posted only when a probe is set and it returns true.
    ZKNotificationCenter::defaultCenter().postNotification(kStartupCompleted);
}

} // namespace zk::app
