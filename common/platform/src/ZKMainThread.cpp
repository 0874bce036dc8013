/*
 * Runs queued tasks on one chosen thread. EventLoopDispatcher keeps a locked queue that any thread
 * may post to. The owning thread drains it with processEvents, or with runUntil and runFor, which
 * sleep on a condition variable between tasks until a predicate holds, a time limit passes or quit
 * is called. ZKMainThread sends each static call to an installed dispatcher, or else to a
 * process-wide default loop bound to the thread that built the static objects. postAndWait blocks
 * the caller until its task has run or been dropped, and passes any exception back.
 */
#include "zk/ZKMainThread.h"

#include <exception>
#include <iostream>

namespace zk {
namespace {

// Taken while static objects are made, which happens on the program's first thread.
const std::thread::id gStartThread = std::this_thread::get_id();

// Guards gInstalled. dispatcher() copies the pointer under it, so a later install cannot free a
// dispatcher that a caller still holds.
std::mutex gInstallLock;
std::shared_ptr<MainThreadDispatcher> gInstalled;

// Logs and swallows any exception, so one failing task neither stops the loop nor skips the rest
// of its batch.
void runGuarded(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::cerr << "main-thread task failed: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "main-thread task failed\n";
    }
}

} // namespace

EventLoopDispatcher::EventLoopDispatcher(std::thread::id mainThread) : mMain(mainThread) {}

EventLoopDispatcher::~EventLoopDispatcher() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard g(mLock);
        dropped.swap(mQueue);
    }
    // Destroying the tasks outside the lock releases anyone waiting on them.
}

void EventLoopDispatcher::post(std::function<void()> task) {
    // An empty function is ignored rather than queued, so every queued task can be called.
    if (!task)
        return;
    {
        std::lock_guard g(mLock);
        mQueue.push_back(std::move(task));
    }
    // Notified after the lock is released. This wakes a loop() blocked in wait_until so it takes
    // the task at once rather than at its next 10 ms poll.
    mWake.notify_all();
}

bool EventLoopDispatcher::isMainThread() const {
    // Locked because adoptCurrentThread may change mMain from another thread.
    std::lock_guard g(mLock);
    return std::this_thread::get_id() == mMain;
}

void EventLoopDispatcher::adoptCurrentThread() {
    std::lock_guard g(mLock);
    // Rebinds the loop to the calling thread. Later isMainThread answers, and postAndWait's choice
    // to run inline, follow this rebinding.
    mMain = std::this_thread::get_id();
}

std::size_t EventLoopDispatcher::processEvents() {
    std::size_t ran = 0;
    // Bounded by what is queued when each round starts, so a task that posts
    // itself again cannot keep this call from returning.
    for (int round = 0; round < 16; ++round) {
        // Each round takes the whole queue in one swap and runs it unlocked, so tasks may post. A
        // task that keeps reposting itself runs at most 16 times per call.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard g(mLock);
            batch.swap(mQueue);
        }
        if (batch.empty())
            break;
        for (auto& task : batch) {
            runGuarded(task);
            ++ran;
        }
    }
    return ran;
}

std::size_t EventLoopDispatcher::loop(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                      bool* finished) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t ran = 0;
    bool isDone = false;
    {
        std::lock_guard g(mLock);
        // Clears any earlier quit request, so only a quit() that arrives during this call ends it.
        mQuit = false;
    }
    while (!isDone) {
        std::function<void()> task;
        {
            std::unique_lock g(mLock);
            if (mQuit)
                break;
            if (mQueue.empty()) {
                g.unlock();
                // The predicate is checked with the lock released, so it may call pending() or
                // post without deadlocking on mLock.
                if (done && (isDone = done()))
                    break;
                g.lock();
                auto now = std::chrono::steady_clock::now();
                if (now >= end)
                    break;
                if (mQueue.empty() && !mQuit)
                    mWake.wait_until(g, std::min(end, now + std::chrono::milliseconds(10)));
                continue;
            }
            task = std::move(mQueue.front());
            mQueue.pop_front();
        }
        runGuarded(task);
        // The task is destroyed before done() runs, so whatever its captures release is gone by
        // the time the predicate looks.
        task = nullptr;
        ++ran;
        if (done && (isDone = done()))
            break;
        if (std::chrono::steady_clock::now() >= end)
            break;
    }
    // When the loop stopped on time or on quit, done() is asked once more, so work finished by the
    // last task still counts.
    if (finished)
        *finished = isDone || (done && done());
    return ran;
}

bool EventLoopDispatcher::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool finished = false;
    loop(done, limit, &finished);
    return finished;
}

std::size_t EventLoopDispatcher::runFor(std::chrono::milliseconds duration) {
    // With no predicate, runs tasks until the duration passes or quit() is called, and returns how
    // many ran.
    return loop(nullptr, duration, nullptr);
}

void EventLoopDispatcher::quit() {
    {
        std::lock_guard g(mLock);
        mQuit = true;
    }
    mWake.notify_all();
}

std::size_t EventLoopDispatcher::pending() const {
    std::lock_guard g(mLock);
    return mQueue.size();
}

EventLoopDispatcher& ZKMainThread::defaultLoop() {
    // Built on first use, but bound to the thread that built the static objects rather than to the
    // first caller.
    static EventLoopDispatcher loop(gStartThread);
    return loop;
}

void ZKMainThread::install(std::shared_ptr<MainThreadDispatcher> dispatcher) {
    std::lock_guard g(gInstallLock);
    gInstalled = std::move(dispatcher);
}

std::shared_ptr<MainThreadDispatcher> ZKMainThread::dispatcher() {
    {
        std::lock_guard g(gInstallLock);
        if (gInstalled)
            return gInstalled;
    }
    // The default loop lives for the whole program; share it without owning it.
    return std::shared_ptr<MainThreadDispatcher>(std::shared_ptr<void>(), &defaultLoop());
}

void ZKMainThread::post(std::function<void()> task) { dispatcher()->post(std::move(task)); }

bool ZKMainThread::isMainThread() { return dispatcher()->isMainThread(); }

bool ZKMainThread::postAndWait(std::function<void()> task) {
    if (!task)
        return false;
    auto d = dispatcher();
    // On the dispatcher's own thread the task runs inline, because waiting on a queue this thread
    // must drain would never return. Its exceptions propagate directly.
    if (d->isMainThread()) {
        task();
        return true;
    }
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        bool finished = false;
        bool ran = false;
        std::exception_ptr error;
    };
    // Signals the waiter when the last copy of the posted task goes away,
    // whether it ran or was dropped.
    struct Signal {
        std::shared_ptr<State> state;
        bool ran = false;
        std::exception_ptr error;
        ~Signal() {
            {
                std::lock_guard g(state->lock);
                state->finished = true;
                state->ran = ran;
                state->error = error;
            }
            state->cv.notify_all();
        }
    };
    auto state = std::make_shared<State>();
    // After the reset below, only the posted lambda holds Signal. So ~Signal runs when the
    // dispatcher destroys the task, whether after running it or unrun.
    auto signal = std::make_shared<Signal>();
    signal->state = state;
    d->post([signal, task = std::move(task)]() mutable {
        try {
            task();
        } catch (...) {
            signal->error = std::current_exception();
        }
        signal->ran = true;
    });
    // Dropping both local references leaves Signal's lifetime to the queued copy. If an
    // EventLoopDispatcher is destroyed with the task still queued, the waiter wakes and gets
    // false.
    signal.reset();
    d.reset();
    std::unique_lock g(state->lock);
    state->cv.wait(g, [&] { return state->finished; });
    // A task that threw still counts as run. Its exception is rethrown here, on the caller's
    // thread.
    if (state->error)
        std::rethrow_exception(state->error);
    return state->ran;
}

} // namespace zk
