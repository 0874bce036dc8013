// The registry tracker: keeps the application informed about storage media
// as they come and go. It follows the device registry through its change
// events (kernel uevents, mount-table changes), rescans on the main thread
// (ZKMainThread), and for each medium that appears asks its delegate for an
// object, tells the delegate when a medium goes, and reports every change
// of a description (a mount, an unmount). It posts four notices with the
// medium's description as user information on ZKDeviceNotices.
#pragma once

#include "zk/DeviceEvents.h"
#include "zk/DeviceRegistry.h"
#include "zk/Value.h"
#include "zk/ZKIOKit.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zk {

class ZKRegistryObject;

inline constexpr const char* kZKRegistryTrackerDeviceAppearedNotification =
    "com.orvantis.RegistryTrackerDeviceAppearedNotification";
inline constexpr const char* kZKRegistryTrackerDeviceDisappearedNotification =
    "com.orvantis.RegistryTrackerDeviceDisappearedNotification";
inline constexpr const char* kZKRegistryTrackerDeviceMountNotification =
    "com.orvantis.RegistryTrackerDeviceMountNotification";
inline constexpr const char* kZKRegistryTrackerDeviceUnmountNotification =
    "com.orvantis.RegistryTrackerDeviceUnmountNotification";

// The in-process notice center of the device model (the application's
// default center observes it by name "" and passes the notices on).
// Posts happen on the main thread; observers run on the posting thread.
class ZKDeviceNotices {
public:
    using Observer = std::function<void(const std::string& name, const std::shared_ptr<ZKRegistryObject>& object,
                                        const Value& userInfo)>;
    static ZKDeviceNotices& defaultCenter();
    // name "" observes every notice. Answers an id for removeObserver.
    std::uint64_t addObserver(const std::string& name, Observer observer);
    void removeObserver(std::uint64_t id);
    void postNotification(const std::string& name, const std::shared_ptr<ZKRegistryObject>& object = nullptr,
                          const Value& userInfo = {});

private:
    std::mutex mLock;
    std::map<std::uint64_t, std::pair<std::string, Observer>> mObservers;
    std::uint64_t mNext = 1;
};

class ZKRegistryTrackerProtocol {
public:
    virtual ~ZKRegistryTrackerProtocol() = default;
    virtual std::shared_ptr<ZKRegistryObject> handleDeviceAppearing(const ZKIOObject& entry,
                                                                    const std::shared_ptr<const ZKIORegistry>& snapshot) = 0;
    virtual void handleDeviceRemoval(const std::shared_ptr<ZKRegistryObject>& object) = 0;
    virtual void handleDeviceUpdate() = 0;
};

// One medium: its registry entry in the snapshot it was last seen in.
class ZKRegistryObject : public std::enable_shared_from_this<ZKRegistryObject> {
public:
    virtual ~ZKRegistryObject() = default;
    static std::shared_ptr<ZKRegistryObject> createWithIOObject(const ZKIOObject& entry,
                                                                std::shared_ptr<const ZKIORegistry> snapshot);
    void setIOObject(const ZKIOObject& entry, std::shared_ptr<const ZKIORegistry> snapshot);
    ZKIOObject ioObject() const;
    std::shared_ptr<const ZKIORegistry> snapshot() const;
    void setDelegate(ZKRegistryTrackerProtocol* delegate) { mDelegate = delegate; }
    // The disk of the medium: its kernel name.
    std::string daDiskRef() const { return mDADiskRef; }
    void setDADiskRef(const std::string& name) { mDADiskRef = name; }
    // The medium's current description (null when it has none).
    Value daDescription() const;
    virtual bool checkShouldCreateDevice() { return true; }
    // Tells the delegate the medium is gone.
    void objectRemoved();
    void objectChanged() {}

protected:
    ZKRegistryObject() = default;
    mutable std::mutex mEntryLock;
    ZKIOObject mDeviceObject;
    std::shared_ptr<const ZKIORegistry> mSnapshot;
    ZKRegistryTrackerProtocol* mDelegate = nullptr;
    std::string mDADiskRef;
};

class ZKRegistryTracker : public ZKRegistryTrackerProtocol, public std::enable_shared_from_this<ZKRegistryTracker> {
public:
    // A tracker over the machine's registry and events, or over the given
    // ones (recorded fakes in tests). The matching dictionary is accepted
    // and not used: every storage medium is reported.
    static std::shared_ptr<ZKRegistryTracker> createRegistryTracker(
        const Value& matching, ZKRegistryTrackerProtocol* delegate,
        std::shared_ptr<const DeviceRegistry> registry = nullptr, std::shared_ptr<DeviceEventSource> events = nullptr);
    ~ZKRegistryTracker() override;

    void setDelegate(ZKRegistryTrackerProtocol* delegate) { mDelegate = delegate; }
    // Starts the event source and queues the first scan on the main thread.
    bool scheduleDeviceNotificationHandlers(const Value& matching);
    // Stops following events (the lists stay as they are).
    void stop();

    // Compares a fresh scan with the last one and reports the differences.
    // Main thread only (the events queue it there).
    void rescan();
    std::shared_ptr<const ZKIORegistry> snapshot() const;
    // Number of scans done so far.
    std::uint64_t scanCount() const { return mScans.load(); }

    std::shared_ptr<ZKRegistryObject> handleDeviceAppearing(const ZKIOObject& entry,
                                                            const std::shared_ptr<const ZKIORegistry>& snapshot) override;
    void handleDeviceRemoval(const std::shared_ptr<ZKRegistryObject>& object) override;
    void handleDeviceUpdate() override;

private:
    ZKRegistryTracker() = default;
    void queueRescan();

    ZKRegistryTrackerProtocol* mDelegate = nullptr;
    std::shared_ptr<const DeviceRegistry> mRegistry;
    std::shared_ptr<DeviceEventSource> mEvents;
    mutable std::mutex mLock;
    std::shared_ptr<const ZKIORegistry> mSnapshot;
    std::map<std::string, std::shared_ptr<ZKRegistryObject>> mTracked; // name -> object (null when refused)
    std::map<std::string, Value> mDescriptions;
    // Shared with the event thread, which never holds the tracker itself
    // (so the tracker is never destroyed on that thread).
    std::shared_ptr<std::atomic<bool>> mRescanQueued = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> mScans{0};
    bool mStarted = false;
};

} // namespace zk
