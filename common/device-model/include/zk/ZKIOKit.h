// The registry of storage entries as the device model reads it: a tree of
// entries, each with a class and a property dictionary under the keys the
// device model asks for ("BSD Name", "Whole", "Content", "Protocol
// Characteristics" ...), built from the facts of the device registry
// (sysfs, libblkid, mount table; docs/device-kinds.md says how). The plain
// ZKIOKit* functions read it; their answers are null values or nullptr when
// something is missing.
//
// A snapshot is immutable and may be read from any thread. The current
// snapshot comes from the installed provider: the live device tracker
// installs its latest scan; without one every call scans the machine.
#pragma once

#include "zk/DeviceRegistry.h"
#include "zk/Value.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk {

class ZKIORegistryEntry;
using ZKIOObject = std::shared_ptr<const ZKIORegistryEntry>;

class ZKIORegistryEntry {
public:
    std::string name;      // the entry's name (a partition's name, a device's model)
    std::string className; // "IOService", "IOBlockStorageDevice", "IOMedia", "IODVDMedia", "IOCDMedia"
    Value properties = Value::dictionary();
    std::weak_ptr<const ZKIORegistryEntry> parent;
    std::vector<ZKIOObject> children;

    // "IODVDMedia" and "IOCDMedia" are kinds of "IOMedia"; everything is an "IOService".
    bool conformsTo(std::string_view cls) const;
};

// The registry plane (always "IOService") and the iteration options.
inline constexpr const char* kZKIOServicePlane = "IOService";
enum : unsigned {
    kZKIORegistryIterateRecursively = 1,
    kZKIORegistryIterateParents = 2,
};

class ZKIORegistry {
public:
    // Builds the tree of a scan.
    static std::shared_ptr<const ZKIORegistry> build(const std::vector<BlockDeviceFacts>& facts);

    ZKIOObject root() const { return mRoot; }
    ZKIOObject entryForBSDName(const std::string& name) const;
    const BlockDeviceFacts* facts(const std::string& name) const;
    // The disk description of a node (the DA* keys; "DAVolumePath" only
    // while it is mounted); a null value for an unknown name.
    Value description(const std::string& name) const;
    const std::vector<BlockDeviceFacts>& allFacts() const { return mFacts; }

    // The snapshot the ZKIOKit* functions read.
    static std::shared_ptr<const ZKIORegistry> current();
    using Provider = std::function<std::shared_ptr<const ZKIORegistry>()>;
    // nullptr restores the default (a fresh scan of the machine per call).
    static void setProvider(Provider provider);

private:
    ZKIOObject mRoot;
    std::vector<BlockDeviceFacts> mFacts;
    std::map<std::string, ZKIOObject> mByName;
    std::map<std::string, Value> mDescriptions;
};

// The description of one device's facts (exposed for the stand-ins and tests).
Value ZKDiskDescriptionFromFacts(const BlockDeviceFacts& facts);
// The media content value of a device ("GUID_partition_scheme", "Apple_HFS",
// a GPT type in capitals, "EBD0A0A2-..." for DOS partitions).
std::string ZKMediaContentFromFacts(const BlockDeviceFacts& facts);

// Property search: options 0 the entry only; 1 the entry then its
// descendants (depth first); 2 the entry then its parent; 3 the entry then
// every ancestor. With a required type, a value of another type counts as missing.
Value ZKIOKitSearchPropertyInPlane(const std::string& key, const ZKIOObject& entry, const std::string& plane,
                                   std::optional<Value::Type> requiredClass, unsigned options);
Value ZKIOKitGetProperty(const std::string& key, const ZKIOObject& entry, std::optional<Value::Type> requiredClass);
Value ZKIOKitSearchForServiceProperty(const std::string& key, const ZKIOObject& entry,
                                      std::optional<Value::Type> requiredClass, unsigned options);
// Searched down (1) and, when nothing is found, up (3).
Value ZKIOKitSearchEntireRegistryForServiceProperty(const std::string& key, const ZKIOObject& entry,
                                                    std::optional<Value::Type> requiredClass);
// The first entry of an iteration rooted at `start` (the start excluded)
// that conforms to the class.
ZKIOObject ZKIOKitSearchForServiceOfType(const ZKIOObject& start, const std::string& className, unsigned options);
ZKIOObject ZKIOKitGetServiceForDevNode(const std::string& bsdName);
// "BSD Name" of every leaf entry below `entry` whose "Content Hint" ends with the suffix.
std::vector<std::string> ZKIOKitGetDevNodesFromDevice(const ZKIOObject& entry, const std::string& suffix, unsigned options);
std::vector<Value> ZKIOKitGetValuesForProperty(const std::string& key, const ZKIOObject& entry, unsigned options);

// The device path ("/dev/sda2") of the mount that holds the path: the
// longest mount point that contains it component by component. nullopt (a
// nil path) asks for the root's device. nullopt when nothing holds it.
std::optional<std::string> ZKIOKitGetDevNodeForVolPath(const std::optional<std::string>& path);
// The property of the device that holds the path, or of its whole disk.
Value ZKIOKitGetPropertyFromVolPath(const std::string& path, std::optional<Value::Type> requiredClass,
                                    const std::string& key, bool wholeDisk);
bool ZKIOKitIsDVDPath(const std::string& path);
bool ZKIOKitIsWritablePath(const std::string& path);
// The application's logging call: it does nothing.
void ZKLog(const char* format, ...);

// The media predicates of the system utilities answered from the current
// snapshot; installDeviceStorageRegistry() makes it the process's StorageRegistry.
void installDeviceStorageRegistry();

} // namespace zk
