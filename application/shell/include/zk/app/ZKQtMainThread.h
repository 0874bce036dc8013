// The application's main thread is the Qt event loop: install() makes
// ZKMainThread::post and postAndWait deliver their tasks there, so worker
// threads reach the handlers, the job manager and the report store only on
// that thread. Called once, after the QCoreApplication exists.
#pragma once

#include <chrono>
#include <functional>

namespace zk::app {

class ZKQtMainThread {
public:
    static void install();

    // Main thread only: runs the Qt event loop until `done` answers true or
    // the time is up; answers `done()`. For tests and orderly waits.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

} // namespace zk::app
