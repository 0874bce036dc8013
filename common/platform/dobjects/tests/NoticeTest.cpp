// Broadcast notices between processes: delivery, filters, order and who may
// hear whom.
#include "PeerProcess.h"

#include "zk/ZKMainThread.h"
#include "zk/dobjects/DistributedNotificationCenter.h"
#include "zk/dobjects/RunLoop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zk;
using namespace zk::dobjects;
using namespace zk::dobjects::testing;
using namespace std::chrono_literals;

namespace {

// User ids that the root-only test gives its peers through --as-uid. kStranger differs from both
// kNobody and root, so by default neither listener accepts the notices it posts.
constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 65533;

struct Collected {
    std::vector<Notification> notices;
    std::uint64_t id = 0;
};

} // namespace

// Two observers share one name, and b only takes object "disk2". Three posts reach `all` as disk1
// then disk2, and the ".other" name is a different notice, so names match exactly rather than by
// prefix.
TEST(Notices, ReachObserversOfThisProcessOnTheirRunLoop) {
    auto& center = DistributedNotificationCenter::defaultCenter();
    const std::string name = uniqueName("notice-local");
    std::vector<Notification> all, filtered;
    const auto loop = RunLoop::current();
    // Delivery is checked against the loop that was current when the observer was added, not
    // against whichever thread posted.
    const auto a = center.addObserver(name, [&](const Notification& n) {
        EXPECT_TRUE(loop->isCurrent());
        all.push_back(n);
    });
    const auto b = center.addObserver(name, [&](const Notification& n) { filtered.push_back(n); }, "disk2");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // rfind(prefix, 0) == 0 is a starts-with test on the listener's name.
    EXPECT_EQ(center.listenerName().rfind(DistributedNotificationCenter::kListenerPrefix, 0), 0u);

    const Value info = Value::dictionary({{"code", "-4"}, {"when", Date{100}}, {"bytes", Data{1, 2, 3}}});
    // The return value is the number of listeners reached, and this process's own listener counts,
    // so it is at least 1 here. A refused notice answers -1.
    EXPECT_GE(center.postNotification(name, "disk1", info), 1);
    EXPECT_GE(center.postNotification(name, "disk2"), 1);
    EXPECT_GE(center.postNotification(name + ".other", "disk2"), 1);
    // Observers only run while the loop spins, so the vectors stay empty until runUntil services
    // the deliveries or the 5 s limit passes.
    ASSERT_TRUE(loop->runUntil([&] { return all.size() >= 2 && !filtered.empty(); }, 5000ms));
    ASSERT_EQ(all.size(), 2u);
    // Notices arrive in posting order, with the sender's pid and effective uid stamped on each.
    EXPECT_EQ(all[0].object, "disk1");
    EXPECT_EQ(all[0].userInfo, info);
    EXPECT_EQ(all[0].senderPid, ::getpid());
    EXPECT_EQ(all[0].senderUid, ::geteuid());
    EXPECT_EQ(all[1].object, "disk2");
    // A post without userInfo is delivered with a null value, not an empty dictionary.
    EXPECT_TRUE(all[1].userInfo.isNull());
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].object, "disk2");

    // After removal nothing more arrives for that observer.
    center.removeObserver(a);
    // Both observers are in this process, so waiting for b's copy also gives the removed observer
    // a its chance. `all` staying at 2 then shows that the removal took effect.
    center.postNotification(name, "disk2");
    ASSERT_TRUE(loop->runUntil([&] { return filtered.size() >= 2; }, 5000ms));
    EXPECT_EQ(all.size(), 2u);
    center.removeObserver(b);

    // Oversized and malformed notices are refused at the poster.
    EXPECT_EQ(center.postNotification(name, "", Value::dictionary({{"blob", Data(kMaxNoticeSize, 0)}})), -1);
    // userInfo must be a dictionary; any other value is refused at the poster with -1, as is an
    // empty name.
    EXPECT_EQ(center.postNotification(name, "", Value("not a dictionary")), -1);
    EXPECT_EQ(center.postNotification(""), -1);
}

// Each peer observes the name and prints "NOTICE <object> <k> <senderUid>" for every notice,
// exiting after three. Each post must therefore reach at least the two peers.
TEST(Notices, ReachEveryListeningProcessInOrder) {
    const std::string name = uniqueName("notice-procs");
    PeerProcess first({"listen", name, "--count", "3"});
    PeerProcess second({"listen", name, "--count", "3"});
    // A peer prints LISTENING only after its addObserver, so posting earlier could miss it.
    ASSERT_TRUE(first.waitFor("LISTENING"));
    ASSERT_TRUE(second.waitFor("LISTENING"));
    auto& center = DistributedNotificationCenter::defaultCenter();
    for (const char* k : {"one", "two", "three"}) EXPECT_GE(center.postNotification(name, "obj", Value::dictionary({{"k", k}})), 2);
    for (PeerProcess* p : {&first, &second}) {
        // Each peer sees all three notices in posting order, stamped with this process's effective
        // uid.
        EXPECT_EQ(p->readLine().value_or(""), "NOTICE obj one " + std::to_string(::geteuid()));
        EXPECT_EQ(p->readLine().value_or(""), "NOTICE obj two " + std::to_string(::geteuid()));
        EXPECT_EQ(p->readLine().value_or(""), "NOTICE obj three " + std::to_string(::geteuid()));
        // The peer exits 0 once it has seen its third notice.
        EXPECT_EQ(p->wait(), 0);
    }

    // And from another process to this one.
    std::vector<Notification> got;
    // The observer is registered before the poster starts, so the peer's post already counts this
    // process as a listener.
    center.addObserver(name, [&](const Notification& n) { got.push_back(n); });
    PeerProcess poster({"post", name, "from-peer", "hello"});
    ASSERT_TRUE(poster.waitFor("POSTED"));
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !got.empty(); }, 5000ms));
    EXPECT_EQ(got[0].object, "from-peer");
    EXPECT_EQ(got[0].userInfo["k"].toString(), "hello");
    // The sender's pid is the peer's own pid, as this process sees it.
    EXPECT_EQ(got[0].senderPid, poster.pid());
}

// Root runs one peer as kNobody and another as kStranger. A listener hears its own user and root,
// plus any uid it accepts explicitly.
TEST(Notices, ListenersHearTheirOwnUserAndRootOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run listeners and posters as other users";
    const std::string name = uniqueName("notice-uids");
    auto& center = DistributedNotificationCenter::defaultCenter();
    std::vector<Notification> here;
    center.addObserver(name, [&](const Notification& n) { here.push_back(n); });

    PeerProcess nobody({"listen", name, "--count", "2", "--as-uid", std::to_string(kNobody)});
    ASSERT_TRUE(nobody.waitFor("LISTENING"));
    // Another user's notice reaches neither the nobody listener nor root's.
    PeerProcess stranger({"post", name, "x", "stranger", "--as-uid", std::to_string(kStranger)});
    // The stranger's post has finished before root posts. If it had been delivered, it would come
    // before root1 in nobody's output and in `here`.
    ASSERT_TRUE(stranger.waitFor("POSTED"));
    // Root's notices reach every listener.
    EXPECT_GE(center.postNotification(name, "x", Value::dictionary({{"k", "root1"}})), 2);
    EXPECT_GE(center.postNotification(name, "x", Value::dictionary({{"k", "root2"}})), 2);
    // The trailing 0 is the sender uid, which is root.
    EXPECT_EQ(nobody.readLine().value_or(""), "NOTICE x root1 0");
    EXPECT_EQ(nobody.readLine().value_or(""), "NOTICE x root2 0");
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return here.size() >= 2; }, 5000ms));
    for (const auto& n : here) EXPECT_NE(n.userInfo["k"].toString(), "stranger");

    // A user the listener accepts explicitly is heard (the device server
    // accepts the user it serves).
    center.acceptSenderUid(kStranger);
    PeerProcess accepted({"post", name, "x", "accepted", "--as-uid", std::to_string(kStranger)});
    ASSERT_TRUE(accepted.waitFor("POSTED"));
    ASSERT_TRUE(RunLoop::current()->runUntil(
        [&] { return !here.empty() && here.back().userInfo["k"].toString() == "accepted"; }, 5000ms));
    EXPECT_EQ(here.back().senderUid, kStranger);
}

// Recorder counts every task routed through the installed dispatcher and runs it on the main
// RunLoop.
TEST(Notices, MainThreadDeliveryGoesThroughTheInstalledDispatcher) {
    // Stands for the GUI application's dispatcher over its own event loop.
    struct Recorder : MainThreadDispatcher {
        std::atomic<int> posts{0};
        void post(std::function<void()> task) override {
            ++posts;
            RunLoop::main()->post(std::move(task));
        }
        // The main thread is whichever thread runs RunLoop::main().
        bool isMainThread() const override { return RunLoop::main()->isCurrent(); }
    };
    auto recorder = std::make_shared<Recorder>();
    ZKMainThread::install(recorder);
    auto& center = DistributedNotificationCenter::defaultCenter();
    const std::string name = uniqueName("notice-main");
    bool onMain = false;
    const auto id = center.addObserver(
        name, [&](const Notification&) { onMain = RunLoop::main()->isCurrent(); }, {}, Delivery::onMainThread());
    // An observer added on the main thread without a delivery takes the
    // same route.
    bool defaultRoute = false;
    // No Delivery is given here, yet posts >= 2 below requires that this observer also went
    // through the Recorder.
    const auto id2 = center.addObserver(name, [&](const Notification&) { defaultRoute = true; });
    center.postNotification(name);
    // Recorder's tasks run only while the main loop spins. This relies on the test thread's
    // current loop being that loop.
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return onMain && defaultRoute; }, 5000ms));
    EXPECT_GE(recorder->posts.load(), 2);
    center.removeObserver(id);
    center.removeObserver(id2);
    // Clearing the dispatcher keeps later tests off this Recorder, which outlives the test only
    // through this installation.
    ZKMainThread::install(nullptr);
}
