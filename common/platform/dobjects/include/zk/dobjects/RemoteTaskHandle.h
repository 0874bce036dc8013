// zk::dobjects::RemoteTaskHandle: the client's view of a task that runs in a
// server and is handed out by reference (the device server's
// pipeToolCommand). A server-side task object exports the four methods named
// here; this wrapper answers the failure values when the link is gone.
#pragma once

#include "zk/dobjects/Proxy.h"

#include <cstdint>
#include <memory>

namespace zk::dobjects {

// Method names a remote task exports.
inline constexpr const char* kTaskWaitUntilExit = "waitUntilExit";        // -> true when it has ended
inline constexpr const char* kTaskTerminationStatus = "terminationStatus";  // -> exit status
inline constexpr const char* kTaskIsRunning = "isRunning";                // -> bool
inline constexpr const char* kTaskTerminate = "terminate";                // -> true when signalled
inline constexpr const char* kTaskProcessIdentifier = "processIdentifier";  // -> pid

class RemoteTaskHandle {
public:
    explicit RemoteTaskHandle(std::shared_ptr<Proxy> proxy) : mProxy(std::move(proxy)) {}

    bool isValid() const { return mProxy && mProxy->isValid(); }
    // Blocks until the task has ended; false when the link failed.
    bool waitUntilExit() { return mProxy && mProxy->callBool(kTaskWaitUntilExit); }
    // The exit status; -1 when the link failed or the task still runs.
    int terminationStatus() {
        return mProxy ? static_cast<int>(mProxy->callInt(kTaskTerminationStatus, {}, -1)) : -1;
    }
    bool isRunning() { return mProxy && mProxy->callBool(kTaskIsRunning); }
    bool terminate() { return mProxy && mProxy->callBool(kTaskTerminate); }
    std::int64_t processIdentifier() { return mProxy ? mProxy->callInt(kTaskProcessIdentifier, {}, 0) : 0; }
    const std::shared_ptr<Proxy>& proxy() const { return mProxy; }

private:
    std::shared_ptr<Proxy> mProxy;
};

} // namespace zk::dobjects
