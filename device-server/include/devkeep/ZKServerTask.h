// Tasks the device server runs as root: only tools of the tool map, each in
// its own process group so that terminating it reaches what it started.
// A task handed to a client by reference answers the remote task methods
// (waitUntilExit, terminationStatus, isRunning, terminate, processIdentifier).
#pragma once

#include "zk/dobjects/RemoteObject.h"
#include "zk/dobjects/RemoteTaskHandle.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devkeep {

struct TaskIO {
    int stdinFd = -1;   // -1: the null device
    int stdoutFd = -1;  // -1: the null device
    int stderrFd = -2;  // -2: inherited from the server, -1: the null device
    bool emptyEnvironment = false;
};

class ZKServerTask : public zk::dobjects::RemoteObject {
public:
    ZKServerTask();
    ~ZKServerTask() override;

    // Resolves the tool through the tool map and starts it; nullptr (with a
    // line on standard error) when the tool is not one of the map or cannot
    // be started. The descriptors in io are duplicated into the child only.
    static std::shared_ptr<ZKServerTask> launch(const std::string& toolPath, const std::vector<std::string>& args,
                                                const TaskIO& io = {});

    pid_t pid() const { return mPid; }
    // Checked without waiting.
    bool isRunning();
    // Blocks until the task has ended; answers its status.
    int waitUntilExit();
    // The exit status (128 + signal for a signal), nullopt while it runs.
    std::optional<int> terminationStatus();
    // SIGTERM (or the given signal) to the task's process group; false when
    // it has ended already.
    bool terminate(int sig = 15);

private:
    void exportTaskMethods();
    void recordStatus(int rawStatus);

    std::mutex mLock;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

// Starts the tool with standard input and output on the null device and
// standard error inherited; nullptr when it cannot be launched.
std::shared_ptr<ZKServerTask> ZKFoundationCreateAndLaunchTask(const std::string& toolPath,
                                                              const std::vector<std::string>& args);
// Starts the tool and, with wait set, answers its exit status; -1 when it was
// not launched or wait is false.
int ZKFoundationLaunchTool(const std::string& toolPath, const std::vector<std::string>& args, bool wait);

// Every task the server has started and not yet reaped (for shutdown).
void terminateAllTasks(int sig);
bool anyTaskRunning();

// Images the server attached through the hdiutil stand-in, detached again
// at shutdown: launches of "hdiutil attach" are recorded with the loop
// devices that backed the image before.
void detachAttachedImages();
// True when the device (a loop device, or a partition of one) is one that an
// "hdiutil attach" of this server made.
bool isAttachedByServer(const std::string& devName);

} // namespace devkeep
