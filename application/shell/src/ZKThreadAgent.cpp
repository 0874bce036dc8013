/*
 * Runs jobs on detached worker threads and reports back to the job's handler on the main thread.
 * run counts the worker as live, starts threadMain, and threadMain calls the overridable
 * runThreadWithArguments. Progress and the single completion are posted through weak handler
 * pointers. A failure result is substituted if the worker throws or ends without reporting. A
 * mutex-guarded live count and condition variable let callers wait until every worker has
 * finished.
 */
#include "zk/app/ZKThreadAgent.h"

#include "zk/app/ZKCreateByName.h"
#include "zk/ZKMainThread.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKJobHandler.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace zk::app {

namespace {
// Number of started workers that have not yet finished threadMain. It is guarded by gLiveMutex,
// and gLiveChanged is notified on each decrement.
std::mutex gLiveMutex;
std::condition_variable gLiveChanged;
int gLiveWorkers = 0;
} // namespace

ZKThreadAgent::~ZKThreadAgent() = default;

std::shared_ptr<ZKThreadAgent> ZKThreadAgent::createAndRunWithData(const std::string& className,
                                                                   std::shared_ptr<ZKJobRequirements> data) {
    // A class name that cannot be created gives a null agent, which run turns into a nullptr
    // result.
    return run(zkCreateShared<ZKThreadAgent>(className), std::move(data));
}

std::shared_ptr<ZKThreadAgent> ZKThreadAgent::createAndRunWithNonMutableData(const std::string& className,
                                                                             const ZKJobRequirements& data) {
    // The worker gets its own copy of the caller's requirements inside a new shared object.
    return createAndRunWithData(className, std::make_shared<ZKJobRequirements>(data));
}

std::shared_ptr<ZKThreadAgent> ZKThreadAgent::run(std::shared_ptr<ZKThreadAgent> agent,
                                                  std::shared_ptr<ZKJobRequirements> data) {
    if (!agent) return nullptr;
    // A missing requirements object is replaced by a default one so threadEntry can always
    // dereference it.
    if (!data) data = std::make_shared<ZKJobRequirements>();
    {
        std::lock_guard lock(gLiveMutex);
        // Counted before the thread exists, so a waiter can never see zero between this call and
        // the worker's start.
        ++gLiveWorkers;
    }
    try {
        std::thread(threadMain, agent, data).detach();
    } catch (const std::system_error& e) {
        std::cerr << "Could not start a worker thread: " << e.what() << "\n";
        std::lock_guard lock(gLiveMutex);
        --gLiveWorkers;
        gLiveChanged.notify_all();
        return nullptr;
    }
    return agent;
}

void ZKThreadAgent::threadMain(std::shared_ptr<ZKThreadAgent> self, std::shared_ptr<ZKJobRequirements> data) {
    // Set before the entry so that even a worker whose entry fails early can
    // reach its handler with the one completion.
    self->mAgentData = data;
    try {
        self->threadEntry(data);
    } catch (const std::exception& e) {
        self->sendFailure(std::string("The job's worker stopped: ") + e.what());
    } catch (...) {
        self->sendFailure("The job's worker stopped on an unknown error.");
    }
    // Together with the exchange in sendCompletion, the handler receives exactly one completion
    // per worker.
    if (!self->completionSent()) self->sendFailure("The job's worker ended without reporting a result.");
    // References are dropped before the decrement, so once waitForAllWorkers sees zero, no worker
    // still holds an agent or its data.
    self.reset();
    data.reset();
    std::lock_guard lock(gLiveMutex);
    --gLiveWorkers;
    gLiveChanged.notify_all();
}

void ZKThreadAgent::threadEntry(const std::shared_ptr<ZKJobRequirements>& args) {
    mAgentData = args;
    runThreadWithArguments(*args);
}

void ZKThreadAgent::runThreadWithArguments(ZKJobRequirements&) {}

void ZKThreadAgent::sendProgress(zk::Value progress, bool wait) {
    // Progress sent after the completion is dropped.
    if (!mAgentData || completionSent()) return;
    // Held weakly so a handler destroyed before delivery simply receives nothing.
    std::weak_ptr<ZKJobHandler> handler = mAgentData->jobHandlerObject;
    auto deliver = [handler, progress = std::move(progress)] {
        if (auto h = handler.lock()) h->progressHandler(progress);
    };
    // With wait, the worker blocks until the main thread has run the handler.
    if (wait) zk::ZKMainThread::postAndWait(deliver);
    else zk::ZKMainThread::post(deliver);
}

void ZKThreadAgent::sendCompletion(zk::Value result) {
    // Only the first caller gets past this exchange; later completions and failures are ignored.
    if (mCompletionSent.exchange(true)) return;
    std::weak_ptr<ZKJobHandler> handler;
    if (mAgentData) handler = mAgentData->jobHandlerObject;
    zk::ZKMainThread::post([handler, result = std::move(result)] {
        if (auto h = handler.lock()) h->completionHandler(result);
    });
}

void ZKThreadAgent::sendFailure(const std::string& cause) {
    sendCompletion(zk::Value::dictionary({{"status", "Failed"}, {"resultText", cause}}));
}

int ZKThreadAgent::liveWorkerCount() {
    std::lock_guard lock(gLiveMutex);
    return gLiveWorkers;
}

bool ZKThreadAgent::waitForAllWorkers(std::chrono::milliseconds timeout) {
    // On the main thread, the count is polled through ZKQtMainThread::runUntil rather than
    // blocking on the condition variable.
    if (zk::ZKMainThread::isMainThread())
        return ZKQtMainThread::runUntil([] { return liveWorkerCount() == 0; }, timeout);
    std::unique_lock lock(gLiveMutex);
    // Returns false if the timeout passes with workers still live.
    return gLiveChanged.wait_for(lock, timeout, [] { return gLiveWorkers == 0; });
}

} // namespace zk::app
