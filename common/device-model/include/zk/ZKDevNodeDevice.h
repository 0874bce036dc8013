// One storage node (a whole device, a partition or a volume) as the
// application sees it: what kind of node it is, what to call it, how big it
// is, where it is connected and which volumes it holds. Answers come from
// the registry snapshot the node was last seen in (the tracker refreshes it
// on every change); the size, its text and the icon are kept once computed.
#pragma once

#include "zk/ZKRegistryTracker.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zk {

class ZKDevNodeDevice : public ZKRegistryObject {
public:
    static std::shared_ptr<ZKDevNodeDevice> createWithIOObject(const ZKIOObject& entry,
                                                               std::shared_ptr<const ZKIORegistry> snapshot);
    // The tracked node of that name, or nullptr (see ZKSharedDevNodeTracker).
    static std::shared_ptr<ZKDevNodeDevice> deviceFromBSDName(const std::string& name);
    static bool nodeNameIsCoreStoragePhysicalDevice(const std::string& name);

    std::optional<std::string> getBSDName() const;
    std::optional<std::string> getBSDPath() const;
    std::string description() const;

    bool isWholeMedia() const;
    bool isInternalMedia() const;
    bool isInternal() const;
    bool isWritable() const;
    bool isVolume() const; // HFS content
    bool isATAPIDevice() const;
    bool isUSBDevice() const;
    bool isMagicJackDevice() const;
    bool isRAIDPartition() const;
    bool isSASDevice() const;
    bool isBasicDataPartition() const;
    bool isDiskImage() const;
    bool isFileVaultDevice() const;
    // Only a node with a volume path is mounted; no description means not known to be mounted.
    bool isMounted() const;
    bool isRootDevice() const;
    bool isAppleBootPartition() const;
    bool isRecoveryHD() const { return isAppleBootPartition(); }
    bool sharesParentWithLionRecoveryHD() const;
    bool isCoreStorageLogicalVolume() const;
    bool isCoreStoragePhysicalDevicePartition() const;
    bool isRAMDrive() const;
    bool isSMARTCapable() const;
    bool isiPod() const;
    bool isAvBerth() const;
    bool checkShouldCreateDevice() override;

    std::uint64_t getDeviceSize();
    std::string getSizeString();
    std::optional<std::string> deviceName();
    std::string getDeviceDisplayName();
    std::string displayName() const;
    std::optional<std::string> coreStorageVolumeName() const;
    std::string getDeviceLocation() const;
    std::string serialNumber() const;

    // Icons are picture files shipped in the devices/ folder of the
    // resources (128 x 128); an icon is the path of one.
    // The file name of the node's kind: "FileVaultIcon.png" (dm-crypt),
    // "Optical.png", "DiskImage.png" (a loop device of someone else's
    // image), else "Internal.png" or "External.png" by the description.
    std::string iconResourceName() const;
    static std::string iconPath(const std::string& resourceName);
    // The cached icon, made on first use: the icon of the node's kind, the
    // internal or external one when that file is missing, none (and nothing
    // cached) when the node has no description.
    std::optional<std::string> getIcon() { return getDeviceIcon(); }
    std::optional<std::string> getDeviceIcon();
    std::optional<std::string> cachedIcon() const;
    void setCachedIcon(std::optional<std::string> icon);
    // Replaces the cached icon with the icon of what is mounted where the
    // node's volume is (a whole disk's only volume, or the node's own).
    void configureCachedIcon();
    // Whether the machine runs from the application's own startup medium:
    // the root volume's name begins with the application's bundle name.
    static bool isBootDVD();

    std::vector<std::string> getSubDevNodeList() const;
    // The real mount points of the mounted volumes below the node.
    std::vector<std::string> volumeList() const;
    std::vector<std::string> devNodeVolumeList() const;
    std::vector<std::string> volumeNameAtPathList() const;
    std::vector<std::string> getVolumeBSDNodes() const;

    bool orderedNodes(const ZKDevNodeDevice& other) const; // this before other
    int compareDevNode(const ZKDevNodeDevice& other, bool (ZKDevNodeDevice::*predicate)() const) const;
    int compareWithDevNode(const ZKDevNodeDevice& other) const;

    // The volume name of the node's description (the file system label).
    std::optional<std::string> volumeName() const;

private:
    ZKDevNodeDevice() = default;
    Value prop(const std::string& key, unsigned options = 0, std::optional<Value::Type> type = std::nullopt) const;
    std::string content() const;
    std::string deviceCharacteristicsName(bool withSize, const std::string& size) const;
    bool nameIsRoot(const std::string& name) const;

    std::mutex mSizeLock;
    std::optional<std::uint64_t> mDeviceSize;
    std::string mSizeString;
    mutable std::mutex mIconLock;
    std::optional<std::string> mCachedIcon;
};

} // namespace zk
