// The application's way onto its main thread. Worker threads hand work to the
// main thread only through post (queued, no waiting) and postAndWait (queued,
// the caller blocks until it has run). The main thread's event loop is Qt's;
// installQtDispatcher() is called once by the process (application or test
// main) after its QCoreApplication exists.
#pragma once

#include <chrono>
#include <functional>

namespace zk::app {

class ZKAppMainThread {
public:
    using Task = std::function<void()>;

    // Routes post/postAndWait to the Qt event loop of the thread calling this.
    static void installQtDispatcher();

    // Queues `task` for the main thread. From the main thread itself the task
    // is queued as well (it runs on a later turn of the loop).
    static void post(Task task);
    // Runs `task` on the main thread and waits for it; on the main thread it
    // runs at once.
    static void postAndWait(Task task);
    static bool isMainThread();

    // Main thread only: runs the event loop until `done` answers true or the
    // time is up; answers `done()`. For tests and orderly waits.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

} // namespace zk::app
