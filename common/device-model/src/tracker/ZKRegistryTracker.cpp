/*
 * ZKDeviceNotices delivers named notices to observers, and an observer registered with an empty
 * name receives every notice. ZKRegistryObject keeps a registry entry and its snapshot as a pair
 * under one lock. ZKRegistryTracker listens to device events and merges each burst of them into a
 * single rescan posted to the main thread. Each rescan builds a new snapshot, publishes it through
 * the registry provider and compares each handled medium's description with the previous scan.
 * Removals are reported partitions first, then changes to media still present, then new media,
 * whole disks first, through both notices and the delegate.
 */
#include "zk/ZKRegistryTracker.h"

#include "zk/ZKMainThread.h"

#include <set>

namespace zk {

// ---- ZKDeviceNotices -------------------------------------------------------------

ZKDeviceNotices& ZKDeviceNotices::defaultCenter() {
    // A single function-local instance is shared by every caller.
    static ZKDeviceNotices center;
    return center;
}

std::uint64_t ZKDeviceNotices::addObserver(const std::string& name, Observer observer) {
    std::lock_guard g(mLock);
    // Ids come from an increasing counter; removing an id that is not registered does nothing.
    std::uint64_t id = mNext++;
    mObservers[id] = {name, std::move(observer)};
    return id;
}

void ZKDeviceNotices::removeObserver(std::uint64_t id) {
    std::lock_guard g(mLock);
    mObservers.erase(id);
}

void ZKDeviceNotices::postNotification(const std::string& name, const std::shared_ptr<ZKRegistryObject>& object,
                                       const Value& userInfo) {
    // Observers may add or remove observers while they run: call a copy.
    std::vector<Observer> targets;
    {
        std::lock_guard g(mLock);
        for (const auto& [id, o] : mObservers)
            if (o.first.empty() || o.first == name)
                targets.push_back(o.second);
    }
    // Observers run without the lock held, so they may add or remove observers; one removed during
    // this loop still receives the current notice.
    for (const auto& t : targets)
        t(name, object, userInfo);
}

// ---- ZKRegistryObject --------------------------------------------------------------

std::shared_ptr<ZKRegistryObject> ZKRegistryObject::createWithIOObject(const ZKIOObject& entry,
                                                                       std::shared_ptr<const ZKIORegistry> snapshot) {
    std::shared_ptr<ZKRegistryObject> o(new ZKRegistryObject());
    o->setIOObject(entry, std::move(snapshot));
    return o;
}

void ZKRegistryObject::setIOObject(const ZKIOObject& entry, std::shared_ptr<const ZKIORegistry> snapshot) {
    // The entry and the snapshot are replaced together, so readers never pair an entry with a
    // different scan.
    std::lock_guard g(mEntryLock);
    mDeviceObject = entry;
    mSnapshot = std::move(snapshot);
}

ZKIOObject ZKRegistryObject::ioObject() const {
    std::lock_guard g(mEntryLock);
    return mDeviceObject;
}

std::shared_ptr<const ZKIORegistry> ZKRegistryObject::snapshot() const {
    std::lock_guard g(mEntryLock);
    return mSnapshot;
}

Value ZKRegistryObject::daDescription() const {
    auto snap = snapshot();
    auto entry = ioObject();
    if (!snap || !entry)
        return {};
    // A disk reference that has been set takes precedence over the entry's own BSD Name.
    std::string name = mDADiskRef.empty() ? entry->properties["BSD Name"].toString() : mDADiskRef;
    return snap->description(name);
}

void ZKRegistryObject::objectRemoved() {
    if (mDelegate)
        mDelegate->handleDeviceRemoval(shared_from_this());
}

// ---- ZKRegistryTracker ---------------------------------------------------------------

namespace {

// What makes a medium the same medium from one scan to the next.
std::string identity(const Value& d) {
    // A medium whose size, content, model or whole flag changes under the same name counts as
    // removed and then re-added, while volume name or mount path changes count only as updates.
    return d["DAMediaSize"].debugString() + "|" + d["DAMediaContent"].toString() + "|" + d["DADeviceModel"].toString() +
           "|" + d["DAMediaWhole"].debugString();
}

bool mediaKindHandled(const Value& d) {
    const std::string k = d["DAMediaKind"].toString();
    // Other media kinds never enter the tracked descriptions at all.
    return k == "IOMedia" || k == "IODVDMedia" || k == "IOCDMedia";
}

} // namespace

std::shared_ptr<ZKRegistryTracker> ZKRegistryTracker::createRegistryTracker(const Value& matching,
                                                                            ZKRegistryTrackerProtocol* delegate,
                                                                            std::shared_ptr<const DeviceRegistry> registry,
                                                                            std::shared_ptr<DeviceEventSource> events) {
    std::shared_ptr<ZKRegistryTracker> t(new ZKRegistryTracker());
    t->mDelegate = delegate;
    t->mRegistry = registry ? std::move(registry) : std::make_shared<const DeviceRegistry>();
    t->mEvents = events ? std::move(events) : std::make_shared<LinuxDeviceEvents>();
    // Returns null when the event source fails to start, and no provider is installed in that
    // case.
    if (!t->scheduleDeviceNotificationHandlers(matching))
        return nullptr;
    return t;
}

ZKRegistryTracker::~ZKRegistryTracker() { stop(); }

bool ZKRegistryTracker::scheduleDeviceNotificationHandlers(const Value&) {
    std::weak_ptr<ZKRegistryTracker> weak = weak_from_this();
    // The flag is shared and captured by value so the event callback can merge events on its own;
    // only the first event after a rescan starts queues a new one.
    auto queued = mRescanQueued;
    bool ok = mEvents->start([weak, queued](const DeviceEvent&) {
        if (queued->exchange(true))
            return;
        ZKMainThread::post([weak] {
            // A weak reference turns the posted task into a no-op if the tracker is destroyed
            // before it runs.
            if (auto self = weak.lock())
                self->rescan();
        });
    });
    if (!ok)
        return false;
    mStarted = true;
    ZKIORegistry::setProvider([weak]() -> std::shared_ptr<const ZKIORegistry> {
        auto self = weak.lock();
        // After the tracker is gone, the provider returns null instead of a stale snapshot.
        return self ? self->snapshot() : nullptr;
    });
    // Queues the first scan so existing media are reported without waiting for an event.
    queueRescan();
    return true;
}

void ZKRegistryTracker::stop() {
    if (mStarted && mEvents)
        mEvents->stop();
    mStarted = false;
}

void ZKRegistryTracker::queueRescan() {
    if (mRescanQueued->exchange(true))
        return;
    std::weak_ptr<ZKRegistryTracker> weak = weak_from_this();
    ZKMainThread::post([weak] {
        if (auto self = weak.lock())
            self->rescan();
    });
}

std::shared_ptr<const ZKIORegistry> ZKRegistryTracker::snapshot() const {
    std::lock_guard g(mLock);
    return mSnapshot;
}

void ZKRegistryTracker::rescan() {
    // Cleared before scanning, so an event that arrives during the scan queues another rescan
    // instead of being lost.
    mRescanQueued->store(false);
    auto snap = ZKIORegistry::build(mRegistry->scan());
    {
        std::lock_guard g(mLock);
        // The snapshot is published before any notice goes out, so observers reading through the
        // provider see the new scan.
        mSnapshot = snap;
    }
    ++mScans;
    auto& center = ZKDeviceNotices::defaultCenter();

    std::map<std::string, Value> now;
    for (const auto& f : snap->allFacts()) {
        Value d = snap->description(f.name);
        if (mediaKindHandled(d))
            now[f.name] = d;
    }
    // Gone (or replaced by another medium under the same name): partitions
    // are reported before their disks.
    std::vector<std::string> gone;
    for (const auto& [name, old] : mDescriptions) {
        auto it = now.find(name);
        if (it == now.end() || identity(it->second) != identity(old))
            gone.push_back(name);
    }
    std::stable_sort(gone.begin(), gone.end(), [&](const std::string& a, const std::string& b) {
        // Partitions sort before whole disks; the stable sort otherwise keeps the map's name
        // order.
        return !mDescriptions[a]["DAMediaWhole"].toBool() && mDescriptions[b]["DAMediaWhole"].toBool();
    });
    for (const std::string& name : gone) {
        Value old = mDescriptions[name];
        auto obj = mTracked[name];
        mDescriptions.erase(name);
        mTracked.erase(name);
        // Names for which the delegate made no object are forgotten without a notice.
        if (!obj)
            continue;
        center.postNotification(kZKRegistryTrackerDeviceDisappearedNotification, nullptr, old);
        // The notice carries the old description, and removal then reaches the delegate through
        // the object.
        obj->objectRemoved();
    }
    // Still present: the entry of the new scan, and a notice for a changed description.
    for (auto& [name, d] : now) {
        auto it = mDescriptions.find(name);
        if (it == mDescriptions.end())
            continue;
        // Tracked objects are rebound to the new entry and snapshot even when their description is
        // unchanged.
        if (auto obj = mTracked[name])
            obj->setIOObject(snap->entryForBSDName(name), snap);
        if (it->second != d) {
            it->second = d;
            // A changed description posts a mount notice when DAVolumePath is present and an
            // unmount notice otherwise, and each change calls the delegate's update once.
            center.postNotification(d.contains("DAVolumePath") ? kZKRegistryTrackerDeviceMountNotification
                                                                : kZKRegistryTrackerDeviceUnmountNotification,
                                    nullptr, d);
            handleDeviceUpdate();
        }
    }
    // New media: whole disks before their partitions (names sort that way).
    std::vector<std::string> fresh;
    // Runs after the removals, so a medium replaced under the same name shows up here as new.
    for (const auto& [name, d] : now)
        if (!mDescriptions.count(name))
            fresh.push_back(name);
    std::stable_sort(fresh.begin(), fresh.end(), [&](const std::string& a, const std::string& b) {
        // Whole disks sort first, so a disk is reported before its partitions.
        return now[a]["DAMediaWhole"].toBool() && !now[b]["DAMediaWhole"].toBool();
    });
    for (const std::string& name : fresh) {
        // The description is recorded even when no object is made, so the name is not offered
        // again until it disappears or changes identity.
        mDescriptions[name] = now[name];
        auto obj = handleDeviceAppearing(snap->entryForBSDName(name), snap);
        mTracked[name] = obj;
        if (!obj)
            continue;
        // Sets the disk reference to the tracked name, which daDescription then uses.
        obj->setDADiskRef(name);
        center.postNotification(kZKRegistryTrackerDeviceAppearedNotification, nullptr, now[name]);
    }
}

std::shared_ptr<ZKRegistryObject> ZKRegistryTracker::handleDeviceAppearing(
    const ZKIOObject& entry, const std::shared_ptr<const ZKIORegistry>& snapshot) {
    // Without a delegate or an entry, no object is made.
    if (!mDelegate || !entry)
        return nullptr;
    auto obj = mDelegate->handleDeviceAppearing(entry, snapshot);
    if (obj)
        obj->setDelegate(this);
    return obj;
}

void ZKRegistryTracker::handleDeviceRemoval(const std::shared_ptr<ZKRegistryObject>& object) {
    if (mDelegate)
        mDelegate->handleDeviceRemoval(object);
}

void ZKRegistryTracker::handleDeviceUpdate() {
    if (mDelegate)
        mDelegate->handleDeviceUpdate();
}

} // namespace zk
