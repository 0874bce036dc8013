/*
 * Measures the load on each processor by sampling the kernel's per-CPU tick counters and comparing
 * each sample with the one before. startMonitoringUsage starts a timer thread whose timerLoop
 * calls checkCPUUsage once per interval. Each call parses the stat file, turns tick differences
 * into fractions from 0 to 1 and stores them under mCPUUsageLock. It then hands them to the
 * delegate, either directly or through the main-thread poster. The delegate and poster are guarded
 * by mDelegateLock and the timer by mTimerLock, so the setters may be called while sampling runs.
 */
#include "ZKUProcessors.h"

#include "ZKMachineFacts.h"
#include "zk/SystemPaths.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

namespace zk {

unsigned ZKUProcessors::physicalCPUCount() {
    unsigned n = ZKMachineFacts::readCPU().physicalCores;
    // A count of 0 from the reader becomes 1, so mCPUUsage always has at least one slot.
    return n > 0 ? n : 1;
}

ZKUProcessors::ZKUProcessors() : mNumCPUs(physicalCPUCount()) { mCPUUsage.assign(mNumCPUs, 0.0f); }

ZKUProcessors::~ZKUProcessors() { stopMonitoring(); }

ZKUProcessors& ZKUProcessors::setDelegate(ZKUProcessorsDelegate* d) {
    std::lock_guard<std::mutex> g(mDelegateLock);
    delegate = d;
    return *this;
}

ZKUProcessors& ZKUProcessors::setMainThreadPoster(MainThreadPoster poster) {
    std::lock_guard<std::mutex> g(mDelegateLock);
    mPoster = std::move(poster);
    return *this;
}

ZKUProcessors& ZKUProcessors::startMonitoringUsage(float seconds) {
    // Any running timer is stopped and joined first, so only one timer thread exists at a time.
    stopMonitoring();
    // A non-positive or absurd interval would spin: at least 10 ms.
    double s = std::isfinite(seconds) ? std::max(0.01, static_cast<double>(seconds)) : 2.0;
    s = std::min(s, 86400.0);
    std::lock_guard<std::mutex> g(mTimerLock);
    mTimerStop = false;
    updateTimer = std::thread([this, s] { timerLoop(std::chrono::microseconds(static_cast<long long>(s * 1e6))); });
    return *this;
}

void ZKUProcessors::stopMonitoring() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(mTimerLock);
        mTimerStop = true;
        t = std::move(updateTimer);
    }
    mTimerWake.notify_all();
    // A delegate that stops monitoring from inside its update is running on the timer thread
    // itself. Joining a thread from itself throws, so that thread is detached instead and exits
    // once it sees mTimerStop.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

void ZKUProcessors::timerLoop(std::chrono::microseconds interval) {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock<std::mutex> g(mTimerLock);
    while (!mTimerStop) {
        // The predicate makes a stop request end the wait at once; the call returns true only when
        // stopped.
        if (mTimerWake.wait_until(g, next, [&] { return mTimerStop; })) break;
        // The lock is dropped while sampling so stopMonitoring can take it and set mTimerStop
        // without waiting for a slow update.
        g.unlock();
        updateCPUUsage();
        g.lock();
        next += interval;
        auto now = std::chrono::steady_clock::now();
        // With a 1 s interval started at t, an update that ends at t+3.5 s moves next from t+2 s
        // to t+4.5 s.
        if (next < now) next = now + interval; // a slow delegate skips firings instead of bunching them
    }
}

void ZKUProcessors::updateCPUUsage() { checkCPUUsage(); }

std::vector<float> ZKUProcessors::lastUsage() const {
    std::lock_guard<std::mutex> g(mCPUUsageLock);
    return mCPUUsage;
}

std::optional<std::vector<ZKProcessorTicks>> ZKUProcessors::parseProcStat(const std::string& text) {
    std::vector<ZKProcessorTicks> out;
    std::istringstream in(text);
    std::string line;
    bool any = false;
    // Only "cpuN" lines count, and the aggregate "cpu " line fails the digit check. Entries keep
    // file order, so index i is the i-th such line, not processor N.
    while (std::getline(in, line) && out.size() < 65536) {
        // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream f(line);
        std::string name;
        f >> name;
        std::uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int got = 0;
        while (got < 8 && (f >> v[got])) ++got;
        // A cpu line with fewer than four numbers fails the whole parse rather than giving a
        // partial list.
        if (got < 4) return std::nullopt;
        any = true;
        ZKProcessorTicks t;
        t.user = v[0];
        t.nice = v[1];
        t.system = v[2] + v[5] + v[6] + v[7];
        // For "cpu0 100 5 50 800 20 3 2 0" this gives user 100, nice 5, system 50+3+2+0=55 and
        // idle 800+20=820.
        t.idle = v[3] + v[4];
        out.push_back(t);
    }
    if (!any) return std::nullopt;
    return out;
}

std::optional<std::vector<ZKProcessorTicks>> ZKUProcessors::readProcessorTicks() {
    // 16u << 20 is 16 MiB.
    auto text = ZKMachineFacts::readText(SystemPaths::procRoot() + "/stat", 16u << 20);
    if (!text) return std::nullopt;
    return parseProcStat(*text);
}

float ZKUProcessors::loadBetween(const ZKProcessorTicks* previous, const ZKProcessorTicks& now) {
    double busy, total;
    if (previous) {
        // Counters that went backwards (a processor taken off line and back)
        // give no interval to measure.
        if (now.user < previous->user || now.system < previous->system || now.nice < previous->nice ||
            now.idle < previous->idle)
            return 0.0f;
        busy = static_cast<double>((now.user - previous->user) + (now.system - previous->system) +
                                   (now.nice - previous->nice));
        // With the example's previous sample and a new one of user 150, system 65, nice 5, idle
        // 900: busy is 50+10+0=60, total is 60+80=140, and the load is about 0.43.
        total = busy + static_cast<double>(now.idle - previous->idle);
    } else {
        // Without a previous sample, the load is the average since the counters started.
        busy = static_cast<double>(now.user + now.system + now.nice);
        total = busy + static_cast<double>(now.idle);
    }
    if (total <= 0) return 0.0f;
    float load = static_cast<float>(busy / total);
    return std::isfinite(load) ? load : 0.0f;
}

std::optional<std::vector<float>> ZKUProcessors::checkCPUUsage() {
    auto info = readProcessorTicks();
    if (!info) {
        ZKUProcessorsDelegate* d;
        {
            std::lock_guard<std::mutex> g(mDelegateLock);
            d = delegate;
        }
        if (d) d->processorUsageFailed("Could not get CPU load information",
                                       "Error: " + std::string(std::strerror(errno ? errno : EIO)));
        return std::nullopt;
    }
    std::vector<float> result;
    {
        std::lock_guard<std::mutex> g(mCPUUsageLock);
        for (unsigned i = 0; i < mNumCPUs; ++i) {
            float load = 0.0f;
            // Processors beyond those parsed get 0. A processor with no previous entry is measured
            // from the counters' start.
            if (i < info->size()) {
                const ZKProcessorTicks* prev =
                    lastProcessorInfo && i < lastProcessorInfo->size() ? &(*lastProcessorInfo)[i] : nullptr;
                load = loadBetween(prev, (*info)[i]);
            }
            mCPUUsage[i] = load;
            result.push_back(load);
        }
        lastProcessorInfo = std::move(info);
    }
    ZKUProcessorsDelegate* d;
    MainThreadPoster poster;
    {
        std::lock_guard<std::mutex> g(mDelegateLock);
        d = delegate;
        poster = mPoster;
    }
    if (d) {
        // The lambda holds its own copy of result, so the posted call never reads mCPUUsage later.
        if (poster) poster([d, result] { d->updateProcessorUsage(result); });
        else d->updateProcessorUsage(result);
    }
    return result;
}

} // namespace zk
