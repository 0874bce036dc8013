#include "zk/app/ZKStagehand.h"

#include "ZKSystemProfiler.h"
#include "zk/ZKMainThread.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKNotificationCenter.h"

#include <algorithm>
#include <mutex>

namespace zk::app {

ZK_REGISTER_CLASS(ZKStagehand, ZKStagehand)
ZK_REGISTER_CLASS(ZKReviewerStagehand, ZKStagehand)
ZK_REGISTER_CLASS(ZKHardwareStagehand, ZKStagehand)

void ZKReviewerStagehand::goOnStage() {
    mLastRunJobs.clear();
    mCurrentRunResults = mJobManager ? mJobManager->currentRunData() : nullptr;
    ZKReportStore* store = mJobManager ? mJobManager->reportStore() : nullptr;
    if (store) {
        mLastRunJobs = store->fetchTemplate("fetchLastRun", zk::Value::dictionary({{"lastRunTime", mLastRunTime}}));
        std::stable_sort(mLastRunJobs.begin(), mLastRunJobs.end(), [](const auto& a, const auto& b) {
            const std::string sa = a->stringForKey("status"), sb = b->stringForKey("status");
            if (sa != sb) return sa > sb;
            return a->valueForKey("timeStarted").date().seconds < b->valueForKey("timeStarted").date().seconds;
        });
    }
    ZKStagehand::goOnStage();
}

void ZKReviewerStagehand::handleCompletionButton() {
    if (mJobManager) mJobManager->completionHandler(nullptr);
}

namespace {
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
    static std::vector<std::weak_ptr<ZKStagehand>> stages;
    return stages;
}
} // namespace

void ZKHardwareStagehand::attachToProfiler(zk::ZKSystemProfiler& profiler) {
    setProfilerReadyProbe([&profiler] { return profiler.isDataReady(); });
    // Attaching again replaces the earlier registration rather than adding one.
    profiler.removeObserver(&hardwareStages());
    profiler.registerObjectForDataReadyNotification(&hardwareStages(), [](zk::ZKSystemProfiler&) {
        zk::ZKMainThread::post([] {
            auto stages = hardwareStages();
            for (auto& weak : stages)
                if (auto stage = std::dynamic_pointer_cast<ZKHardwareStagehand>(weak.lock())) stage->systemProfilerReady();
        });
    });
}

void ZKHardwareStagehand::initWithNib(const std::string& nibName) {
    ZKStagehand::initWithNib(nibName);
    auto& stages = hardwareStages();
    std::erase_if(stages, [](const std::weak_ptr<ZKStagehand>& w) { return w.expired(); });
    if (auto self = weak_from_this(); !self.expired()) stages.push_back(self);
    updateGauges();
}

void ZKHardwareStagehand::updateGauges() {
    std::function<bool()> probe;
    {
        std::lock_guard lock(gProbeMutex);
        probe = gProfilerReady;
    }
    if (!probe || !probe()) return;
    ZKNotificationCenter::defaultCenter().postNotification(kStartupCompleted);
}

} // namespace zk::app
