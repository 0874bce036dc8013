// Job classes that exist only in the tests: workers, a family handler and a
// stagehand that record what they see, registered by name like the product's.
#pragma once

#include "zk/app/ZKDevThreadAgent.h"
#include "zk/app/ZKJobHandler.h"
#include "zk/app/ZKStagehand.h"
#include "zk/app/ZKThreadAgent.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zktest {

struct SeenProgress {
    std::thread::id thread;
    zk::Value progress;
};

// What the test classes saw, across threads.
class JobLog {
public:
    static JobLog& shared();
    void reset();

    void bodyStarted(const std::string& label);
    void bodyEnded();
    int maxConcurrentBodies() const { return mMaxConcurrent.load(); }
    std::vector<std::thread::id> bodyThreads();
    std::vector<std::string> bodies();

    void progressSeen(const zk::Value& progress);
    std::vector<SeenProgress> progress();
    int completionsSeen() const { return mCompletions.load(); }
    void completionSeen() { ++mCompletions; }

private:
    std::mutex mMutex;
    std::atomic<int> mRunning{0}, mMaxConcurrent{0}, mCompletions{0};
    std::vector<std::thread::id> mThreads;
    std::vector<std::string> mBodies;
    std::vector<SeenProgress> mProgress;
};

// Requirements: "label" (string), "steps" (default 3), "stepMillis" (default 2),
// "endStatus" (string written by TestFamilyHandler), "silent" (return without completion).
// Cancelled, it ends with "result" -1.
class TestCountingAgent : public zk::app::ZKThreadAgent {
protected:
    void runThreadWithArguments(zk::app::ZKJobRequirements& args) override;
};

// A device worker: fails the job when it runs without its device proxy.
class TestDevAgent : public zk::app::ZKDevThreadAgent {
protected:
    void runThreadWithArguments(zk::app::ZKJobRequirements& args) override;
};

// Writes "status" from an "endFunction" dictionary that carries one, and
// counts completions.
class TestFamilyHandler : public zk::app::ZKJobHandler {
public:
    void progressHandler(const zk::Value& progress) override;
    void completionHandler(const zk::Value& result) override;
    std::string className() const override { return "TestFamilyHandler"; }
};

class TestDeviceFamilyHandler : public zk::app::ZKDeviceJobHandler {
public:
    void completionHandler(const zk::Value& result) override;
    std::string className() const override { return "TestDeviceFamilyHandler"; }
};

class TestRecordingStagehand : public zk::app::ZKStagehand {
public:
    void processProgressData(const zk::Value& progress) override;
    void processCompletion() override { ++completions; }
    int completions = 0;
};

// A ticket for the test classes.
zk::app::ZKJobTicketPtr makeTicket(const std::string& name, const std::string& entity,
                                   const std::string& handlerClass = "TestFamilyHandler",
                                   const std::string& agentClass = "TestCountingAgent",
                                   zk::Value requirements = zk::Value::dictionary());

} // namespace zktest
