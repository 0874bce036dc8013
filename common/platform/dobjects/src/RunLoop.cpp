/*
 * A per-thread event loop built on epoll, with an eventfd to wake it and a timerfd armed for the
 * earliest timer. current() gives each thread its own loop, and the main thread uses the shared
 * main() loop. Any thread may post tasks, add watches or set timers under Impl::lock, but only the
 * owning thread runs the loop. runOnce handles ready descriptors first, then due timers, then the
 * tasks queued so far. Delivery wraps an executor that chooses where callbacks run, and a fork
 * handler makes a child process drop the loops it inherited.
 */
#include "zk/dobjects/RunLoop.h"

#include "zk/ZKMainThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <pthread.h>
#include <unistd.h>

#include <new>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

namespace zk::dobjects {

namespace {

pid_t currentTid() { return static_cast<pid_t>(::gettid()); }

// The epoll tag for the timerfd. The wake eventfd is tagged 0, and watch and timer ids are drawn
// from nextId starting at 1.
constexpr std::uint64_t kTimerId = UINT64_MAX;

// Never destroyed: the library's receiver thread may still deliver to the
// main loop while static objects are torn down at exit.
std::mutex gMainLock;
std::shared_ptr<RunLoop>& gMainLoop = *new std::shared_ptr<RunLoop>();

std::mutex gExecutorLock;
Delivery::Executor& gMainExecutor = *new Delivery::Executor();

} // namespace

struct RunLoop::Impl {
    int epollFd = -1;
    int wakeFd = -1;
    int timerFd = -1;  // armed for the earliest timer, so the epoll descriptor shows it
    // isCurrent compares this with the calling thread's id. It stays 0 until current() or main()
    // sets it.
    std::atomic<pid_t> ownerTid{0};
    // The process that made the loop. After fork() a child shares the epoll
    // instance with its parent: it must never change the parent's watches.
    const pid_t ownerPid = ::getpid();
    bool foreign() const { return ::getpid() != ownerPid; }
    std::atomic<bool> threadEnded{false};
    std::atomic<bool> stopRequested{false};

    std::mutex lock;
    std::deque<Task> tasks;
    // Maps a watch id to its descriptor and handler. The handler is shared so runOnce can call it
    // after releasing the lock, even if removeWatch erases the entry meanwhile.
    std::map<std::uint64_t, std::pair<int, std::shared_ptr<FdHandler>>> watches;
    std::uint64_t nextId = 1;
    // timerOrder sorts timer ids by due time, and timers maps each id back to that time so
    // cancelTimer can find its entry in the multimap.
    std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> timerOrder;
    std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Task>>> timers;

    // Caller holds lock.
    void armTimerLocked() const {
        if (timerFd < 0 || foreign()) return;
        itimerspec spec{};
        // With no timers the spec stays zero, which disarms the timerfd.
        if (!timerOrder.empty()) {
            auto left = timerOrder.begin()->first - std::chrono::steady_clock::now();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // Example: a timer already overdue gives a negative count, which is raised to 1 ns so
            // the timerfd fires at once instead of being disarmed.
            if (ns < 1) ns = 1;  // zero would disarm
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ::timerfd_settime(timerFd, 0, &spec, nullptr);
    }

    void wake() const {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;  // a full counter still wakes the loop
    }
};

namespace {

// Marks the thread's loop as ended when the thread goes away, so that later
// posts report failure instead of queueing work nobody will run.
struct ThreadLoopHolder {
    std::shared_ptr<RunLoop> loop;
    std::function<void()> onExit;
    // Runs when the thread exits.
    ~ThreadLoopHolder() {
        if (onExit) onExit();
    }
};
thread_local ThreadLoopHolder tLoop;

} // namespace

RunLoop::RunLoop() : mImpl(std::make_unique<Impl>()) {
    // If either call fails its descriptor stays -1, and runOnce and addWatch then do nothing.
    mImpl->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    mImpl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mImpl->epollFd >= 0 && mImpl->wakeFd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        ::epoll_ctl(mImpl->epollFd, EPOLL_CTL_ADD, mImpl->wakeFd, &ev);
        mImpl->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (mImpl->timerFd >= 0) {
            ev.data.u64 = kTimerId;
            ::epoll_ctl(mImpl->epollFd, EPOLL_CTL_ADD, mImpl->timerFd, &ev);
        }
    }
}

RunLoop::~RunLoop() {
    if (mImpl->epollFd >= 0) ::close(mImpl->epollFd);
    if (mImpl->wakeFd >= 0) ::close(mImpl->wakeFd);
    if (mImpl->timerFd >= 0) ::close(mImpl->timerFd);
}

namespace {
// A child made by fork() shares the parent's epoll instances: it must not
// run the parent's loops, or it would take the parent's events. It starts
// afresh with loops of its own.
// The old loops are leaked, not destroyed: removing a watch from an epoll
// instance shared with the parent would remove the parent's watch.
void forgetLoopsAfterFork() {
    // Rebuilt in place because a lock held by another parent thread at fork would never be
    // released in the child.
    new (&gMainLock) std::mutex();
    // Moving into a heap pointer that is never freed empties gMainLoop without dropping the
    // reference, so the old loop is never destroyed.
    new std::shared_ptr<RunLoop>(std::move(gMainLoop));
    // Only the forking thread survives in the child, so only its thread-local slot needs clearing.
    // onExit is cleared so thread exit does not touch the old loop.
    tLoop.onExit = nullptr;
    new std::shared_ptr<RunLoop>(std::move(tLoop.loop));
}
std::once_flag gForkHandler;
void registerForkHandler() {
    // Registered once per process, with a handler for the child only.
    std::call_once(gForkHandler, [] { ::pthread_atfork(nullptr, nullptr, forgetLoopsAfterFork); });
}
} // namespace

std::shared_ptr<RunLoop> RunLoop::current() {
    registerForkHandler();
    if (!tLoop.loop) {
        // The main thread is recognised by its thread id equalling the process id.
        const bool isMainThread = currentTid() == ::getpid();
        if (isMainThread) {
            tLoop.loop = main();
        } else {
            tLoop.loop = std::shared_ptr<RunLoop>(new RunLoop());
            tLoop.loop->mImpl->ownerTid = currentTid();
        }
        Impl* impl = tLoop.loop->mImpl.get();
        std::weak_ptr<RunLoop> weak = tLoop.loop;
        // Holds a weak pointer, so when the thread exits it marks a still-living loop ended and
        // later posts return false.
        tLoop.onExit = [weak, impl] {
            if (auto l = weak.lock()) l->mImpl->threadEnded = true;
            (void)impl;
        };
    }
    return tLoop.loop;
}

std::shared_ptr<RunLoop> RunLoop::main() {
    registerForkHandler();
    std::lock_guard g(gMainLock);
    if (!gMainLoop) {
        gMainLoop = std::shared_ptr<RunLoop>(new RunLoop());
        // The main loop belongs to the thread whose id equals the pid, so only that thread can run
        // it.
        gMainLoop->mImpl->ownerTid = ::getpid();
    }
    return gMainLoop;
}

bool RunLoop::isCurrent() const { return mImpl->ownerTid == currentTid(); }

void RunLoop::run() {
    if (!isCurrent()) return;
    while (!mImpl->stopRequested.exchange(false)) runOnce(-1);
}

bool RunLoop::runFor(std::chrono::milliseconds duration) {
    if (!isCurrent()) return false;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (mImpl->stopRequested.exchange(false)) return true;
        // Truncates toward zero: 0.9 ms left becomes 0, and the call returns false without another
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        runOnce(static_cast<int>(left.count()));
    }
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (!isCurrent()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // After the deadline, done is checked one last time.
        if (left.count() <= 0) return done();
        // Wake at least every 50 ms so that conditions changed by other
        // threads without a post are noticed.
        runOnce(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
}

int RunLoop::runOnce(int timeoutMs) {
    if (!isCurrent() || mImpl->epollFd < 0) return 0;
    Impl& d = *mImpl;
    int ran = 0;
    {
        std::lock_guard g(d.lock);
        // Queued tasks mean epoll must not block.
        if (!d.tasks.empty()) timeoutMs = 0;
        if (!d.timerOrder.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.timerOrder.begin()->first -
                                                                              std::chrono::steady_clock::now());
            // Rounds up by 1 ms so the wait does not end just before the timer is due. Example:
            // 2.4 ms left casts to 2 and waits 3; an overdue timer gives 0.
            long long ms = std::max<long long>(0, left.count() + (left.count() >= 0 ? 1 : 0));
            if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = static_cast<int>(std::min<long long>(ms, INT32_MAX));
        }
    }
    epoll_event events[32];
    // At most 32 events per pass. Any others stay ready for the next call unless their watch is
    // edge-triggered.
    int n = ::epoll_wait(d.epollFd, events, 32, timeoutMs);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0 || id == kTimerId) {
            std::uint64_t counter = 0;
            // The counter is read to clear the readiness of the eventfd or timerfd, so the next
            // wait can block again.
            ssize_t r = ::read(id == 0 ? d.wakeFd : d.timerFd, &counter, sizeof counter);
            (void)r;
            continue;
        }
        // The handler is copied out under the lock and called without it, so it may add or remove
        // watches, including its own.
        std::shared_ptr<FdHandler> handler;
        {
            std::lock_guard g(d.lock);
            auto it = d.watches.find(id);
            if (it != d.watches.end()) handler = it->second.second;
        }
        if (handler) {
            (*handler)(events[i].events);
            ++ran;
        }
    }
    // Timers that are due.
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard g(d.lock);
            // Each due timer is removed before it runs, so cancelling it from inside its own task
            // finds nothing.
            if (d.timerOrder.empty() || d.timerOrder.begin()->first > std::chrono::steady_clock::now()) break;
            auto id = d.timerOrder.begin()->second;
            d.timerOrder.erase(d.timerOrder.begin());
            auto it = d.timers.find(id);
            if (it != d.timers.end()) {
                task = it->second.second;
                d.timers.erase(it);
            }
        }
        if (task && *task) {
            (*task)();
            ++ran;
        }
    }
    {
        std::lock_guard g(d.lock);
        // Rearmed after timers were popped, so the timerfd tracks the new earliest timer.
        d.armTimerLocked();
    }
    // Posted tasks, the ones queued before this point.
    std::deque<Task> batch;
    {
        std::lock_guard g(d.lock);
        // Tasks posted by these tasks wait for the next pass, which does not block because the
        // queue is no longer empty.
        batch.swap(d.tasks);
    }
    for (auto& t : batch) {
        if (t) t();
        ++ran;
    }
    return ran;
}

void RunLoop::stop() {
    mImpl->stopRequested = true;
    mImpl->wake();
}

bool RunLoop::post(Task task) {
    // threadEnded is set only when the thread owning a current() loop exits.
    if (mImpl->threadEnded) return false;
    {
        std::lock_guard g(mImpl->lock);
        mImpl->tasks.push_back(std::move(task));
    }
    mImpl->wake();
    return true;
}

std::uint64_t RunLoop::addWatch(int fd, std::uint32_t events, FdHandler handler) {
    // Returns 0 on failure. A loop inherited through fork refuses new watches.
    if (fd < 0 || mImpl->epollFd < 0 || mImpl->foreign()) return 0;
    std::uint64_t id;
    {
        std::lock_guard g(mImpl->lock);
        id = mImpl->nextId++;
        // The entry is stored before epoll_ctl so that an event arriving at once finds its
        // handler. It is erased again if the add fails.
        mImpl->watches[id] = {fd, std::make_shared<FdHandler>(std::move(handler))};
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(mImpl->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        std::lock_guard g(mImpl->lock);
        mImpl->watches.erase(id);
        return 0;
    }
    return id;
}

void RunLoop::removeWatch(std::uint64_t watchId) {
    // Callers remove a watch before they close its descriptor, so the number
    // still names the watched file here.
    std::shared_ptr<FdHandler> old;
    // old is declared before the guard, so the handler is destroyed after the lock is released.
    std::lock_guard g(mImpl->lock);
    auto it = mImpl->watches.find(watchId);
    if (it == mImpl->watches.end()) return;
    // In a forked child the shared epoll instance is left untouched and only the table entry is
    // dropped.
    if (!mImpl->foreign()) ::epoll_ctl(mImpl->epollFd, EPOLL_CTL_DEL, it->second.first, nullptr);
    old = std::move(it->second.second);
    mImpl->watches.erase(it);
}

int RunLoop::pollDescriptor() const { return mImpl->epollFd; }

std::uint64_t RunLoop::addTimer(std::chrono::milliseconds delay, Task task) {
    const auto when = std::chrono::steady_clock::now() + delay;
    std::uint64_t id;
    {
        std::lock_guard g(mImpl->lock);
        id = mImpl->nextId++;
        mImpl->timers[id] = {when, std::make_shared<Task>(std::move(task))};
        mImpl->timerOrder.emplace(when, id);
        mImpl->armTimerLocked();
    }
    // Wakes a loop blocked with an older timeout. This matters when no timerfd exists to fire on
    // its own.
    mImpl->wake();
    return id;
}

void RunLoop::cancelTimer(std::uint64_t timerId) {
    std::lock_guard g(mImpl->lock);
    auto it = mImpl->timers.find(timerId);
    if (it == mImpl->timers.end()) return;
    // Several timers can share a time point, so the entry is matched by id within that range.
    auto range = mImpl->timerOrder.equal_range(it->second.first);
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second == timerId) {
            mImpl->timerOrder.erase(o);
            break;
        }
    }
    mImpl->timers.erase(it);
    mImpl->armTimerLocked();
}

// ---- Delivery ----

Delivery Delivery::direct() {
    Delivery d;
    // Runs the function at once on the delivering thread.
    d.mExecutor = [](std::function<void()> fn) { fn(); };
    return d;
}

Delivery Delivery::onRunLoop(std::shared_ptr<RunLoop> loop) {
    Delivery d;
    d.mExecutor = [loop = std::move(loop)](std::function<void()> fn) {
        // With a null loop, or a loop whose thread has ended, the function is dropped.
        if (loop) loop->post(std::move(fn));
    };
    return d;
}

Delivery Delivery::onMainThread() {
    Delivery d;
    d.mExecutor = [](std::function<void()> fn) {
        // The executor is copied under the lock and called without it.
        Executor executor;
        {
            std::lock_guard g(gExecutorLock);
            executor = gMainExecutor;
        }
        if (executor) {
            executor(std::move(fn));
            return;
        }
        auto installed = ZKMainThread::dispatcher();
        // Order of choice: an executor set by setMainThreadExecutor, then the ZKMainThread
        // dispatcher when it is not defaultLoop(), and otherwise the main RunLoop.
        if (installed && installed.get() != &ZKMainThread::defaultLoop())
            installed->post(std::move(fn));
        else
            RunLoop::main()->post(std::move(fn));
    };
    return d;
}

Delivery Delivery::via(Executor executor) {
    Delivery d;
    d.mExecutor = std::move(executor);
    return d;
}

void Delivery::deliver(std::function<void()> fn) const {
    // A Delivery with no executor drops the function.
    if (mExecutor) mExecutor(std::move(fn));
}

void setMainThreadExecutor(Delivery::Executor executor) {
    std::lock_guard g(gExecutorLock);
    gMainExecutor = std::move(executor);
}

} // namespace zk::dobjects
