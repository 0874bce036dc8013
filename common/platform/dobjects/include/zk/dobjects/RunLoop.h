// zk::dobjects::RunLoop: a small per-thread event loop (epoll) on which the
// link library serves vended objects, notices client and server deaths and
// delivers broadcast notices.
//
// Every thread has at most one loop, made on first use by current(). A loop
// does nothing until its own thread runs it (run, runFor, runUntil, runOnce);
// work posted to it from any thread waits until then. A server thread
// therefore vends its objects and then runs its loop, exactly like the
// accessor threads of the device server do.
//
// After fork() the child starts with loops of its own: loops inherited from
// the parent share the parent's epoll instance, so the child never runs them
// and never changes their watches (what it inherited is left alone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zk::dobjects {

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    using Task = std::function<void()>;
    // Called with the epoll event bits (EPOLLIN, EPOLLHUP, ...) that fired.
    using FdHandler = std::function<void(std::uint32_t events)>;

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's loop, made on first use. It lives as long as the
    // thread or the last shared pointer to it, whichever is later.
    static std::shared_ptr<RunLoop> current();
    // The loop of the process's initial thread (the one whose tid is the
    // pid); it can be had from any thread but runs only on that thread.
    static std::shared_ptr<RunLoop> main();

    // True when the calling thread is this loop's thread.
    bool isCurrent() const;

    // Runs until stop() is called. Answers at once when called from a thread
    // that is not the loop's own.
    void run();
    // Runs until stop() or until the time is up; true when stopped.
    bool runFor(std::chrono::milliseconds duration);
    // Runs until the predicate holds (checked after each batch of events)
    // or the time is up; answers the predicate's last value.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits at most timeoutMs (-1: without limit, 0: not at all) for events,
    // dispatches what is ready and answers how many handlers or tasks ran.
    int runOnce(int timeoutMs);
    // Makes run()/runFor() return after the handler that is running. Safe
    // from any thread.
    void stop();

    // Queues a task for the loop's thread. Safe from any thread; tasks run
    // in the order they were posted. Answers false when the loop is gone.
    bool post(Task task);

    // Watches a descriptor (the loop does not own it; remove the watch before
    // closing the descriptor). Answers a watch id
    // (> 0), or 0 when epoll refuses the descriptor. Handlers run on the
    // loop's thread. Both calls are safe from any thread; a watch removed
    // while its event is pending never runs again.
    std::uint64_t addWatch(int fd, std::uint32_t events, FdHandler handler);
    void removeWatch(std::uint64_t watchId);

    // A descriptor that becomes readable whenever the loop has something to
    // do, so that another event loop (Qt's, through a socket notifier) can
    // drive this one by calling runOnce(0) on the loop's thread.
    int pollDescriptor() const;

    // One-shot timer on the loop's thread; answers its id for cancelTimer.
    std::uint64_t addTimer(std::chrono::milliseconds delay, Task task);
    void cancelTimer(std::uint64_t timerId);

private:
    RunLoop();
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// How a callback reaches the thread that wants it. Used by broadcast notice
// observers and by the death handlers of the link library.
class Delivery {
public:
    using Executor = std::function<void(std::function<void()>)>;

    // On the receiving thread of the library itself, at once (the callback
    // must be thread-safe and short).
    static Delivery direct();
    // Posted to a run loop (the default: the loop of the registering thread).
    static Delivery onRunLoop(std::shared_ptr<RunLoop> loop);
    // Posted to the process's main thread: through the executor installed with
    // setMainThreadExecutor when there is one; else through zk::ZKMainThread
    // when a dispatcher has been installed there (the GUI application installs
    // one over its event loop); else to RunLoop::main(), which the main thread
    // of a plain C++ program (the device server) runs.
    static Delivery onMainThread();
    // Through any executor.
    static Delivery via(Executor executor);

    void deliver(std::function<void()> fn) const;

private:
    Executor mExecutor;
};

// Installs the process's main-thread poster (for example the platform's
// ZKMainThread::post in a GUI process). Pass an empty function to go back to
// RunLoop::main().
void setMainThreadExecutor(Delivery::Executor executor);

} // namespace zk::dobjects
