/*
 * ZKDevNodeDevice wraps one registry entry together with the snapshot it came from, and answers
 * questions about that block device: what kind it is, what it is called, how large it is, which
 * icon it shows, and which sub-nodes and volumes lie beneath it. Most predicates read properties
 * through prop, which searches around the entry either downward (kDown) or upward (kUp). Others
 * read daDescription, the disk description the snapshot holds for the node's disk reference.
 * Several methods build temporary devices for other names with createWithIOObject over the same
 * snapshot, so their answers agree with one scan. Size and icon are cached per object behind
 * separate locks, and the size is computed once and never refreshed. compareWithDevNode sorts root
 * devices first, then whole media, internal and writable ones, then by BSD name.
 */
#include "zk/ZKDevNodeDevice.h"
#include "zk/ZKCategories.h"

#include "zk/DeviceNames.h"
#include "zk/LocalStrings.h"
#include "zk/PropertyList.h"
#include "zk/SystemPaths.h"
#include "zk/SystemUtilities.h"
#include "zk/ZKSharedDevNodeTracker.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <sys/stat.h>

namespace zk {
namespace {

// kDown searches the entry's children recursively; kUp adds the parents flag so the search climbs
// toward the root instead.
constexpr unsigned kDown = kZKIORegistryIterateRecursively;
constexpr unsigned kUp = kZKIORegistryIterateRecursively | kZKIORegistryIterateParents;

std::string trimmed(const std::string& s) { return ZKStringCategory::stringByTrimmingWhitespace(s); }

const std::set<std::string>& hfsValues() {
    // Content values that isVolume counts as HFS volumes.
    static const std::set<std::string> v = {"Apple_HFS", "Apple_HFSX", "48465300-0000-11AA-AA11-00306543ECAC"};
    return v;
}
// Apple RAID types, and the Linux RAID member types (md) which play their part here.
const std::set<std::string>& raidValues() {
    // Content values that isRAIDPartition treats as RAID members when found at or below the node.
    static const std::set<std::string> v = {"52414944-0000-11AA-AA11-00306543ECAC",
                                            "52414944-5F4F-11AA-AA11-00306543ECAC",
                                            "A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux_RAID"};
    return v;
}
const std::set<std::string>& bootValues() {
    // DAMediaContent values that isAppleBootPartition accepts.
    static const std::set<std::string> v = {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot"};
    return v;
}
// Content value that isBasicDataPartition compares against.
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// DAMediaContent value that marks a CoreStorage physical partition.
constexpr const char* kCoreStorage = "53746F72-6167-11AA-AA11-00306543ECAC";

} // namespace

// After binding the entry, its BSD name, if any, becomes the disk reference that daDescription
// uses; an entry without a BSD name keeps whatever reference the object starts with.
std::shared_ptr<ZKDevNodeDevice> ZKDevNodeDevice::createWithIOObject(const ZKIOObject& entry,
                                                                     std::shared_ptr<const ZKIORegistry> snapshot) {
    std::shared_ptr<ZKDevNodeDevice> node(new ZKDevNodeDevice());
    node->setIOObject(entry, std::move(snapshot));
    if (auto name = node->getBSDName())
        node->setDADiskRef(*name);
    return node;
}

// Linear search over the shared tracker's device list; the first node with a matching BSD name
// wins, and nullptr is returned when there is no tracker or no match.
std::shared_ptr<ZKDevNodeDevice> ZKDevNodeDevice::deviceFromBSDName(const std::string& name) {
    auto tracker = ZKSharedDevNodeTracker::devNodeTracker();
    if (!tracker)
        return nullptr;
    Value filter = Value::dictionary();
    for (const char* key : ZKSharedDevNodeTracker::qualificationKeys())
        filter[key] = std::string(key) != ZKSharedDevNodeTracker_OnlySMARTCapableDevicesQualify;
    for (const auto& node : tracker->deviceNodeListUsingFilter(filter))
        if (node->getBSDName() == name)
            return node;
    return nullptr;
}

bool ZKDevNodeDevice::nodeNameIsCoreStoragePhysicalDevice(const std::string& name) {
    auto node = deviceFromBSDName(name);
    return node && node->isCoreStoragePhysicalDevicePartition();
}

// Every property predicate below goes through this call, so a change to the search helper changes
// all of them at once.
Value ZKDevNodeDevice::prop(const std::string& key, unsigned options, std::optional<Value::Type> type) const {
    return ZKIOKitSearchForServiceProperty(key, ioObject(), type, options);
}

std::string ZKDevNodeDevice::content() const { return prop("Content", 0, Value::Type::String).toString(); }

std::optional<std::string> ZKDevNodeDevice::getBSDName() const {
    Value v = prop("BSD Name", 0, Value::Type::String);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<std::string> ZKDevNodeDevice::getBSDPath() const {
    auto n = getBSDName();
    if (!n)
        return std::nullopt;
    return DeviceNames::nodePath(*n);
}

std::string ZKDevNodeDevice::description() const {
    // deviceName is non-const because it may fill the size cache, hence the cast.
    auto self = const_cast<ZKDevNodeDevice*>(this);
    return "<ZKDevNodeDevice> bsdName: " + getBSDName().value_or("(null)") +
           ", deviceName: " + self->deviceName().value_or("(null)");
}

// ---- Predicates ----------------------------------------------------------------

bool ZKDevNodeDevice::isWholeMedia() const {
    // Not whole unless Whole is true. A RAID property, when present, decides on its own. Only when
    // RAID is absent does a SoftRAID Volume ID disqualify, so Whole true, RAID false, SoftRAID id
    // present still counts as whole. CoreStorage logical volumes are excluded last.
    if (!prop("Whole").toBool())
        return false;
    Value raid = prop("RAID");
    if (!raid.isNull()) {
        if (raid.toBool())
            return false;
    } else if (!prop("SoftRAID Volume ID").isNull()) {
        return false;
    }
    return !isCoreStorageLogicalVolume();
}

bool ZKDevNodeDevice::isInternalMedia() const {
    auto entry = ioObject();
    if (!entry)
        return false;
    Value pc;
    // Climbs the parents and stops at the nearest one holding a Protocol Characteristics
    // dictionary; if none has it, pc stays null and the location test below fails.
    for (auto p = entry->parent.lock(); p && pc.isNull(); p = p->parent.lock())
        if (p->properties["Protocol Characteristics"].isDictionary())
            pc = p->properties["Protocol Characteristics"];
    // Unlike isInternal, this also rejects removable media and does not trim the location string.
    return pc["Physical Interconnect Location"].toString() == "Internal" && !prop("Removable").toBool();
}

bool ZKDevNodeDevice::isInternal() const {
    Value pc = ZKIOKitSearchEntireRegistryForServiceProperty("Protocol Characteristics", ioObject(), Value::Type::Dictionary);
    return trimmed(pc["Physical Interconnect Location"].toString()) == "Internal";
}

bool ZKDevNodeDevice::isWritable() const { return prop("Writable", kDown).toBool(); }

bool ZKDevNodeDevice::isVolume() const {
    // A volume is a partition with HFS content that is also a leaf entry.
    return !isWholeMedia() && hfsValues().count(content()) && prop("Leaf").toBool();
}

bool ZKDevNodeDevice::isATAPIDevice() const {
    std::string pi = prop("Physical Interconnect", kUp, Value::Type::String).toString();
    // SATA counts only when an ATAPI flag is found somewhere above the entry.
    return pi == "ATAPI" || (pi == "SATA" && prop("ATAPI", kUp).toBool());
}

bool ZKDevNodeDevice::isUSBDevice() const {
    return prop("Physical Interconnect", kUp, Value::Type::String).toString() == "USB";
}

bool ZKDevNodeDevice::isMagicJackDevice() const {
    Value v = prop("ProductID", kUp, Value::Type::Integer);
    // The integer type check keeps a missing or differently typed ProductID from matching.
    return v.isInteger() && v.toInt() == 0xC200;
}

bool ZKDevNodeDevice::isRAIDPartition() const {
    // The checks run in order: whole media never qualify; then the RAID flag; then a SoftRAID id
    // on the entry when RAID is absent; then RAID content below; and finally a SoftRAID id
    // anywhere above.
    if (isWholeMedia())
        return false;
    Value raid = prop("RAID");
    if (raid.toBool())
        return true;
    if (raid.isNull() && !prop("SoftRAID Volume ID").isNull())
        return true;
    if (raidValues().count(prop("Content", kDown, Value::Type::String).toString()))
        return true;
    return !prop("SoftRAID Volume ID", kUp).isNull();
}

bool ZKDevNodeDevice::isSASDevice() const {
    // SAS counts here only when no SMART Capable flag is set above the entry.
    return prop("Physical Interconnect", kUp, Value::Type::String).toString() == "SAS" &&
           !prop("SMART Capable", kUp).toBool();
}

bool ZKDevNodeDevice::isBasicDataPartition() const {
    return !isWholeMedia() && prop("Content", kDown, Value::Type::String).toString() == kBasicData;
}

bool ZKDevNodeDevice::isDiskImage() const { return daDescription()["DADeviceModel"].toString() == "Disk Image"; }

bool ZKDevNodeDevice::isFileVaultDevice() const { return prop("filevault-image", kUp).toBool(); }

bool ZKDevNodeDevice::isMounted() const {
    Value d = daDescription();
    // A present but empty DAVolumePath still counts as unmounted.
    return d.isDictionary() && d["DAVolumePath"].isString() && !d["DAVolumePath"].toString().empty();
}

bool ZKDevNodeDevice::nameIsRoot(const std::string& name) const {
    auto snap = snapshot();
    // A missing snapshot or a name unknown to it gives false; otherwise true only when one of its
    // mount points is exactly "/".
    const BlockDeviceFacts* f = snap ? snap->facts(name) : nullptr;
    return f && std::find(f->mountPoints.begin(), f->mountPoints.end(), "/") != f->mountPoints.end();
}

bool ZKDevNodeDevice::isRootDevice() const {
    auto name = getBSDName();
    if (!name)
        return false;
    // A partition checks only its own name. A whole disk also checks every BSD name below it, so a
    // disk whose partition is mounted at "/" counts as the root device.
    if (!isWholeMedia())
        return nameIsRoot(*name);
    if (nameIsRoot(*name))
        return true;
    for (const std::string& sub : getSubDevNodeList())
        if (nameIsRoot(sub))
            return true;
    return false;
}

bool ZKDevNodeDevice::isAppleBootPartition() const {
    if (bootValues().count(daDescription()["DAMediaContent"].toString()))
        return true;
    auto v = volumeName();
    // Both spellings of the boot volume name are accepted, in addition to the content check.
    return v && (*v == "Boot OSX" || *v == "Boot OS X");
}

// True when some other partition on the same whole disk is a boot partition; whole disks, missing
// snapshots and unknown names give false.
bool ZKDevNodeDevice::sharesParentWithLionRecoveryHD() const {
    auto snap = snapshot();
    auto name = getBSDName();
    if (!snap || !name)
        return false;
    const BlockDeviceFacts* self = snap->facts(*name);
    if (!self || self->isWhole())
        return false;
    for (const auto& f : snap->allFacts()) {
        // Skips the node itself and every partition that belongs to a different whole disk.
        if (f.wholeDisk != self->wholeDisk || f.name == *name)
            continue;
        // A temporary device is built for each sibling, so each check repeats the sibling's
        // description lookup.
        auto other = createWithIOObject(snap->entryForBSDName(f.name), snap);
        if (other->isAppleBootPartition())
            return true;
    }
    return false;
}

bool ZKDevNodeDevice::isCoreStorageLogicalVolume() const { return prop("CoreStorage").toBool(); }

bool ZKDevNodeDevice::isCoreStoragePhysicalDevicePartition() const {
    return daDescription()["DAMediaContent"].toString() == kCoreStorage;
}

bool ZKDevNodeDevice::isRAMDrive() const {
    Value pc = ZKIOKitSearchEntireRegistryForServiceProperty("Protocol Characteristics", ioObject(), Value::Type::Dictionary);
    if (trimmed(pc["Physical Interconnect"].toString()) != "Virtual Interface")
        return false;
    auto n = const_cast<ZKDevNodeDevice*>(this)->deviceName().value_or("");
    const std::string tail = "Apple Disk Image";
    return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
}

bool ZKDevNodeDevice::isSMARTCapable() const { return prop("SMART Capable", kUp).toBool(); }

bool ZKDevNodeDevice::isiPod() const {
    Value dc = ZKIOKitSearchEntireRegistryForServiceProperty("Device Characteristics", ioObject(), Value::Type::Dictionary);
    return trimmed(dc["Vendor Name"].toString()) == "Apple" && trimmed(dc["Product Name"].toString()) == "iPod";
}

bool ZKDevNodeDevice::isAvBerth() const { return isInternal() && volumeName() == std::optional<std::string>("vBerth"); }

// Rejects entries that have IOResources anywhere above them, then requires a BSD name at or below
// the entry.
bool ZKDevNodeDevice::checkShouldCreateDevice() {
    auto entry = ioObject();
    if (!entry)
        return false;
    for (auto p = entry->parent.lock(); p; p = p->parent.lock())
        if (p->className == "IOResources")
            return false;
    return !prop("BSD Name", kDown).isNull();
}

// ---- Names and sizes ----------------------------------------------------------------

std::optional<std::string> ZKDevNodeDevice::volumeName() const {
    Value v = daDescription()["DAVolumeName"];
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::uint64_t ZKDevNodeDevice::getDeviceSize() {
    // The lock is held while the size is first read, so concurrent callers compute it only once; a
    // size of 0 is cached too.
    std::lock_guard g(mSizeLock);
    if (!mDeviceSize) {
        mDeviceSize = prop("Size").toUInt64();
        // The size string is derived at the same time, so the two cached values always match each
        // other.
        mSizeString = ZKFoundationConvertBytesToStringValue(static_cast<double>(*mDeviceSize));
    }
    return *mDeviceSize;
}

std::string ZKDevNodeDevice::getSizeString() {
    // Fills the cache first under getDeviceSize's own lock, which is released before this function
    // takes the lock again to read the string.
    getDeviceSize();
    std::lock_guard g(mSizeLock);
    return mSizeString;
}

// Empty when there is no dictionary or no product name; the vendor is optional. Example: size "500
// GB", vendor "Vendor", product "Model" gives "500 GB Vendor Model"; with no vendor it gives "500
// GB Model".
std::string ZKDevNodeDevice::deviceCharacteristicsName(bool withSize, const std::string& size) const {
    Value dc = ZKIOKitSearchEntireRegistryForServiceProperty("Device Characteristics", ioObject(), Value::Type::Dictionary);
    if (!dc.isDictionary())
        return {};
    std::string vendor = trimmed(dc["Vendor Name"].toString());
    std::string product = trimmed(dc["Product Name"].toString());
    if (product.empty())
        return {};
    std::string out = withSize ? size + " " : std::string();
    return vendor.empty() ? out + product : out + vendor + " " + product;
}

std::optional<std::string> ZKDevNodeDevice::deviceName() {
    // No BSD name yields an empty string rather than nullopt, and a partition with no volume name
    // yields nullopt. Example: volume "Data" of size "1 TB" on the root device gives "Data (1 TB
    // /)".
    if (!getBSDName())
        return std::string();
    std::string size = getSizeString();
    if (isWholeMedia())
        return deviceCharacteristicsName(true, size);
    auto vol = volumeName();
    if (!vol)
        return std::nullopt;
    if (size.empty())
        return *vol;
    return *vol + (isRootDevice() ? " (" + size + " /)" : " (" + size + ")");
}

std::string ZKDevNodeDevice::getDeviceDisplayName() {
    std::string size = getSizeString();
    auto name = getBSDName();
    if (!isWholeMedia() && name) {
        // Partitions prefer the volume name from GetCarbonVolumeNameForDevNode, with the size and
        // a root marker appended.
        if (auto carbon = GetCarbonVolumeNameForDevNode(std::optional<std::string_view>(*name)))
            return *carbon + (isRootDevice() ? " (" + size + " /)" : " (" + size + ")");
    }
    std::string out = LocalStrings::get("No Device Name");
    std::string dc = deviceCharacteristicsName(true, size);
    // The localized "No Device Name" is used only when no characteristics name can be built.
    return dc.empty() ? out : dc;
}

std::string ZKDevNodeDevice::displayName() const {
    auto name = getBSDName();
    if (!isWholeMedia() && name) {
        Value d = daDescription();
        // A partition with a volume path shows the display name for that path; anything else falls
        // back to the characteristics name without a size.
        if (d["DAVolumePath"].isString())
            return doDisplayNameAtPath(d["DAVolumePath"].toString());
    }
    std::string dc = deviceCharacteristicsName(false, "");
    return dc.empty() ? LocalStrings::get("No Device Name") : dc;
}

std::optional<std::string> ZKDevNodeDevice::coreStorageVolumeName() const {
    // A CoreStorage physical partition takes the logical group name found below it; when there is
    // none, or for any other node, the volume name is used.
    if (isCoreStoragePhysicalDevicePartition()) {
        Value v = prop("com.apple.corestorage.lvg.name", kDown, Value::Type::String);
        if (v.isString())
            return v.toString();
    }
    return volumeName();
}

std::string ZKDevNodeDevice::getDeviceLocation() const {
    std::string out = LocalStrings::get("Unknown Location");
    Value pc = ZKIOKitSearchEntireRegistryForServiceProperty("Protocol Characteristics", ioObject(), Value::Type::Dictionary);
    if (pc.isDictionary()) {
        std::string inter = trimmed(pc["Physical Interconnect"].toString());
        std::string place = trimmed(pc["Physical Interconnect Location"].toString());
        // Example: location "Internal" and interconnect "SATA" give the localized "Internal" and
        // "SATA" joined by a space; an interconnect alone is used as-is without localizing;
        // neither gives "Unknown Location".
        if (!inter.empty() && !place.empty())
            out = ZKLocalGetLocalString(place) + " " + ZKLocalGetLocalString(inter);
        else if (!inter.empty())
            out = inter;
    }
    return trimmed(out);
}

std::string ZKDevNodeDevice::serialNumber() const {
    // Keys are tried in order. For each key the property is searched upward first, then the same
    // key in the Device Characteristics dictionary. The first string found is returned trimmed,
    // and an empty string means none was found.
    for (const char* key : {"Serial Number", "device serial", "USB Serial Number"}) {
        Value v = prop(key, kUp, Value::Type::String);
        if (v.isString())
            return trimmed(v.toString());
        // The serial number sits inside the device characteristics here.
        Value dc = ZKIOKitSearchEntireRegistryForServiceProperty("Device Characteristics", ioObject(), Value::Type::Dictionary);
        if (dc[key].isString())
            return trimmed(dc[key].toString());
    }
    return {};
}

// ---- Icons ------------------------------------------------------------------------------

namespace {
bool isIconFile(const std::string& path) {
    struct stat st {};
    // Only regular files count, so a missing path or a directory fails.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

std::string ZKDevNodeDevice::iconResourceName() const {
    // The order sets priority: FileVault, then DVD, then disk image, then the internal or external
    // default.
    if (isFileVaultDevice())
        return "FileVaultIcon.png";
    Value d = daDescription();
    if (d["DAMediaKind"].toString() == "IODVDMedia")
        return "Optical.png";
    if (d["DADeviceModel"].toString() == "Disk Image")
        return "DiskImage.png";
    return d["DADeviceInternal"].toBool() ? "Internal.png" : "External.png";
}

std::string ZKDevNodeDevice::iconPath(const std::string& resourceName) {
    return SystemPaths::resourcesDir() + "/devices/" + resourceName;
}

std::optional<std::string> ZKDevNodeDevice::cachedIcon() const {
    std::lock_guard g(mIconLock);
    return mCachedIcon;
}

void ZKDevNodeDevice::setCachedIcon(std::optional<std::string> icon) {
    std::lock_guard g(mIconLock);
    mCachedIcon = std::move(icon);
}

std::optional<std::string> ZKDevNodeDevice::getDeviceIcon() {
    // A cache hit skips the description lookup and the file checks entirely.
    if (auto cached = cachedIcon())
        return cached;
    Value d = daDescription();
    // Without a description nothing is cached, so the next call tries again.
    if (!d.isDictionary())
        return std::nullopt;
    std::string icon = iconPath(iconResourceName());
    if (!isIconFile(icon))
        icon = iconPath(d["DADeviceInternal"].toBool() ? "Internal.png" : "External.png");
    if (!isIconFile(icon))
        return std::nullopt; // made again on the next call
    setCachedIcon(icon);
    return icon;
}

void ZKDevNodeDevice::configureCachedIcon() {
    std::string mountPoint;
    // A whole disk borrows a picture only when exactly one volume is listed for it; a partition
    // must be mounted.
    if (isWholeMedia()) {
        auto volumes = volumeList();
        if (volumes.size() == 1)
            mountPoint = volumes.front();
    } else if (isMounted()) {
        mountPoint = daDescription()["DAVolumePath"].toString();
    }
    auto snap = snapshot();
    if (mountPoint.empty() || !snap)
        return;
    // A file manager shows a mount point with the picture of what is mounted there.
    for (const auto& f : snap->allFacts()) {
        // Only the first device whose snapshot facts list the same mount point is used; if its
        // entry is missing, the cache stays unchanged.
        if (std::find(f.mountPoints.begin(), f.mountPoints.end(), mountPoint) == f.mountPoints.end())
            continue;
        auto entry = snap->entryForBSDName(f.name);
        if (!entry)
            return;
        if (auto icon = createWithIOObject(entry, snap)->getDeviceIcon())
            setCachedIcon(icon);
        return;
    }
}

bool ZKDevNodeDevice::isBootDVD() {
    auto info = plist::readFile(SystemPaths::resourcesDir() + "/app/Info.plist");
    if (!info)
        return false;
    const std::string bundle = (*info.value)["CFBundleName"].toString();
    // A boot DVD is detected when the root volume's display name starts with the bundle name; an
    // empty bundle name always gives false.
    return !bundle.empty() && doDisplayNameAtPath("/").rfind(bundle, 0) == 0;
}

// ---- Subtree lists --------------------------------------------------------------------

std::vector<std::string> ZKDevNodeDevice::getSubDevNodeList() const {
    std::vector<std::string> out;
    // Entries below the node without a string BSD Name are skipped.
    for (const Value& v : ZKIOKitGetValuesForProperty("BSD Name", ioObject(), kDown))
        if (v.isString())
            out.push_back(v.toString());
    return out;
}

std::vector<std::string> ZKDevNodeDevice::volumeList() const {
    std::vector<std::string> out;
    auto snap = snapshot();
    auto name = getBSDName();
    if (!snap || !name)
        return out;
    // The node's own name is checked first, then each sub-node name.
    std::vector<std::string> names{*name};
    for (const auto& s : getSubDevNodeList())
        names.push_back(s);
    for (const std::string& n : names) {
        Value d = snap->description(n);
        // Only mountable volumes that have a mount path are listed.
        if (!d.contains("DAVolumeMountable") || !d["DAVolumePath"].isString())
            continue;
        std::string vol = d["DAVolumeName"].toString();
        if (vol == "Boot OSX" || vol == "Boot OS X")
            continue;
        auto node = createWithIOObject(snap->entryForBSDName(n), snap);
        // Boot partitions, RAID members and CoreStorage physical partitions are left out even when
        // they are mounted.
        if (node->isAppleBootPartition() || node->isRAIDPartition() || node->isCoreStoragePhysicalDevicePartition())
            continue;
        out.push_back(d["DAVolumePath"].toString());
    }
    return out;
}

std::vector<std::string> ZKDevNodeDevice::devNodeVolumeList() const {
    std::vector<std::string> out;
    auto snap = snapshot();
    if (!snap)
        return out;
    for (const std::string& n : getSubDevNodeList()) {
        const BlockDeviceFacts* f = snap->facts(n);
        // Only sub-nodes with at least one mount point in the snapshot facts are listed.
        if (f && !f->mountPoints.empty())
            out.push_back(n);
    }
    return out;
}

std::vector<std::string> ZKDevNodeDevice::volumeNameAtPathList() const {
    std::vector<std::string> out;
    auto snap = snapshot();
    for (const std::string& n : devNodeVolumeList())
        if (const BlockDeviceFacts* f = snap->facts(n))
            out.push_back(doDisplayNameAtPath(f->mountPoint()));
    return out;
}

std::vector<std::string> ZKDevNodeDevice::getVolumeBSDNodes() const {
    auto out = ZKIOKitGetDevNodesFromDevice(ioObject(), "Apple_HFS", kDown);
    if (out.empty())
        out = ZKIOKitGetDevNodesFromDevice(ioObject(), "11AA-AA11-00306543ECAC", kDown);
    return out;
}

// ---- Ordering -------------------------------------------------------------------------

bool ZKDevNodeDevice::orderedNodes(const ZKDevNodeDevice& other) const {
    // A missing BSD name compares as empty, so such nodes sort first.
    return getBSDName().value_or("") < other.getBSDName().value_or("");
}

int ZKDevNodeDevice::compareDevNode(const ZKDevNodeDevice& other, bool (ZKDevNodeDevice::*predicate)() const) const {
    // Returns -1 when only this device satisfies the predicate, so devices for which it holds sort
    // first; returns 0 when both devices agree.
    bool a = (this->*predicate)();
    bool b = (other.*predicate)();
    if (a == b)
        return 0;
    return a ? -1 : 1;
}

int ZKDevNodeDevice::compareWithDevNode(const ZKDevNodeDevice& other) const {
    // Example: a root device against a non-root device gives -1 at once; two whole, non-root
    // devices where only the other is internal give 1.
    for (auto p : {&ZKDevNodeDevice::isRootDevice, &ZKDevNodeDevice::isWholeMedia, &ZKDevNodeDevice::isInternal,
                   &ZKDevNodeDevice::isWritable})
        if (int c = compareDevNode(other, p))
            return c;
    auto a = getBSDName().value_or("");
    auto b = other.getBSDName().value_or("");
    // Names break ties last, and a missing name counts as empty.
    return a < b ? -1 : (a == b ? 0 : 1);
}

} // namespace zk
