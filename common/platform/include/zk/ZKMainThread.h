// The one way a worker thread reaches the main thread: ZKMainThread::post
// (run later) and postAndWait (run and wait for it). What "the main thread"
// is comes from a pluggable dispatcher: the Qt application installs one
// over its event loop; tools and tests use the plain C++ event loop below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zk {

class MainThreadDispatcher {
public:
    virtual ~MainThreadDispatcher() = default;
    // Queues `task` to run on the main thread; may be called from any thread.
    virtual void post(std::function<void()> task) = 0;
    virtual bool isMainThread() const = 0;
};

// A plain C++ event loop: tasks posted from any thread run on the main
// thread when it calls processEvents() or runFor(). Tasks still queued when
// the loop is destroyed are dropped (their waiters are released).
class EventLoopDispatcher : public MainThreadDispatcher {
public:
    explicit EventLoopDispatcher(std::thread::id mainThread = std::this_thread::get_id());
    ~EventLoopDispatcher() override;

    void post(std::function<void()> task) override;
    bool isMainThread() const override;
    // Makes the calling thread the main thread.
    void adoptCurrentThread();

    // Runs every task queued now (and those they queue) once; answers how many ran.
    std::size_t processEvents();
    // Runs tasks as they arrive until `duration` has passed or quit() is called.
    std::size_t runFor(std::chrono::milliseconds duration);
    // Runs tasks until `done` answers true (checked after each task and at
    // least every 10 ms) or `limit` passes; answers the last value of `done`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void quit();
    std::size_t pending() const;

private:
    std::size_t loop(const std::function<bool()>& done, std::chrono::milliseconds limit, bool* finished);

    mutable std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mQueue;
    std::thread::id mMain;
    bool mQuit = false;
};

class ZKMainThread {
public:
    // Installs the dispatcher of the process (nullptr: back to the default loop).
    static void install(std::shared_ptr<MainThreadDispatcher> dispatcher);
    static std::shared_ptr<MainThreadDispatcher> dispatcher();
    // The default plain event loop (its main thread is the one that started the program).
    static EventLoopDispatcher& defaultLoop();

    static void post(std::function<void()> task);
    // Runs `task` on the main thread and waits until it has run; on the main
    // thread itself it runs at once. Answers false when the task was dropped
    // without running. An exception of the task is thrown again here.
    static bool postAndWait(std::function<void()> task);
    static bool isMainThread();
};

} // namespace zk
