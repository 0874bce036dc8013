// ZKSystemProfiler collects, once per run and in the background, the system
// profiler's reports on six kinds of hardware data and keeps their items in
// memory, keyed by data type. The tool runs once per type, one run after the
// other, on a gathering thread of the profiler; the first run is a text pass
// over the displays whose "VRAM (Total): " figure overrides the per-device
// video memory of the XML reports. Reports are parsed from memory. Readers may
// wait for one type for at most gWatchdogTimeoutInSeconds.
#pragma once

#include "zk/Value.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk {

inline constexpr const char* kZKSysProfUtilPath = "/usr/sbin/system_profiler";
inline constexpr const char* kZKSysProfDataReadyNotification = "kZKSysProfDataReadyNotification";
inline constexpr const char* KZKSysProfDisplaysDataType = "SPDisplaysDataType";
inline constexpr const char* kZKSysProfHardwareDataType = "SPHardwareDataType";
inline constexpr const char* kZKSysProfNetworkDataType = "SPNetworkDataType";
inline constexpr const char* kZKSysProfMemoryDataType = "SPMemoryDataType";
inline constexpr const char* kZKSysProfUSBDataType = "SPUSBDataType";
inline constexpr const char* kZKSysProfFirewireDataType = "SPFireWireDataType";
inline constexpr int gWatchdogTimeoutInSeconds = 15;

class ZKSystemProfiler {
public:
    // Called once, on the gathering thread, when every type has been read.
    // Callers that live on another thread hop there themselves.
    using DataReadyCallback = std::function<void(ZKSystemProfiler&)>;

    // The shared profiler: created on first use, which starts gathering.
    static ZKSystemProfiler& sharedInstance();

    // A profiler that has not started gathering (only sharedInstance starts it).
    ZKSystemProfiler();
    ~ZKSystemProfiler();
    ZKSystemProfiler(const ZKSystemProfiler&) = delete;
    ZKSystemProfiler& operator=(const ZKSystemProfiler&) = delete;

    // Registers `callback` under `observer` for the data-ready notice; a null
    // observer or an empty callback does nothing. When the data is already
    // ready the callback is not called (the notice is posted once).
    void registerObjectForDataReadyNotification(const void* observer, DataReadyCallback callback);
    void removeObserver(const void* observer);

    bool isDataReady() const;

    // The items of one data type (an array value), or a null value. With
    // shouldBlock the caller waits, at most gWatchdogTimeoutInSeconds in all,
    // for gathering to start and the type to arrive; the wait ends early when
    // gathering has finished without that type.
    Value arrayForDataType(const std::string& type, bool shouldBlock);

    // Starts the gathering thread (once per profiler): the text pass over the
    // displays, then one XML run per type. `xml` false begins with the text pass.
    void gatherSystemProfilerData(bool xml);
    // Waits until gathering has finished and the observers have been called.
    void waitUntilGathered();

    // The data types in reading order.
    static const std::vector<std::string>& typesArray();

    // Pure steps of the chain.
    // Megabytes after the first "VRAM (Total): " label of the displays' text
    // report (lines trimmed of white space); -1 when no line has it.
    static long getVideoMemorySize(const std::string& text);
    // A copy of the report array in which, when sizeMB > 0, every item of the
    // displays element gets "spdisplays_vram" = "<sizeMB> MB".
    static Value modifySystemProfile(const Value& report, long sizeMB);
    // Stores the "_items" of every {"_dataType", "_items"} element whose type is not stored yet.
    void processProfileArray(const Value& report);

    long videoMemorySize() const;

    // Test seams: the wait limit of blocking reads and the limit of one tool run.
    void setWatchdogTimeoutForTesting(std::chrono::milliseconds limit);
    void setToolTimeLimitForTesting(std::chrono::milliseconds limit);

private:
    void gatherLoop(bool xml);
    void postDataReady();

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mHasProfilerData = false;      // mProfilerData exists (gathering started)
    Value mProfilerData = Value::dictionary();
    bool mDataReady = false;
    bool mGatherFinished = false;       // every run is over
    bool mNoticeDone = false;           // and the observers have been called
    long mVideoMemorySize = -1;
    std::vector<std::pair<const void*, DataReadyCallback>> mObservers;
    std::thread mGatherThread;
    std::atomic<bool> mStop{false};
    std::chrono::milliseconds mWatchdog{gWatchdogTimeoutInSeconds * 1000};
    std::chrono::milliseconds mToolLimit{30000};
};

} // namespace zk
