/*
 * Keeps a process-wide tracker of IOMedia registry objects, filed by BSD name into four maps, and
 * answers filtered lists of them. makeTracker sets the registry and event source, and
 * configureTracker fills the default qualifications and creates a registry tracker that reports
 * back to this object. With share set, the tracker is also stored in a global guarded by
 * gSharedLock, and installDeviceStorageRegistry is called. The registry tracker drives
 * handleDeviceAppearing, handleDeviceRemoval and handleDeviceUpdate, which update the maps and
 * post notifications. The query methods read those maps, and deviceNodeListUsingFilter tests each
 * node with nodeQualifies against the defaults overlaid by the caller's filter.
 */
#include "zk/ZKSharedDevNodeTracker.h"

#include <algorithm>
#include <mutex>

namespace zk {
namespace {

// Guards only gShared; the node maps of a tracker are not protected by this lock.
std::mutex gSharedLock;
std::shared_ptr<ZKSharedDevNodeTracker> gShared;

// Copies the mapped node pointers in the map's iteration order and drops the keys; an empty map
// gives an empty list.
template <class Map>
ZKSharedDevNodeTracker::NodeList values(const Map& m) {
    ZKSharedDevNodeTracker::NodeList out;
    for (const auto& [k, v] : m)
        out.push_back(v);
    return out;
}

} // namespace

// Only defaultQualifications iterates this list; it sets every key here to false before turning
// two of them on.
const std::array<const char*, 19>& ZKSharedDevNodeTracker::qualificationKeys() {
    static const std::array<const char*, 19> keys = {
        ZKSharedDevNodeTracker_CoreStorageLogicalDevicesQualify, ZKSharedDevNodeTracker_WholeDevicesQualify,
        ZKSharedDevNodeTracker_MountedVolumesQualify,            ZKSharedDevNodeTracker_UnmountedVolumesQualify,
        ZKSharedDevNodeTracker_InternalDevicesQualify,           ZKSharedDevNodeTracker_ExternalDevicesQualify,
        ZKSharedDevNodeTracker_StartupVolumesQualify,            ZKSharedDevNodeTracker_USBDevicesQualify,
        ZKSharedDevNodeTracker_OpticalDiscsQualify,              ZKSharedDevNodeTracker_vBerthsQualify,
        ZKSharedDevNodeTracker_DiskImagesQualify,                ZKSharedDevNodeTracker_FileVaultDevicesQualify,
        ZKSharedDevNodeTracker_RAIDPartitionsQualify,            ZKSharedDevNodeTracker_SAS_RAIDDevicesQualify,
        ZKSharedDevNodeTracker_DOSPartitionsQualify,             ZKSharedDevNodeTracker_NonVolumePartitionsQualify,
        ZKSharedDevNodeTracker_NonWritableDevicesQualify,        ZKSharedDevNodeTracker_OnlySMARTCapableDevicesQualify,
        ZKSharedDevNodeTracker_CoreStoragePhysicalDevicesQualify};
    return keys;
}

Value ZKSharedDevNodeTracker::defaultQualifications() {
    Value d = Value::dictionary();
    for (const char* k : qualificationKeys())
        d[k] = false;
    // Only the USB and SAS/RAID flags start true. With both the internal and the external flags
    // false, nodeQualifies rejects every node, internal or not, until a filter turns one of them
    // on.
    d[ZKSharedDevNodeTracker_USBDevicesQualify] = true;
    d[ZKSharedDevNodeTracker_SAS_RAIDDevicesQualify] = true;
    return d;
}

std::shared_ptr<ZKSharedDevNodeTracker> ZKSharedDevNodeTracker::makeTracker(std::shared_ptr<const DeviceRegistry> registry,
                                                                           std::shared_ptr<DeviceEventSource> events,
                                                                           bool share) {
    std::shared_ptr<ZKSharedDevNodeTracker> t(new ZKSharedDevNodeTracker());
    // The registry and events must be set before configureTracker, which hands them to the
    // registry tracker.
    t->mRegistry = std::move(registry);
    t->mEvents = std::move(events);
    // On failure nothing is stored in the global and the caller gets null.
    if (!t->configureTracker())
        return nullptr;
    // A shared tracker replaces whatever tracker was in gShared before.
    if (share) {
        {
            std::lock_guard g(gSharedLock);
            gShared = t;
        }
        // The media predicates of the system utilities answer from the same registry.
        installDeviceStorageRegistry();
    }
    return t;
}

// Swaps the tracker out under the lock and calls stop() after releasing it. The old tracker lives
// on while other holders keep their pointers.
void ZKSharedDevNodeTracker::resetSharedTracker() {
    std::shared_ptr<ZKSharedDevNodeTracker> old;
    {
        std::lock_guard g(gSharedLock);
        old.swap(gShared);
    }
    if (old && old->mRegistryTracker)
        old->mRegistryTracker->stop();
}

// When no tracker is shared yet, builds and shares one with null registry and events; returns null
// if that configuration fails.
std::shared_ptr<ZKSharedDevNodeTracker> ZKSharedDevNodeTracker::devNodeTracker() {
    {
        std::lock_guard g(gSharedLock);
        if (gShared)
            return gShared;
    }
    return makeTracker(nullptr, nullptr, true);
}

// Stopping and clearing the delegate keeps the registry tracker from calling back into this object
// while it is destroyed.
ZKSharedDevNodeTracker::~ZKSharedDevNodeTracker() {
    if (mRegistryTracker) {
        mRegistryTracker->stop();
        mRegistryTracker->setDelegate(nullptr);
    }
}

// mQualifiedDeviceAttributes starts as a copy of the defaults and is rebuilt on each filter call.
// The registry tracker is asked for objects whose IOProviderClass is IOMedia.
bool ZKSharedDevNodeTracker::configureTracker() {
    mDefaultDeviceQualifications = defaultQualifications();
    mQualifiedDeviceAttributes = mDefaultDeviceQualifications;
    mRegistryTracker = ZKRegistryTracker::createRegistryTracker(Value::dictionary({{"IOProviderClass", "IOMedia"}}),
                                                               this, mRegistry, mEvents);
    return mRegistryTracker != nullptr;
}

ZKSharedDevNodeTracker::NodeList ZKSharedDevNodeTracker::deviceNodeList() const {
    return values(mDeviceNodeList); // the map keeps plain text order of the names
}

// Each flag, when false, rejects nodes of its kind; OnlySMARTCapable works the other way and
// rejects non-SMART nodes when true. The mounted and unmounted tests apply only to volumes. For
// example, a writable, unmounted, external volume passes a filter that sets External and Unmounted
// to true over the defaults.
bool ZKSharedDevNodeTracker::nodeQualifies(const ZKDevNodeDevice& n, const Value& f) {
    auto flag = [&](const char* key) { return f[key].toBool(); };
    if (!flag(ZKSharedDevNodeTracker_CoreStorageLogicalDevicesQualify) && n.isCoreStorageLogicalVolume())
        return false;
    if (!flag(ZKSharedDevNodeTracker_WholeDevicesQualify) && n.isWholeMedia())
        return false;
    if (n.isVolume()) {
        bool mounted = n.isMounted();
        if (!flag(ZKSharedDevNodeTracker_MountedVolumesQualify) && mounted)
            return false;
        if (!flag(ZKSharedDevNodeTracker_UnmountedVolumesQualify) && !mounted)
            return false;
    }
    bool internal = n.isInternalMedia();
    if (!flag(ZKSharedDevNodeTracker_InternalDevicesQualify) && internal)
        return false;
    if (!flag(ZKSharedDevNodeTracker_ExternalDevicesQualify) && !internal)
        return false;
    if (!flag(ZKSharedDevNodeTracker_StartupVolumesQualify) && n.isRootDevice())
        return false;
    // A USB node is rejected when the USB flag is false, and an isMagicJackDevice node is rejected
    // whatever the flag says.
    if (n.isUSBDevice() && (!flag(ZKSharedDevNodeTracker_USBDevicesQualify) || n.isMagicJackDevice()))
        return false;
    if (!flag(ZKSharedDevNodeTracker_OpticalDiscsQualify) && n.isATAPIDevice())
        return false;
    // Applies only to non-whole media whose volume name is exactly "vBerth"; a node with no volume
    // name never matches.
    if (!flag(ZKSharedDevNodeTracker_vBerthsQualify) && !n.isWholeMedia() &&
        n.volumeName() == std::optional<std::string>("vBerth"))
        return false;
    if (!flag(ZKSharedDevNodeTracker_DiskImagesQualify) && n.isDiskImage())
        return false;
    if (!flag(ZKSharedDevNodeTracker_FileVaultDevicesQualify) && n.isFileVaultDevice())
        return false;
    if (!flag(ZKSharedDevNodeTracker_RAIDPartitionsQualify) && n.isRAIDPartition())
        return false;
    if (!flag(ZKSharedDevNodeTracker_SAS_RAIDDevicesQualify) && n.isSASDevice())
        return false;
    if (!flag(ZKSharedDevNodeTracker_DOSPartitionsQualify) && n.isBasicDataPartition())
        return false;
    // Rejects partitions that are neither whole media nor a volume.
    if (!flag(ZKSharedDevNodeTracker_NonVolumePartitionsQualify) && !n.isWholeMedia() && !n.isVolume())
        return false;
    if (!flag(ZKSharedDevNodeTracker_NonWritableDevicesQualify) && !n.isWritable())
        return false;
    if (flag(ZKSharedDevNodeTracker_OnlySMARTCapableDevicesQualify) && !n.isSMARTCapable())
        return false;
    // ZKSharedDevNodeTracker_CoreStoragePhysicalDevicesQualify is accepted and not tested.
    return true;
}

ZKSharedDevNodeTracker::NodeList ZKSharedDevNodeTracker::deviceNodeListUsingFilter(const Value& filter) {
    // The attributes are reset to the defaults first, so flags from an earlier filter do not carry
    // over; each filter key then overrides its default.
    mQualifiedDeviceAttributes = mDefaultDeviceQualifications;
    for (const auto& [k, v] : filter.asDictionary())
        mQualifiedDeviceAttributes[k] = v;
    NodeList out;
    for (const auto& node : deviceNodeList())
        if (nodeQualifies(*node, mQualifiedDeviceAttributes))
            out.push_back(node);
    return out;
}

ZKSharedDevNodeTracker::NodeList ZKSharedDevNodeTracker::getDeviceList() const { return values(mDeviceList); }
ZKSharedDevNodeTracker::NodeList ZKSharedDevNodeTracker::getInternalDeviceList() const {
    return values(mInternalDeviceList);
}
ZKSharedDevNodeTracker::NodeList ZKSharedDevNodeTracker::getVolumeList() const { return values(mVolumeList); }

// With all set, returns every node in name order. Otherwise, whole devices are sorted by
// compareWithDevNode, and each is followed by those of its devNodeVolumeList names that are
// tracked volumes. For example, disk0 listing disk0s1 and disk0s2, with only disk0s2 tracked,
// gives disk0 then disk0s2. Nodes that are neither whole media nor volumes are left out.
ZKSharedDevNodeTracker::NodeList ZKSharedDevNodeTracker::getMergedListWithAllPartitions(bool all) const {
    if (all)
        return deviceNodeList();
    NodeList wholes = getDeviceList();
    std::sort(wholes.begin(), wholes.end(), [](const auto& a, const auto& b) { return a->compareWithDevNode(*b) < 0; });
    NodeList out;
    for (const auto& w : wholes) {
        out.push_back(w);
        for (const std::string& v : w->devNodeVolumeList()) {
            auto it = mVolumeList.find(v);
            if (it != mVolumeList.end())
                out.push_back(it->second);
        }
    }
    return out;
}

std::shared_ptr<ZKRegistryObject> ZKSharedDevNodeTracker::handleDeviceAppearing(
    const ZKIOObject& entry, const std::shared_ptr<const ZKIORegistry>& snapshot) {
    // A node without a BSD name is still created and returned to the registry tracker, but it is
    // filed in no map and posts no notification.
    auto node = ZKDevNodeDevice::createWithIOObject(entry, snapshot);
    auto name = node->getBSDName();
    if (!name)
        return node;
    // A repeated name replaces the earlier entry. Every named node goes into mDeviceNodeList,
    // whole internal media also into both device maps, and volumes also into mVolumeList.
    mDeviceNodeList[*name] = node;
    if (node->isWholeMedia()) {
        mDeviceList[*name] = node;
        if (node->isInternalMedia())
            mInternalDeviceList[*name] = node;
    } else if (node->isVolume()) {
        mVolumeList[*name] = node;
    }
    ZKDeviceNotices::defaultCenter().postNotification(kSharedDevNodeTrackerDeviceAppeared, node);
    return node;
}

void ZKSharedDevNodeTracker::handleDeviceRemoval(const std::shared_ptr<ZKRegistryObject>& object) {
    // This copy holds the object alive through the erasures and the notification, even if the
    // caller's reference aliases a map entry.
    auto keep = object;
    // Matching is by pointer, so every entry that holds this object is removed, whatever its key.
    for (auto* m : {&mDeviceNodeList, &mDeviceList, &mInternalDeviceList, &mVolumeList})
        std::erase_if(*m, [&](const auto& kv) { return kv.second == object; });
    ZKDeviceNotices::defaultCenter().postNotification(kSharedDevNodeTrackerDeviceRemoved, keep);
}

void ZKSharedDevNodeTracker::handleDeviceUpdate() {
    // The update notice carries no node, so observers must query the lists again.
    ZKDeviceNotices::defaultCenter().postNotification(kSharedDevNodeTrackerDeviceUpdate);
}

} // namespace zk
