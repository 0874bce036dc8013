// The one live list of the machine's storage nodes, kept current by the
// registry tracker, and the device qualification filter: nineteen flags,
// one per kind of node, with which pickers and coordinators say which kinds
// they offer. Main thread only (the lists change there).
#pragma once

#include "zk/ZKDevNodeDevice.h"
#include "zk/ZKRegistryTracker.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zk {

#define ZK_QUALIFY_KEY(k) inline constexpr const char* k = #k
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_CoreStorageLogicalDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_WholeDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_MountedVolumesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_UnmountedVolumesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_InternalDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_ExternalDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_StartupVolumesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_USBDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_OpticalDiscsQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_vBerthsQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_DiskImagesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_FileVaultDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_RAIDPartitionsQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_SAS_RAIDDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_DOSPartitionsQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_NonVolumePartitionsQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_NonWritableDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_OnlySMARTCapableDevicesQualify);
ZK_QUALIFY_KEY(ZKSharedDevNodeTracker_CoreStoragePhysicalDevicesQualify);
#undef ZK_QUALIFY_KEY

inline constexpr const char* kSharedDevNodeTrackerDeviceAppeared =
    "com_orvantis_common_IOKit_SharedDevNodeTracker_DeviceAppeared_Notification";
inline constexpr const char* kSharedDevNodeTrackerDeviceRemoved =
    "com_orvantis_common_IOKit_SharedDevNodeTracker_DeviceRemoved_Notification";
inline constexpr const char* kSharedDevNodeTrackerDeviceUpdate =
    "com_orvantis_common_IOKit_SharedDevNodeTracker_Update_Notification";
inline constexpr const char* kUpdateNeeded = "com_orvantis_common_IOKit_SharedDevNodeTracker_UpdateNeeded_Notification";
inline constexpr const char* kStartupCompleted =
    "com_orvantis_common_IOKit_SharedDevNodeTracker_StartupCompleted_Notification";

class ZKSharedDevNodeTracker : public ZKRegistryTrackerProtocol,
                               public std::enable_shared_from_this<ZKSharedDevNodeTracker> {
public:
    using NodeList = std::vector<std::shared_ptr<ZKDevNodeDevice>>;

    // The shared tracker, made and configured on first use over the
    // machine's registry; nullptr when configuration fails (the next call
    // tries again).
    static std::shared_ptr<ZKSharedDevNodeTracker> devNodeTracker();
    // A tracker over the given sources (recorded fakes); with `share` it
    // becomes the shared one and installs the registry predicates as the
    // process's StorageRegistry (resetSharedTracker ends the share).
    static std::shared_ptr<ZKSharedDevNodeTracker> makeTracker(std::shared_ptr<const DeviceRegistry> registry,
                                                               std::shared_ptr<DeviceEventSource> events, bool share);
    static void resetSharedTracker();

    // The nineteen keys, in the order the filter tests them.
    static const std::array<const char*, 19>& qualificationKeys();
    static Value defaultQualifications();

    bool configureTracker();
    NodeList deviceNodeList() const;
    NodeList deviceNodeListUsingFilter(const Value& filter);
    NodeList getDeviceList() const;
    NodeList getInternalDeviceList() const;
    NodeList getVolumeList() const;
    NodeList getMergedListWithAllPartitions(bool all) const;
    // True when a node passes the effective filter (defaults overlaid with `filter`).
    static bool nodeQualifies(const ZKDevNodeDevice& node, const Value& effectiveFilter);

    std::shared_ptr<ZKRegistryTracker> registryTracker() const { return mRegistryTracker; }

    std::shared_ptr<ZKRegistryObject> handleDeviceAppearing(const ZKIOObject& entry,
                                                            const std::shared_ptr<const ZKIORegistry>& snapshot) override;
    void handleDeviceRemoval(const std::shared_ptr<ZKRegistryObject>& object) override;
    void handleDeviceUpdate() override;

    ~ZKSharedDevNodeTracker() override;

private:
    ZKSharedDevNodeTracker() = default;
    std::shared_ptr<const DeviceRegistry> mRegistry;
    std::shared_ptr<DeviceEventSource> mEvents;
    std::shared_ptr<ZKRegistryTracker> mRegistryTracker;
    std::map<std::string, std::shared_ptr<ZKDevNodeDevice>> mDeviceNodeList;
    Value mQualifiedDeviceAttributes;
    Value mDefaultDeviceQualifications;
    std::map<std::string, std::shared_ptr<ZKDevNodeDevice>> mDeviceList;
    std::map<std::string, std::shared_ptr<ZKDevNodeDevice>> mInternalDeviceList;
    std::map<std::string, std::shared_ptr<ZKDevNodeDevice>> mVolumeList;
};

} // namespace zk
