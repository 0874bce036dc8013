/*
 * Checks how tasks reach the main thread. Tasks posted from a worker wait in the queue until the
 * adopted thread processes them. postAndWait blocks its caller until the task has run, passes on
 * the task's exception, and answers false when the task is dropped. runFor, quit and processEvents
 * limit how long a loop keeps running.
 */
#include "zk/ZKMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace zk;
using namespace std::chrono_literals;

TEST(ZKMainThread, PostedTasksRunOnTheMainThread) {
    auto& loop = ZKMainThread::defaultLoop();
    loop.adoptCurrentThread();
    EXPECT_TRUE(ZKMainThread::isMainThread());
    std::atomic<int> count{0};
    std::thread::id ranOn;
    std::thread worker([&] {
        EXPECT_FALSE(ZKMainThread::isMainThread());
        for (int i = 0; i < 10; ++i)
            ZKMainThread::post([&] { ++count; ranOn = std::this_thread::get_id(); });
    });
    // Joining first shows that posting runs nothing by itself: count stays 0 until processEvents
    // on this thread runs the ten queued tasks and reports how many it ran.
    worker.join();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(loop.processEvents(), 10u);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ZKMainThread, PostAndWaitFromAWorker) {
    auto& loop = ZKMainThread::defaultLoop();
    loop.adoptCurrentThread();
    std::atomic<bool> workerDone{false};
    int value = 0;
    std::thread worker([&] {
        EXPECT_TRUE(ZKMainThread::postAndWait([&] { value = 42; }));
        EXPECT_EQ(value, 42);
        EXPECT_THROW(ZKMainThread::postAndWait([] { throw std::runtime_error("x"); }), std::runtime_error);
        workerDone = true;
    });
    // The worker blocks inside postAndWait until this thread runs its task, so the main thread
    // must keep the loop turning; runUntil answers true once workerDone holds within 5 s.
    EXPECT_TRUE(loop.runUntil([&] { return workerDone.load(); }, 5s));
    worker.join();

    // On the main thread it runs at once.
    bool ran = false;
    EXPECT_TRUE(ZKMainThread::postAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(ZKMainThread, InstalledDispatcherAndDroppedTasks) {
    auto loop = std::make_shared<EventLoopDispatcher>();
    ZKMainThread::install(loop);
    EXPECT_EQ(ZKMainThread::dispatcher(), loop);
    std::atomic<bool> answered{false};
    bool result = true;
    std::thread worker([&] {
        result = ZKMainThread::postAndWait([] {});
        answered = true;
    });
    // Waits until the worker's task sits in the queue, so that dropping the loop discards a queued
    // task whose waiter must then be released with false.
    while (loop->pending() == 0)
        std::this_thread::sleep_for(1ms);
    ZKMainThread::install(nullptr);
    loop.reset(); // drops the queued task: the waiter is released
    worker.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(result);
}

TEST(ZKMainThread, RunForStopsAndQuitEndsEarly) {
    EventLoopDispatcher loop;
    auto t = std::chrono::steady_clock::now();
    loop.post([] {});
    loop.post([&] { loop.quit(); });
    loop.post([] {});
    // quit in the second task stops runFor after two tasks, long before 5 s; the third stays
    // pending and the next runFor runs just that one.
    EXPECT_EQ(loop.runFor(5s), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
    EXPECT_EQ(loop.pending(), 1u);
    EXPECT_EQ(loop.runFor(30ms), 1u);

    // A task that keeps posting itself cannot hold processEvents forever.
    std::function<void()> again = [&] { loop.post(again); };
    loop.post(again);
    // Each run of again queues one more copy, yet processEvents returns after at most 16 tasks.
    EXPECT_LE(loop.processEvents(), 16u);
}
