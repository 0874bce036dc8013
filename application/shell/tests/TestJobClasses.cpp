/*
 * Implements the test-only job classes and registers them by name, so tickets can name them as
 * strings like product classes. JobLog is one process-wide record that worker threads and
 * main-thread handlers write under a mutex or through atomics. The agents log each body's start
 * and end and send start, step and end progress before completing. The family handlers copy an end
 * status into the job's data and count completions. makeTicket assembles tickets that point at
 * these classes.
 */
#include "TestJobClasses.h"

#include "zk/ZKClassRegistry.h"

#include <chrono>

using namespace zk::app;

namespace zktest {

ZK_REGISTER_CLASS(TestCountingAgent, ZKThreadAgent)
ZK_REGISTER_CLASS(TestDevAgent, ZKThreadAgent)
ZK_REGISTER_CLASS(TestFamilyHandler, ZKJobHandler)
ZK_REGISTER_CLASS(TestDeviceFamilyHandler, ZKJobHandler)
ZK_REGISTER_CLASS(TestRecordingStagehand, ZKStagehand)

JobLog& JobLog::shared() {
    // A function-local static is built once, thread-safely, and lives to program end, so tests
    // must call reset between runs.
    static JobLog log;
    return log;
}

void JobLog::reset() {
    std::lock_guard lock(mMutex);
    mRunning = 0;
    mMaxConcurrent = 0;
    mCompletions = 0;
    mThreads.clear();
    mBodies.clear();
    mProgress.clear();
}

// The compare-exchange loop raises the maximum only when now exceeds it; on failure it reloads
// seen. Example: A starts (now 1, max 1), B starts (now 2, max 2), A ends, C starts (now 2): max
// stays 2.
void JobLog::bodyStarted(const std::string& label) {
    const int now = ++mRunning;
    int seen = mMaxConcurrent.load();
    while (now > seen && !mMaxConcurrent.compare_exchange_weak(seen, now)) {}
    std::lock_guard lock(mMutex);
    mThreads.push_back(std::this_thread::get_id());
    mBodies.push_back(label);
}

void JobLog::bodyEnded() { --mRunning; }

// Copies are returned under the lock, so callers can read while workers keep appending.
std::vector<std::thread::id> JobLog::bodyThreads() {
    std::lock_guard lock(mMutex);
    return mThreads;
}

std::vector<std::string> JobLog::bodies() {
    std::lock_guard lock(mMutex);
    return mBodies;
}

void JobLog::progressSeen(const zk::Value& progress) {
    std::lock_guard lock(mMutex);
    mProgress.push_back({std::this_thread::get_id(), progress});
}

std::vector<SeenProgress> JobLog::progress() {
    std::lock_guard lock(mMutex);
    return mProgress;
}

// With "silent" the body logs its start and end and returns with no progress and no completion.
// Otherwise, "steps" 3 sends steps 0, 1 and 2, each with total 3. A cancel stops the loop early
// and sets "result" to -1.
void TestCountingAgent::runThreadWithArguments(ZKJobRequirements& args) {
    const std::string label = args.values["label"].toString();
    JobLog::shared().bodyStarted(label);
    if (args.values["silent"].toBool()) {
        JobLog::shared().bodyEnded();
        return;
    }
    const int steps = static_cast<int>(args.values["steps"].toInt(3));
    const auto pause = std::chrono::milliseconds(args.values["stepMillis"].toInt(2));
    sendProgress(zk::Value::dictionary({{"type", kZKProgressStartFunction}, {"text", label}}));
    for (int i = 0; i < steps && shouldContinue(); ++i) {
        sendProgress(zk::Value::dictionary(
            {{"type", kZKProgressProgress}, {"text", label}, {"progressStep", i}, {"progressTotalSteps", steps}}));
        std::this_thread::sleep_for(pause);
    }
    zk::Value end = zk::Value::dictionary(
        {{"type", kZKProgressEndFunction}, {"text", label}, {"result", shouldContinue() ? 0 : -1}});
    if (args.values.contains("endStatus")) end["status"] = args.values["endStatus"];
    // The body is marked ended before its end and completion are sent, so a job started after this
    // completion cannot count as overlapping it.
    JobLog::shared().bodyEnded();
    sendProgress(end);
    sendCompletion();
}

// The body counts as starting and ending at once. Without a device proxy, and unless
// "worksWithoutDevice" is set, the job fails with no progress; the proxy is closed only after
// completion is sent.
void TestDevAgent::runThreadWithArguments(ZKJobRequirements& args) {
    JobLog::shared().bodyStarted(args.values["label"].toString());
    JobLog::shared().bodyEnded();
    if (!mDevNode && !args.values["worksWithoutDevice"].toBool()) {
        sendFailure("no device proxy");
        return;
    }
    sendProgress(zk::Value::dictionary({{"type", kZKProgressStartFunction}, {"text", args.values["devicePath"]}}));
    sendProgress(zk::Value::dictionary({{"type", kZKProgressEndFunction}, {"result", 0}}));
    sendCompletion();
    if (mDevNode) mDevNode->closeDevNode();
}

// Only an end dictionary that carries "status" writes it, and only when there is managed data; the
// base handler runs afterwards and so sees the new status.
void TestFamilyHandler::progressHandler(const zk::Value& progress) {
    if (progress["type"].toString() == kZKProgressEndFunction && progress.contains("status") && mManagedData)
        mManagedData->setValue("status", progress["status"]);
    ZKJobHandler::progressHandler(progress);
}

void TestFamilyHandler::completionHandler(const zk::Value& result) {
    JobLog::shared().completionSeen();
    ZKJobHandler::completionHandler(result);
}

void TestDeviceFamilyHandler::completionHandler(const zk::Value& result) {
    JobLog::shared().completionSeen();
    ZKDeviceJobHandler::completionHandler(result);
}

void TestRecordingStagehand::processProgressData(const zk::Value& progress) { JobLog::shared().progressSeen(progress); }

// Empty entity, handler or agent strings leave their keys out; the stagehand is always
// TestRecordingStagehand. Example: makeTicket("First", "") has no entity key, uses
// TestFamilyHandler and TestCountingAgent, and gets label "First".
ZKJobTicketPtr makeTicket(const std::string& name, const std::string& entity, const std::string& handlerClass,
                          const std::string& agentClass, zk::Value requirements) {
    auto t = std::make_shared<ZKJobTicket>();
    t->values[kZKTicketName] = name;
    if (!entity.empty()) t->values[kZKTicketEntity] = entity;
    if (!handlerClass.empty()) t->values[kZKTicketJobHandlerClassName] = handlerClass;
    if (!agentClass.empty()) t->values[kZKTicketAgentClassType] = agentClass;
    t->values[kZKTicketStagehandClassName] = "TestRecordingStagehand";
    t->jobRequirements = std::make_shared<ZKJobRequirements>();
    t->jobRequirements->values = std::move(requirements);
    if (!t->jobRequirements->values.contains("label")) t->jobRequirements->values["label"] = name;
    return t;
}

} // namespace zktest
