// The processor load monitor: tick arithmetic, the delegate, failures, and a
// one-second window with one core kept busy against a parallel reading of
// /proc/stat made here.
#include "MachineTrees.h"

#include "ZKUProcessors.h"
#include "zk/SystemPaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>

using namespace zk;

namespace {

// Collects every usage report and every failure. The mutex guards both vectors because the timer
// test reads them while reports may still be arriving from the monitor's timer. Failures are
// joined as "description / reason" so a test can match the description by prefix.
struct Recorder : ZKUProcessorsDelegate {
    std::mutex lock;
    std::vector<std::vector<float>> calls;
    std::vector<std::string> failures;
    void updateProcessorUsage(const std::vector<float>& usage) override {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(usage);
    }
    void processorUsageFailed(const std::string& d, const std::string& s) override {
        std::lock_guard<std::mutex> g(lock);
        failures.push_back(d + " / " + s);
    }
};

// The test's own reading of /proc/stat: per cpu, busy and total jiffies.
// Busy is everything but idle and I/O wait; guest time is already inside user.
std::vector<std::pair<double, double>> rawReading() {
    std::ifstream in("/proc/stat");
    std::vector<std::pair<double, double>> out;
    std::string line;
    while (std::getline(in, line)) {
        // Keeps only per-processor lines, where the fourth character is a digit. "cpu0" passes,
        // while the aggregate "cpu " line, "intr" and a name such as "cpuX" are skipped.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !isdigit(static_cast<unsigned char>(line[3]))) continue;
        std::istringstream f(line);
        std::string name;
        // Zero-initialised, so columns that a short line lacks count as 0 instead of leaving
        // garbage.
        double v[8] = {};
        f >> name;
        for (double& x : v) f >> x;
        // The fourth and fifth columns of /proc/stat are idle and I/O wait, so together they form
        // the idle share.
        double idle = v[3] + v[4];
        // Busy is user, nice, system, irq, softirq and steal. Each entry is pushed as (busy,
        // total).
        double busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        out.emplace_back(busy, busy + idle);
    }
    return out;
}

} // namespace

TEST(Processors, TickArithmetic) {
    // The expected values show that the third field is the idle one. For a alone (no previous
    // sample): (100+50+0)/1000 = 0.15. For b minus a, the deltas are 60, 20, 20, 20, so busy is
    // 100 out of 120.
    ZKProcessorTicks a{100, 50, 850, 0}, b{160, 70, 870, 20};
    EXPECT_FLOAT_EQ(ZKUProcessors::loadBetween(nullptr, a), 0.15f);
    EXPECT_FLOAT_EQ(ZKUProcessors::loadBetween(&a, b), 100.0f / 120.0f);
    EXPECT_EQ(ZKUProcessors::loadBetween(&a, a), 0.0f) << "counters that did not move: 0, not NaN";
    // Counters that decrease are not turned into a negative or huge load; the load reads 0.
    EXPECT_EQ(ZKUProcessors::loadBetween(&b, a), 0.0f) << "counters that went backwards";
    // With no previous sample and all-zero counters the total is 0, and the result is 0 rather
    // than a division by zero.
    EXPECT_EQ(ZKUProcessors::loadBetween(nullptr, ZKProcessorTicks{}), 0.0f);

    // The aggregate "cpu " line, the "intr" line and "cpuX" are ignored, which leaves exactly two
    // processors.
    auto parsed = ZKUProcessors::parseProcStat(
        "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 10 1 20 300 7 2 3 4 0 0\ncpu1 1 2 3 4\nintr 1 2\ncpuX 1 2 3 4\n");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].user, 10u);
    EXPECT_EQ((*parsed)[0].nice, 1u);
    // Irq, softirq and steal are folded into system: 20 + 2 + 3 + 4 = 29.
    EXPECT_EQ((*parsed)[0].system, 20u + 2 + 3 + 4);
    // I/O wait is folded into idle: 300 + 7 = 307.
    EXPECT_EQ((*parsed)[0].idle, 307u);
    // A per-processor line with only the first four counters is still accepted.
    EXPECT_EQ((*parsed)[1].idle, 4u);
    EXPECT_FALSE(ZKUProcessors::parseProcStat("cpu 1 2 3 4\nintr 5\n")) << "no per-processor lines";
    // One line with too few counters rejects the whole text, not just that line.
    EXPECT_FALSE(ZKUProcessors::parseProcStat("cpu0 1 2\n")) << "truncated line";
    EXPECT_FALSE(ZKUProcessors::parseProcStat(""));
}

TEST(Processors, ReportsOnlyPhysicalCoresAndTellsTheDelegate) {
    machinetest::TempDir dir;
    machinetest::buildTree("laptop", dir.path()); // 2 cores, 4 threads
    // The sys and proc roots are process-wide, so they are pointed at the fake tree here and reset
    // to "" at the end for the tests that follow.
    SystemPaths::setSysRootForTesting(dir.path() + "/sys");
    SystemPaths::setProcRootForTesting(dir.path() + "/proc");
    {
        ZKUProcessors monitor;
        // Counts physical cores from the tree (2), not the 4 hardware threads.
        EXPECT_EQ(monitor.numCPUs(), 2u);
        Recorder r;
        int posted = 0;
        // The poster runs each job inline and counts it. Delegate calls therefore finish inside
        // checkCPUUsage and can be counted right after it returns.
        monitor.setDelegate(&r).setMainThreadPoster([&](std::function<void()> f) {
            ++posted;
            f();
        });
        auto first = monitor.checkCPUUsage();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->size(), 2u) << "the host has 4 entries, only the cores count";
        EXPECT_FLOAT_EQ((*first)[0], 1515.0f / 21555.0f); // since boot: (1000+5+510) / (1515+20040)
        // The counters did not move: every core 0.
        auto second = monitor.checkCPUUsage();
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, (std::vector<float>{0.0f, 0.0f}));
        // Each successful check posts exactly one delegate call through the poster.
        EXPECT_EQ(posted, 2);
        EXPECT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(monitor.lastUsage(), *second);

        // Without the counters: nullopt and the delegate hears why.
        SystemPaths::setProcRootForTesting(dir.path() + "/nowhere");
        EXPECT_FALSE(monitor.checkCPUUsage());
        ASSERT_EQ(r.failures.size(), 1u);
        // The failure carries a fixed description, and its reason begins with "Error: ".
        EXPECT_EQ(r.failures[0].rfind("Could not get CPU load information / Error: ", 0), 0u);
        monitor.setDelegate(nullptr);
        // Without a delegate a failed check still returns nullopt and does not crash.
        EXPECT_FALSE(monitor.checkCPUUsage()) << "no delegate: still answered";
    }
    SystemPaths::setSysRootForTesting("");
    SystemPaths::setProcRootForTesting("");
}

TEST(Processors, UnknownTopologyIsOneCore) {
    machinetest::TempDir dir;
    // Only unreadable cpuinfo and no sys tree exist, so the count falls back to 1 instead of 0.
    machinetest::put(dir.path(), "proc/cpuinfo", "garbage\n");
    SystemPaths::setSysRootForTesting(dir.path() + "/sys");
    SystemPaths::setProcRootForTesting(dir.path() + "/proc");
    EXPECT_EQ(ZKUProcessors::physicalCPUCount(), 1u);
    SystemPaths::setSysRootForTesting("");
    SystemPaths::setProcRootForTesting("");
}

TEST(Processors, TimerFiresUntilStopped) {
    Recorder r;
    {
        ZKUProcessors monitor;
        // A 0.02 s interval over 200 ms gives about 10 reports. The 3 to 15 bounds leave room for
        // scheduling delays.
        monitor.setDelegate(&r).startMonitoringUsage(0.02f);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } // the destructor stops the timer
    // The recorder is read under its own lock, matching how reports are appended.
    std::lock_guard<std::mutex> g(r.lock);
    EXPECT_GE(r.calls.size(), 3u);
    EXPECT_LE(r.calls.size(), 15u);
}

TEST(Processors, OneBusyCoreAgreesWithAParallelReading) {
    ZKUProcessors monitor;
    // This first check sets the monitor's baseline. rawReading follows at once, so both windows
    // start nearly together.
    ASSERT_TRUE(monitor.checkCPUUsage());
    auto before = rawReading();

    // The spinner is pinned to processor 0 so that one known core is kept busy for the whole
    // window.
    cpu_set_t only0;
    CPU_ZERO(&only0);
    CPU_SET(0, &only0);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        ::sched_setaffinity(0, sizeof only0, &only0);
        // The volatile counter keeps the busy loop from being optimised away.
        volatile unsigned long x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The monitor's sample and the parallel reading are taken back to back, so both cover about
    // the same second.
    auto usage = monitor.checkCPUUsage();
    auto after = rawReading();
    stop = true;
    spinner.join();

    ASSERT_TRUE(usage);
    // The monitor reports physical cores, which can be fewer than the kernel's processor entries.
    // The comparison is by index over the monitor's count.
    ASSERT_GE(after.size(), usage->size());
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < usage->size(); ++i) {
        double total = after[i].second - before[i].second;
        // A processor whose total did not move is expected at 0, the same rule loadBetween
        // follows.
        double expected = total > 0 ? (after[i].first - before[i].first) / total : 0.0;
        // The 0.05 tolerance absorbs the small skew between the two readings.
        EXPECT_NEAR((*usage)[i], expected, 0.05) << "core " << i;
    }
    EXPECT_GT((*usage)[0], 0.8f) << "the busy core";
}

// More physical cores than the kernel lists processors (some taken off
// line): the missing ones read 0 instead of reading past the list.
TEST(Processors, FewerHostEntriesThanCores) {
    machinetest::TempDir dir;
    machinetest::buildTree("desktop", dir.path()); // 4 cores
    // Only two processors are listed. cpu0 is busy 10+0+10 = 20 of 100, giving 0.2, and cpu1 is
    // 5+0+5 = 10 of 100, giving 0.1.
    machinetest::put(dir.path(), "proc/stat", "cpu  1 1 1 1\ncpu0 10 0 10 80\ncpu1 5 0 5 90\n");
    SystemPaths::setSysRootForTesting(dir.path() + "/sys");
    SystemPaths::setProcRootForTesting(dir.path() + "/proc");
    {
        ZKUProcessors monitor;
        ASSERT_EQ(monitor.numCPUs(), 4u);
        auto usage = monitor.checkCPUUsage();
        ASSERT_TRUE(usage);
        EXPECT_EQ(*usage, (std::vector<float>{0.2f, 0.1f, 0.0f, 0.0f}));
    }
    SystemPaths::setSysRootForTesting("");
    SystemPaths::setProcRootForTesting("");
}
