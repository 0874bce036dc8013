// Objects served in the link library's tests: a receiver with a few methods
// and a task handed out by reference.
#pragma once

#include "zk/DOObjectReceiver.h"
#include "zk/dobjects/RemoteObject.h"
#include "zk/dobjects/RemoteTaskHandle.h"

#include <sys/types.h>

#include <atomic>
#include <string>

namespace zk::dobjects::testing {

// A child process driven remotely (waitUntilExit, terminationStatus,
// isRunning, terminate, processIdentifier).
class TestTask : public RemoteObject {
public:
    // Starts a child that sleeps for the given milliseconds, then exits with
    // the status.
    TestTask(int sleepMs, int exitStatus);
    ~TestTask() override;
    static std::atomic<int> sAlive;  // tasks not yet destroyed

private:
    bool reap(bool block);
    pid_t mPid = -1;
    bool mEnded = false;
    int mStatus = -1;
};

// Methods: echo(v) -> v; add(a, b) -> a + b; note(v) one-way, remembered;
// lastNote() -> v; noteCount() -> n; startTask(ms, status) -> task handle;
// liveTasks() -> n; bytes(n) -> data of n bytes (i % 251); size(data) -> n;
// readPassed(n) -> the first n bytes of the descriptor the call passed;
// openDescriptors() -> open descriptors of the server; fail() -> a failure; pid() -> server pid; callerUid() -> uid of the caller.
class TestServer : public DOObjectReceiver {
public:
    TestServer();
    std::atomic<int> calls{0};

private:
    Value mLastNote;
    int mNoteCount = 0;
};

} // namespace zk::dobjects::testing
