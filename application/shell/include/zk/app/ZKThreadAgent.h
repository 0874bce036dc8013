// A job's worker: runs the job's work on a thread of its own, created for this
// one job, and reports to its handler only through calls performed on the
// main thread. The worker keeps itself alive while its thread runs. Every
// started worker delivers exactly one completion: when its body returns (or
// throws) without one, a failing completion is sent for it.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKJobTicket.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace zk::app {

class ZKThreadAgent : public std::enable_shared_from_this<ZKThreadAgent> {
public:
    ZKThreadAgent() = default;
    virtual ~ZKThreadAgent();
    ZKThreadAgent(const ZKThreadAgent&) = delete;
    ZKThreadAgent& operator=(const ZKThreadAgent&) = delete;

    // Creates the worker class registered under `className` and starts it on
    // a new thread with `data` (an empty set of requirements when null).
    // nullptr, and no thread, when the class cannot be created.
    static std::shared_ptr<ZKThreadAgent> createAndRunWithData(const std::string& className,
                                                               std::shared_ptr<ZKJobRequirements> data);
    // The same with a copy of requirements that the caller keeps.
    static std::shared_ptr<ZKThreadAgent> createAndRunWithNonMutableData(const std::string& className,
                                                                         const ZKJobRequirements& data);
    // Starts an already created worker.
    static std::shared_ptr<ZKThreadAgent> run(std::shared_ptr<ZKThreadAgent> agent,
                                              std::shared_ptr<ZKJobRequirements> data);

    // Asks the body to end at its next check. Any thread.
    void cancel() { mShouldContinue.store(false); }
    bool shouldContinue() const { return mShouldContinue.load(); }
    bool completionSent() const { return mCompletionSent.load(); }

    // Workers whose thread has not ended yet, and a wait for all of them
    // (on the main thread the event loop keeps running while waiting).
    static int liveWorkerCount();
    static bool waitForAllWorkers(std::chrono::milliseconds timeout);

protected:
    // The family's work, on the worker thread.
    virtual void runThreadWithArguments(ZKJobRequirements& args);
    // The thread's entry: runs the body with the requirements.
    virtual void threadEntry(const std::shared_ptr<ZKJobRequirements>& args);

    // Reports to the handler on the main thread. Progress normally waits until
    // the main thread has handled it, which paces the worker to the interface.
    void sendProgress(zk::Value progress, bool wait = true);
    // The one completion; later calls are ignored.
    void sendCompletion(zk::Value result = kZKCompletionPlaceholder);
    // A completion that marks the job "Failed" with `cause` as its result text.
    void sendFailure(const std::string& cause);

    std::shared_ptr<ZKJobRequirements> mAgentData;
    std::atomic<bool> mShouldContinue{true};
    bool mIsSuccessful = false;

private:
    static void threadMain(std::shared_ptr<ZKThreadAgent> self, std::shared_ptr<ZKJobRequirements> data);
    std::atomic<bool> mCompletionSent{false};
};

} // namespace zk::app
