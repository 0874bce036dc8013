// ZKUProcessors measures the load of each physical processor core at a fixed
// interval from the kernel's tick counters (/proc/stat) and hands the values,
// fractions between 0 and 1, to a delegate. The first reading gives the
// average since the system started, every later one the load over the
// interval since the reading before.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zk {

class ZKUProcessorsDelegate {
public:
    virtual ~ZKUProcessorsDelegate() = default;
    virtual void updateProcessorUsage(const std::vector<float>& usage) = 0;
    // The tick counters could not be read. The application shows
    // "Could not get CPU load information" with the suggestion and quits.
    virtual void processorUsageFailed(const std::string& /*description*/, const std::string& /*suggestion*/) {}
};

// Per processor: user, system, idle, nice (busy time of interrupts and
// stolen time counts as system, waiting for I/O as idle).
struct ZKProcessorTicks {
    std::uint64_t user = 0, system = 0, idle = 0, nice = 0;
};

class ZKUProcessors {
public:
    // Runs a function on the main thread and waits until it has run; by
    // default the function runs on the calling thread.
    using MainThreadPoster = std::function<void(std::function<void()>)>;

    // Reads the core count ("hw.physicalcpu": physical cores, 1 when unknown).
    ZKUProcessors();
    // Stops the timer and waits for it.
    ~ZKUProcessors();
    ZKUProcessors(const ZKUProcessors&) = delete;
    ZKUProcessors& operator=(const ZKUProcessors&) = delete;

    ZKUProcessors& setDelegate(ZKUProcessorsDelegate* delegate);
    ZKUProcessors& setMainThreadPoster(MainThreadPoster poster);

    // Starts a repeating timer thread whose every firing calls updateCPUUsage.
    ZKUProcessors& startMonitoringUsage(float seconds);
    void stopMonitoring();
    void updateCPUUsage();

    // One reading: mNumCPUs fractions (host order), or nullopt when the
    // counters cannot be read (the delegate hears of the failure).
    std::optional<std::vector<float>> checkCPUUsage();

    unsigned numCPUs() const { return mNumCPUs; }
    std::vector<float> lastUsage() const;

    // "hw.physicalcpu": physical cores of this machine, 1 when unknown.
    static unsigned physicalCPUCount();
    // The per-processor tick lines ("cpuN ...") of /proc/stat in order.
    static std::optional<std::vector<ZKProcessorTicks>> readProcessorTicks();
    static std::optional<std::vector<ZKProcessorTicks>> parseProcStat(const std::string& text);
    // The load of one core from two readings (no previous: since boot);
    // 0 when the counters did not move or went backwards.
    static float loadBetween(const ZKProcessorTicks* previous, const ZKProcessorTicks& now);

private:
    void timerLoop(std::chrono::microseconds interval);

    mutable std::mutex mCPUUsageLock;
    std::vector<float> mCPUUsage;
    unsigned mNumCPUs = 1;
    std::optional<std::vector<ZKProcessorTicks>> lastProcessorInfo;

    std::mutex mDelegateLock;
    ZKUProcessorsDelegate* delegate = nullptr;
    MainThreadPoster mPoster;

    std::mutex mTimerLock;
    std::condition_variable mTimerWake;
    bool mTimerStop = false;
    std::thread updateTimer;
};

} // namespace zk
