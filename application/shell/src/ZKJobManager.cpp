/*
 * Runs queued jobs one at a time and records runs, jobs and the machine in an optional report
 * store. runWithData queues a ticket and opens a Run record when the queue was empty; runNextJob
 * arms a single-shot timer, and when it fires, startPendingJob calls startWithData to create the
 * Job record, the handler and the stagehand and to start the handler. The front of mActiveJobs is
 * always the job that is running or waiting to start, and mIsJobRunning and mIsStartPending tell
 * those two states apart. The handler's completion, or failStart, leads to completionHandler,
 * which closes the record, removes the front and starts the next job or ends the run with the
 * reviewer stage.
 */
#include "zk/app/ZKJobManager.h"

#include "zk/app/ZKCreateByName.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKDeviceAccess.h"
#include "zk/app/ZKJobCoordinator.h"
#include "zk/app/ZKJobHandler.h"
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKStagehand.h"

#include <QTimer>

#include <chrono>
#include <iostream>
#include <unistd.h>

namespace zk::app {

namespace {

zk::Date now() {
    using namespace std::chrono;
    // Microseconds are divided by 1e6 to get fractional seconds; for example, 1500000 µs becomes
    // 1.5.
    const double unix = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
    return zk::Date::fromUnix(unix);
}

std::string machineName() {
    char buf[256] = {};
    // The zeroed buffer and the size minus one keep a terminating null even when the name is
    // truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

} // namespace

ZKJobManager::ZKJobManager(std::string category)
    : mCategory(std::move(category)), mNullUI(std::make_unique<ZKJobManagerUI>()), mStartTimer(std::make_unique<QTimer>()) {
    mUI = mNullUI.get();
    mStartTimer->setSingleShot(true);
    // The timeout runs on the event loop, so a start never happens inside the call that queued it.
    mStartTimer->callOnTimeout([this] { startPendingJob(); });
}

ZKJobManager::~ZKJobManager() {
    mStartTimer->stop();
    // A worker that still runs is asked to end; its completion finds no handler.
    if (!mActiveJobs.empty() && mActiveJobs.front()->jobHandlerObject) mActiveJobs.front()->jobHandlerObject->stop();
}

void ZKJobManager::setReportStore(ZKReportStore* store) {
    mStore = store;
    mCurrentlyManagedMachine.reset();
    if (!mStore) return;
    // The last stored Machine is reused; a new one is created and given the host name only when
    // the store has none.
    auto machines = mStore->fetchAll("Machine");
    if (!machines.empty()) {
        mCurrentlyManagedMachine = machines.back();
        return;
    }
    mCurrentlyManagedMachine = mStore->insertNewObject("Machine");
    if (mCurrentlyManagedMachine) mCurrentlyManagedMachine->setValue("name", machineName());
}

void ZKJobManager::configureWithData(const zk::Value& entries) {
    mActiveJobs.clear();
    mIsJobRunning = false;
    mUI->setReturnButtonHidden(true);
    for (const auto& entry : entries.asArray()) {
        const std::string name = entry["stagehandClassName"].toString();
        // The first entry for each stagehand class name wins; unnamed entries and later duplicates
        // are ignored, and the stagehand itself is created on demand.
        if (!name.empty() && !mJobToStageMapper.count(name)) mJobToStageMapper[name] = StageEntry{entry, nullptr};
    }
}

void ZKJobManager::setBackgroundJobConfiguration(const zk::Value& entry) {
    if (entry.isNull()) return;
    auto stagehand = zkCreateShared<ZKStagehand>(entry["stagehandClassName"].toString());
    if (!stagehand) return;
    stagehand->initWithNib(entry["stagePropsNibName"].toString());
    // A delegate already set while loading the nib is kept.
    if (!stagehand->stageManagerDelegate()) stagehand->setStageManagerDelegate(mStageManager);
    // Only the hardware stage is given the job manager.
    if (dynamic_cast<ZKHardwareStagehand*>(stagehand.get())) stagehand->setJobManagerDelegate(this);
    mBackgroundStagehand = stagehand;
    stagehand->goOnStage();
}

void ZKJobManager::setStagehandForName(const std::string& name, std::shared_ptr<ZKStagehand> stagehand) {
    mJobToStageMapper[name].stagehand = std::move(stagehand);
}

void ZKJobManager::setCurrentJobCoordinator(const std::shared_ptr<ZKJobCoordinator>& coordinator) {
    auto current = mCurrentJobCoordinator.lock();
    // Setting the same coordinator again sends no inactive or active calls.
    if (current == coordinator) return;
    if (current) current->willBecomeInactive();
    mCurrentJobCoordinator = coordinator;
    if (coordinator) {
        coordinator->setDelegate(this);
        coordinator->willBecomeActive();
    }
}

std::shared_ptr<ZKStagehand> ZKJobManager::stagehandForName(const std::string& name) {
    auto it = mJobToStageMapper.find(name);
    if (it == mJobToStageMapper.end()) return nullptr;
    if (!it->second.stagehand) {
        // Created and loaded on first request and then cached; if creation fails, the entry stays
        // empty and a later request tries again.
        it->second.stagehand = zkCreateShared<ZKStagehand>(name);
        if (it->second.stagehand) it->second.stagehand->initWithNib(it->second.entry["stagePropsNibName"].toString());
    }
    return it->second.stagehand;
}

void ZKJobManager::putOnStage(const std::shared_ptr<ZKStagehand>& stagehand) {
    if (mCurrentStagehand && mCurrentStagehand != stagehand) mCurrentStagehand->goOffStage();
    mCurrentStagehand = stagehand;
    if (stagehand) stagehand->goOnStage();
}

void ZKJobManager::progressHandler(const ZKProgressWrapper* wrapper) {
    if (!wrapper || !wrapper->designatedProgressHandler) return;
    wrapper->designatedProgressHandler->processProgressData(wrapper->message);
}

void ZKJobManager::runWithData(const ZKJobTicketPtr& ticket) {
    mUI->setReturnButtonHidden(true);
    if (!ticket) return;
    // A job that needs authorization is refused with a beep when the device server is missing;
    // handleRunCompletion lets the coordinator re-enable its Run button.
    if (ticket->values[kZKTicketAgentRequiresAuth].toBool() && !ZKDeviceAccessFactory::getFactory()) {
        mUI->beep();
        if (auto coordinator = mCurrentJobCoordinator.lock()) coordinator->handleRunCompletion();
        return;
    }
    // A new Run starts only with an empty queue, so jobs added during a run join that run.
    if (mActiveJobs.empty() && mStore) {
        mCurrentlyManagedRun = mStore->insertNewObject("Run");
        mCurrentlyManagedRun->setValue("timeStarted", now());
        mCurrentlyManagedRun->setToOne("machine", mCurrentlyManagedMachine);
    }
    if (auto coordinator = mCurrentJobCoordinator.lock()) ticket->jobCoordinatorObject = coordinator;
    addJobToQueue(ticket);
    // While a job runs or waits for its start, the new ticket simply waits in the queue.
    if (!isJobRunning()) {
        mIsCanceled = false;
        runNextJob();
    }
}

void ZKJobManager::addJobToQueue(const ZKJobTicketPtr& ticket) {
    ticket->jobManager = this;
    // The descriptor identifies a queued job for cancelJob: tickets queued in
    // the same instant still get distinct ones.
    zk::Date descriptor = now();
    // Example: if the last descriptor was 100.0 and the clock still reads 100.0, the new one
    // becomes 100.000001.
    if (descriptor.seconds <= mLastDescriptor.seconds) descriptor.seconds = mLastDescriptor.seconds + 1e-6;
    mLastDescriptor = descriptor;
    ticket->values[kZKTicketJobDescriptor] = descriptor;
    mActiveJobs.push_back(ticket);
    mUI->setQueueHidden(false);
    mUI->updateQueueWithJobList(mActiveJobs);
}

void ZKJobManager::removeJobAtIndex(std::size_t index, bool refresh) {
    // An index past the end is ignored, though a refresh still happens.
    if (index < mActiveJobs.size()) mActiveJobs.erase(mActiveJobs.begin() + static_cast<std::ptrdiff_t>(index));
    if (refresh) refreshQueue();
}

void ZKJobManager::refreshQueue() { mUI->updateQueueWithJobList(mActiveJobs); }

bool ZKJobManager::runNextJob() {
    // An empty queue, or a null front, hides the queue and tells the caller that nothing will
    // start.
    if (mActiveJobs.empty() || !mActiveJobs.front()) {
        mUI->setQueueHidden(true);
        return false;
    }
    mIsCanceled = false;
    mUI->setQueueHidden(false);
    // The pause before a start runs on the event loop; the window stays live.
    mIsStartPending = true;
    // The count of mStartDelay is passed as the timer's interval in milliseconds.
    mStartTimer->start(static_cast<int>(mStartDelay.count()));
    return true;
}

void ZKJobManager::startPendingJob() {
    // A timeout that arrives after a cancel has cleared the flag does nothing.
    if (!mIsStartPending) return;
    mIsStartPending = false;
    if (mActiveJobs.empty()) return;
    startWithData(mActiveJobs.front());
}

void ZKJobManager::startWithData(const ZKJobTicketPtr& ticket) {
    // This stays false until the handler actually starts.
    mIsJobRunning = false;
    if (!ticket) return;
    ticket->jobManager = this;

    if (mStore) {
        std::string entity = ticket->values[kZKTicketEntity].toString();
        if (entity.empty()) entity = "Job";
        ZKManagedObjectPtr record = mStore->insertNewObject(entity);
        // The record must be a Job or a kind of Job; otherwise the wrong record is deleted and a
        // plain Job is used instead.
        if (!record || !record->isKindOf("Job")) {
            std::cerr << "No job record entity named \"" << entity << "\"; the job is recorded as Job\n";
            if (record) mStore->deleteObject(record);
            record = mStore->insertNewObject("Job");
        }
        record->setValue("name", ticket->name());
        record->setValue("status", kZKJobStatusPending);
        record->setValue("timeStarted", now());
        record->setToOne("run", mCurrentlyManagedRun);
        record->setValue("category", mCategory);
        mCurrentlyManagedJob = record;
        ticket->managedObject = record;
    }

    const std::string handlerClass = ticket->values[kZKTicketJobHandlerClassName].toString();
    // Every failure here goes through failStart, which marks the record Failed and completes the
    // ticket, so the queue keeps moving.
    if (handlerClass.empty()) return failStart(ticket, "The job names no handler class.");
    if (!ticket->jobRequirements) return failStart(ticket, "The job has no requirements.");
    auto handler = zkCreateShared<ZKJobHandler>(handlerClass);
    if (!handler) return failStart(ticket, "Could not create object for class named \"" + handlerClass + "\"");
    handler->initWithData(ticket);

    const std::string stagehandName = ticket->values[kZKTicketStagehandClassName].toString();
    if (auto stagehand = stagehandName.empty() ? nullptr : stagehandForName(stagehandName)) {
        ticket->stagehand = stagehand;
        // The job's stagehand takes the stage, and the background stagehand leaves it unless they
        // are the same object.
        if (mBackgroundStagehand && mBackgroundStagehand != stagehand) mBackgroundStagehand->goOffStage();
        stagehand->setStageManagerDelegate(mStageManager);
        stagehand->setManagedDataConnection(ticket->managedObject);
        stagehand->setJobManagerDelegate(this);
        putOnStage(stagehand);
    }
    // Stored on the ticket so that cancellation and the destructor can reach the handler through
    // stop.
    ticket->jobHandlerObject = handler;

    if (mStageManager) mStageManager->clearMessages();
    mUI->showToolbar(false);
    slideTaskSelectionsOffstage();
    saveStore("job start");

    if (handler->start()) {
        mIsJobRunning = true;
        if (mStageManager && ticket->managedObject) mStageManager->sendMessage(ticket->managedObject->description() + "\n");
        return;
    }
    failStart(ticket, handler->failureReason().empty() ? "The job could not start." : handler->failureReason());
}

void ZKJobManager::failStart(const ZKJobTicketPtr& ticket, const std::string& cause) {
    std::cerr << "Job \"" << ticket->name() << "\" could not start: " << cause << "\n";
    if (ticket->managedObject) {
        ticket->managedObject->setValue("status", kZKJobStatusFailed);
        ticket->managedObject->setValue("resultText", cause);
    }
    // Complete it at once so that the queue goes on.
    mIsJobRunning = true;
    completionHandler(ticket);
}

void ZKJobManager::completionHandler(const ZKJobTicketPtr& ticket) {
    if (!ticket) {
        // The Return button: only when no job is running or about to start.
        if (isJobRunning()) return;
        if (mBackgroundStagehand) putOnStage(mBackgroundStagehand);
        mUI->showToolbar(true);
        mUI->setReturnButtonHidden(true);
        return;
    }
    // Exactly one completion per started job: anything else is ignored.
    if (!mIsJobRunning || mActiveJobs.empty() || mActiveJobs.front() != ticket) {
        std::cerr << "Ignoring a completion of job \"" << ticket->name() << "\" that is not running\n";
        return;
    }
    if (auto record = ticket->managedObject) {
        // A cancel wins; a status still at Pending means the worker reported none and counts as
        // Passed; any other status is kept.
        if (mIsCanceled) record->setValue("status", kZKJobStatusCanceled);
        else if (record->stringForKey("status") == kZKJobStatusPending) record->setValue("status", kZKJobStatusPassed);
        record->setValue("timeStopped", now());
        if (mStageManager) mStageManager->sendMessage(record->description() + "\n");
    }
    mCurrentlyManagedJob.reset();
    if (ticket->stagehand) ticket->stagehand->processCompletion();
    // The front is removed before the coordinator and the UI are told, so both see the shortened
    // queue.
    removeJobAtIndex(0);
    if (auto coordinator = ticket->jobCoordinatorObject.lock()) coordinator->handleRunCompletion();
    mUI->postTaskFinished(ticket->name(),
                          ticket->managedObject ? ticket->managedObject->stringForKey("status") : std::string());
    // Cleared before runNextJob; with jobs left, their start waits for the timer.
    mIsJobRunning = false;
    saveStore("job completion");
    if (!mActiveJobs.empty() && runNextJob()) return;
    finishRun();
}

void ZKJobManager::finishRun() {
    ZKNotificationCenter::defaultCenter().postNotification(kZKJobsTerminatedNotification);
    // The reviewer is created once; if creation fails, it stays null and is tried again at the end
    // of the next run.
    if (!mReviewerStagehand) {
        auto reviewer = zkCreateShared<ZKStagehand>("ZKReviewerStagehand");
        if (reviewer) {
            reviewer->initWithNib("ReviewerStageProps");
            if (!reviewer->stageManagerDelegate()) {
                reviewer->setStageManagerDelegate(mStageManager);
                reviewer->setJobManagerDelegate(this);
            }
        }
        mReviewerStagehand = reviewer;
    }
    if (mCurrentlyManagedRun) mCurrentlyManagedRun->setValue("timeStopped", now());
    if (mCurrentStagehand) mCurrentStagehand->goOffStage();
    // The stage changes to the reviewer only if it really is a ZKReviewerStagehand; otherwise the
    // stage is left empty.
    if (auto* reviewer = dynamic_cast<ZKReviewerStagehand*>(mReviewerStagehand.get())) {
        if (mCurrentlyManagedRun) reviewer->setLastRunTime(mCurrentlyManagedRun->valueForKey("timeStarted").date());
        mCurrentStagehand = mReviewerStagehand;
        reviewer->goOnStage();
    }
    mUI->setQueueHidden(true);
    mUI->showToolbar(true);
    mUI->setReturnButtonHidden(false);
    saveStore("end of run");
    ZKNotificationCenter::defaultCenter().postNotification(kReportManagerRefreshNotification, this);
}

void ZKJobManager::cancelJobAtIndex(std::size_t index) {
    if (index >= mActiveJobs.size()) return;
    if (index != 0) {
        removeJobAtIndex(index);
        return;
    }
    // The running job stays at the front until its completion arrives, and then mIsCanceled turns
    // its status into Canceled.
    if (mIsJobRunning) {
        if (mActiveJobs.front()->jobHandlerObject) mActiveJobs.front()->jobHandlerObject->stop();
        mIsCanceled = true;
        return;
    }
    // The first job has not started yet (it waits for its pause): it leaves
    // no record; the next one takes its turn, or the run ends.
    removeJobAtIndex(0);
    if (mActiveJobs.empty()) {
        mStartTimer->stop();
        const bool wasPending = mIsStartPending;
        mIsStartPending = false;
        // The run is closed only if a start had been pending, that is, if this queue was actually
        // being run.
        if (wasPending) finishRun();
    }
}

void ZKJobManager::cancelJob(const ZKJobTicketPtr& ticket) {
    if (!ticket) return;
    const zk::Value& descriptor = ticket->values[kZKTicketJobDescriptor];
    for (std::size_t i = 0; i < mActiveJobs.size(); ++i) {
        // Jobs are matched by their unique descriptor, not by ticket pointer.
        if (mActiveJobs[i]->values[kZKTicketJobDescriptor] == descriptor) {
            cancelJobAtIndex(i);
            return;
        }
    }
}

void ZKJobManager::cancelAllJobs() {
    // Jobs are removed from the back down to index 1 without refreshing each time; the front then
    // follows the rules of cancelJobAtIndex, and the queue is refreshed once.
    for (std::size_t i = mActiveJobs.size(); i > 1; --i) removeJobAtIndex(i - 1, false);
    if (!mActiveJobs.empty()) cancelJobAtIndex(0);
    refreshQueue();
}

void ZKJobManager::saveStore(const char* when) {
    if (!mStore) return;
    std::string error;
    // A failed save is only logged; the job flow goes on.
    if (!mStore->save(&error)) std::cerr << "The report store could not be saved at " << when << ": " << error << "\n";
}

} // namespace zk::app
