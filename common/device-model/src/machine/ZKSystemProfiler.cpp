/*
 * Gathers hardware reports from a system profiling tool on one background thread and hands them to
 * callers by data type. gatherSystemProfilerData starts gatherLoop at most once per object. The
 * loop may first read the video memory size from a text run, then runs the tool in XML mode for
 * each type, patches the displays report and stores each type's items under mLock.
 * arrayForDataType waits on mChanged for data or for the end of gathering. postDataReady marks
 * that end, calls registered observers outside the lock and then sets mNoticeDone for
 * waitUntilGathered; the destructor sets mStop, which the loop checks between tool runs, and
 * joins.
 */
#include "ZKSystemProfiler.h"

#include "ZKMachineTools.h"
#include "zk/PropertyList.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace zk {

const std::vector<std::string>& ZKSystemProfiler::typesArray() {
    // The order matters: the text pass in gatherLoop uses only the first entry, and the XML runs
    // follow this order.
    static const std::vector<std::string> types = {KZKSysProfDisplaysDataType, kZKSysProfHardwareDataType,
                                                   kZKSysProfNetworkDataType,  kZKSysProfMemoryDataType,
                                                   kZKSysProfUSBDataType,      kZKSysProfFirewireDataType};
    return types;
}

ZKSystemProfiler& ZKSystemProfiler::sharedInstance() {
    // Created on first use and kept until the process ends; the destructor
    // joins the gathering thread, whose tool runs are bounded.
    static ZKSystemProfiler shared;
    static std::once_flag started;
    // call_once lets only the first caller start gathering, with the text pass included; later
    // callers get the same object whether or not gathering has finished.
    std::call_once(started, [] { shared.gatherSystemProfilerData(false); });
    return shared;
}

ZKSystemProfiler::ZKSystemProfiler() = default;

ZKSystemProfiler::~ZKSystemProfiler() {
    mStop = true;
    // Joining waits at most for the tool run in progress, because gatherLoop checks mStop before
    // each run.
    if (mGatherThread.joinable()) mGatherThread.join();
}

void ZKSystemProfiler::registerObjectForDataReadyNotification(const void* observer, DataReadyCallback callback) {
    // A null observer or an empty callback is ignored rather than stored.
    if (!observer || !callback) return;
    std::lock_guard<std::mutex> g(mLock);
    mObservers.emplace_back(observer, std::move(callback));
}

void ZKSystemProfiler::removeObserver(const void* observer) {
    std::lock_guard<std::mutex> g(mLock);
    // Removes every entry registered with this observer pointer, not just the first one.
    std::erase_if(mObservers, [&](const auto& o) { return o.first == observer; });
}

bool ZKSystemProfiler::isDataReady() const {
    std::lock_guard<std::mutex> g(mLock);
    return mDataReady;
}

long ZKSystemProfiler::videoMemorySize() const {
    std::lock_guard<std::mutex> g(mLock);
    return mVideoMemorySize;
}

void ZKSystemProfiler::setWatchdogTimeoutForTesting(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> g(mLock);
    mWatchdog = limit;
}

void ZKSystemProfiler::setToolTimeLimitForTesting(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> g(mLock);
    mToolLimit = limit;
}

Value ZKSystemProfiler::arrayForDataType(const std::string& type, bool shouldBlock) {
    std::unique_lock<std::mutex> g(mLock);
    // One deadline serves both waits below, so a blocking call waits at most mWatchdog in total.
    const auto deadline = std::chrono::steady_clock::now() + mWatchdog;
    if (shouldBlock) mChanged.wait_until(g, deadline, [&] { return mHasProfilerData; });
    if (!mHasProfilerData) return Value();
    // If gathering finished without this type, the wait ends early and the caller gets an empty
    // Value.
    auto found = [&] { return mProfilerData.contains(type) || mGatherFinished; };
    if (shouldBlock) mChanged.wait_until(g, deadline, found);
    if (mProfilerData.contains(type)) return mProfilerData[type];
    return Value();
}

void ZKSystemProfiler::gatherSystemProfilerData(bool xml) {
    std::lock_guard<std::mutex> g(mLock);
    // A running or finished gather makes this call do nothing, so at most one gathering thread
    // runs per object.
    if (mGatherThread.joinable() || mGatherFinished) return;
    mHasProfilerData = true;
    mChanged.notify_all();
    mGatherThread = std::thread([this, xml] { gatherLoop(xml); });
}

void ZKSystemProfiler::waitUntilGathered() {
    std::unique_lock<std::mutex> g(mLock);
    mChanged.wait(g, [&] { return mNoticeDone || !mGatherThread.joinable(); });
}

void ZKSystemProfiler::gatherLoop(bool xml) {
    std::chrono::milliseconds limit;
    {
        std::lock_guard<std::mutex> g(mLock);
        // The limit is read once, so a change made after gathering starts does not affect this
        // run.
        limit = mToolLimit;
    }
    const auto& types = typesArray();
    // The text pass happens once, over the first type (the displays).
    if (!xml && !mStop) {
        auto r = ZKMachineTools::run(kZKSysProfUtilPath, {types.front()}, limit);
        // -1 marks a run that failed or timed out; getVideoMemorySize also gives -1 when no VRAM
        // line exists and 0 when the label has no number after it.
        long size = r.started && !r.timedOut ? getVideoMemorySize(r.output) : -1;
        std::lock_guard<std::mutex> g(mLock);
        mVideoMemorySize = size;
    }
    for (const auto& type : types) {
        if (mStop) break;
        auto r = ZKMachineTools::run(kZKSysProfUtilPath, {"-xml", type}, limit);
        if (!r.started || r.timedOut || r.output.empty()) continue;
        auto decoded = plist::decode(r.output);
        if (!decoded || !decoded.value->isArray()) continue; // no property list: nothing stored for this run
        // modifySystemProfile returns the report unchanged when the stored size is not positive.
        processProfileArray(modifySystemProfile(*decoded.value, videoMemorySize()));
    }
    postDataReady();
}

void ZKSystemProfiler::postDataReady() {
    std::vector<DataReadyCallback> callbacks;
    {
        std::lock_guard<std::mutex> g(mLock);
        mGatherFinished = true;
        // Observers are notified at most once, and not at all when stopping; mGatherFinished is
        // set either way so waiting readers return.
        if (!mDataReady && !mStop) {
            mDataReady = true;
            for (const auto& o : mObservers) callbacks.push_back(o.second);
        }
        mChanged.notify_all();
    }
    // Callbacks run without the lock so they can call back into this object, for example
    // isDataReady, without deadlocking on the non-recursive mutex.
    for (auto& cb : callbacks) cb(*this);
    std::lock_guard<std::mutex> g(mLock);
    // Set only after every callback has returned, so waitUntilGathered does not return while
    // notices are still being delivered.
    mNoticeDone = true;
    mChanged.notify_all();
}

long ZKSystemProfiler::getVideoMemorySize(const std::string& text) {
    static const std::string label = "VRAM (Total): ";
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        auto notSpace = [](unsigned char c) { return !std::isspace(c); };
        // Leading and trailing whitespace is removed so that indented lines still match the label
        // at position 0.
        line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
        line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
        if (line.rfind(label, 0) == 0) {
            // The leading integer after the label, as a scanner would read it.
            const char* start = line.c_str() + label.size();
            char* end = nullptr;
            errno = 0;
            // For "  VRAM (Total): 1536 MB", trimming and the prefix check leave "1536 MB", and
            // strtol stops at the space, giving 1536.
            long v = std::strtol(start, &end, 10);
            if (end == start || errno == ERANGE) return 0;
            return v;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return -1;
}

Value ZKSystemProfiler::modifySystemProfile(const Value& report, long sizeMB) {
    Value copy = report;
    // Works on a copy. With 1536, each display item gets spdisplays_vram "1536 MB", replacing any
    // value the tool wrote.
    if (sizeMB <= 0 || !copy.isArray()) return copy;
    for (auto& element : copy.asArray()) {
        if (!element.isDictionary() || element["_dataType"].toString() != KZKSysProfDisplaysDataType) continue;
        if (!element["_items"].isArray()) continue;
        for (auto& item : element["_items"].asArray())
            if (item.isDictionary()) item["spdisplays_vram"] = std::to_string(sizeMB) + " MB";
    }
    return copy;
}

void ZKSystemProfiler::processProfileArray(const Value& report) {
    std::lock_guard<std::mutex> g(mLock);
    mHasProfilerData = true;
    for (const auto& element : report.asArray()) {
        if (!element.isDictionary() || !element.contains("_dataType") || !element.contains("_items")) continue;
        const Value& type = element["_dataType"];
        // The first report stored for a type wins; a later one with the same _dataType is skipped.
        if (!type.isString() || mProfilerData.contains(type.toString())) continue;
        mProfilerData[type.toString()] = element["_items"];
    }
    mChanged.notify_all();
}

} // namespace zk
