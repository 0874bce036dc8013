/*
 * Builds a tree of registry entries from the block-device facts of a scan and answers property and
 * node searches over it. build places each whole physical disk under the root as a device entry
 * with its medium and partitions. It then hangs device-mapper and md devices under the medium of
 * their first lower device and records a description dictionary for every medium. current returns
 * the tree from an installed provider when one is yielded, and otherwise scans and builds anew on
 * each call. The searches walk children, descendants or ancestors, and the volume-path helpers go
 * from a path through the mount table to a device name and its entry.
 */
#include "zk/ZKIOKit.h"

#include "zk/DeviceNames.h"
#include "zk/MountTable.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace zk {
namespace {

// Bounds tree recursion, parent chains and the passes that place stacked devices, so each stops
// after 64 levels or passes.
constexpr int kMaxDepth = 64;

std::string upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 valid input for toupper.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isHFS(const std::string& fsType) { return fsType == "hfs" || fsType == "hfsplus"; }

const char* const kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kCoreStoragePV = "53746F72-6167-11AA-AA11-00306543ECAC";
const char* const kHFSGuid = "48465300-0000-11AA-AA11-00306543ECAC";

// The interconnect words of a transport and whether the place is internal.
struct Connection {
    // Null in both fields means the transport has no interconnect to report.
    const char* interconnect;
    const char* location;
};

Connection connectionOf(const BlockDeviceFacts& f) {
    switch (f.transport) {
    case DeviceTransport::SATA: return {"SATA", "Internal"};
    case DeviceTransport::ATA: return {"ATA", "Internal"};
    case DeviceTransport::NVMe: return {"PCI-Express", "Internal"};
    case DeviceTransport::SAS: return {"SAS", "Internal"};
    case DeviceTransport::SCSI: return {"SCSI", "Internal"};
    case DeviceTransport::Virtio: return {"Virtio", "Internal"};
    case DeviceTransport::MMC: return {"Secure Digital", "Internal"};
    case DeviceTransport::USB: return {"USB", "External"};
    case DeviceTransport::Firewire: return {"FireWire", "External"};
    // A loop device attached by the system counts as internal; any other loop device is reported
    // as virtual.
    case DeviceTransport::Loop: return {"Virtual Interface", f.attachedBySystem ? "Internal" : "Virtual"};
    case DeviceTransport::DeviceMapper:
    case DeviceTransport::MD:
    // Device-mapper, md and unknown transports get no interconnect, so their entries carry no
    // protocol keys and are not marked internal.
    case DeviceTransport::Unknown: break;
    }
    return {nullptr, nullptr};
}

bool isForeignImage(const BlockDeviceFacts& f) { return f.transport == DeviceTransport::Loop && !f.attachedBySystem; }

bool isDmCrypt(const BlockDeviceFacts& f) {
    // Device-mapper volumes whose uuid begins with "CRYPT-" count as dm-crypt.
    return f.transport == DeviceTransport::DeviceMapper && f.dmUuid.rfind("CRYPT-", 0) == 0;
}

Value deviceEntryProperties(const BlockDeviceFacts& f) {
    Value p = Value::dictionary();
    Connection c = connectionOf(f);
    // An optical drive is an ATAPI device: on SATA through the "ATAPI"
    // flag, on any other bus (ATA, USB ...) by its interconnect.
    if (f.optical && f.transport != DeviceTransport::SATA)
        c.interconnect = "ATAPI";
    if (c.interconnect) {
        p["Protocol Characteristics"] = Value::dictionary(
            {{"Physical Interconnect", c.interconnect}, {"Physical Interconnect Location", c.location}});
        p["Physical Interconnect"] = c.interconnect;
    }
    Value chars = Value::dictionary();
    if (!f.vendor.empty())
        chars["Vendor Name"] = f.vendor;
    if (!f.model.empty())
        chars["Product Name"] = f.model;
    if (!f.serial.empty())
        chars["Serial Number"] = f.serial;
    // Loop, device-mapper and md devices get no Medium Type; all others are rotational or solid
    // state by the rotational flag.
    if (f.transport != DeviceTransport::Loop && f.transport != DeviceTransport::DeviceMapper &&
        f.transport != DeviceTransport::MD)
        chars["Medium Type"] = f.rotational ? "Rotational" : "Solid State";
    // Device Characteristics is added only when it holds some key, which Medium Type alone ensures
    // for every non-virtual transport.
    if (chars.size())
        p["Device Characteristics"] = chars;
    // SMART is claimed only for non-optical SATA, ATA and NVMe devices.
    bool smart = !f.optical && (f.transport == DeviceTransport::SATA || f.transport == DeviceTransport::ATA ||
                                f.transport == DeviceTransport::NVMe);
    p["SMART Capable"] = smart;
    if (f.optical)
        p["ATAPI"] = true;
    if (f.transport == DeviceTransport::USB) {
        p["ProductID"] = static_cast<int>(f.usbProductId);
        p["VendorID"] = static_cast<int>(f.usbVendorId);
        if (!f.serial.empty())
            p["USB Serial Number"] = f.serial;
    }
    if (isForeignImage(f)) {
        p["hdik-unique-identifier"] = f.name;
        const auto& b = f.loopBackingFile;
        // The backing file's path is stored as raw bytes, not as a string.
        p["image-path"] = zk::Data(b.begin(), b.end());
    }
    if (isDmCrypt(f))
        p["filevault-image"] = true;
    return p;
}

} // namespace

bool ZKIORegistryEntry::conformsTo(std::string_view cls) const {
    // Every entry conforms to IOService, and IOMedia is also matched by CD and DVD media entries;
    // other classes must match exactly.
    if (cls == className || cls == "IOService")
        return true;
    if (cls == "IOMedia")
        return className == "IODVDMedia" || className == "IOCDMedia";
    return false;
}

std::string ZKMediaContentFromFacts(const BlockDeviceFacts& f) {
    // A whole disk with a partition table reports its scheme; an unknown table type is passed
    // through unchanged.
    if (f.isWhole() && !f.ptType.empty()) {
        if (f.ptType == "gpt")
            return "GUID_partition_scheme";
        if (f.ptType == "dos")
            return "FDisk_partition_scheme";
        if (f.ptType == "mac")
            return "Apple_partition_scheme";
        return f.ptType;
    }
    std::string content;
    const std::string& t = f.partEntryType;
    // A 36-character type with a dash after 8 characters is taken as a GUID partition type and
    // uppercased, so it compares equal to the uppercase constants here.
    if (t.size() == 36 && t[8] == '-') {
        content = upper(t);
    } else if (t.rfind("0x", 0) == 0) {
        // MBR codes are looked up as exact lowercase strings without leading zeros. "0x83" maps to
        // "Linux", while an unlisted or differently written code such as "0x0c" is kept as given.
        static const std::map<std::string, std::string> mbr = {
            {"0xaf", "Apple_HFS"}, {"0x1", kBasicData}, {"0x4", kBasicData}, {"0x6", kBasicData},
            {"0x7", kBasicData}, {"0xb", kBasicData}, {"0xc", kBasicData}, {"0xe", kBasicData},
            {"0x83", "Linux"}, {"0x82", "Linux_Swap"}, {"0x8e", "Linux_LVM"}, {"0xfd", "Linux_RAID"},
            {"0xab", "Apple_Boot"}, {"0xee", "EFI"}, {"0xef", "EFI"}};
        auto it = mbr.find(t);
        content = it == mbr.end() ? t : it->second;
    } else if (t == "Apple_HFS" || t == "Apple_HFSX" || t == "Apple_Boot" || !t.empty()) {
        // Any other non-empty entry type is kept as it is.
        content = t;
    }
    // What the medium holds decides for HFS content and LVM members.
    // Apple's own partition types (boot, RAID, CoreStorage) keep their
    // meaning whatever they hold.
    static const std::set<std::string> appleTypes = {
        "Apple_HFS", "Apple_HFSX", "Apple_Boot", kHFSGuid, kCoreStoragePV,
        "426F6F74-0000-11AA-AA11-00306543ECAC", "52414944-0000-11AA-AA11-00306543ECAC",
        "52414944-5F4F-11AA-AA11-00306543ECAC"};
    // Example: an MBR "0x83" partition holding hfsplus becomes "Apple_HFS", and a GUID partition
    // of the basic data type holding hfs becomes kHFSGuid. An HFS type already in the set is left
    // alone. LVM2_member always becomes kCoreStoragePV, and with no content at all the file system
    // type is used.
    if (isHFS(f.fsType) && !appleTypes.count(content))
        content = f.isWhole() || t.size() != 36 ? "Apple_HFS" : kHFSGuid;
    else if (f.fsType == "LVM2_member")
        content = kCoreStoragePV;
    else if (content.empty())
        content = f.fsType;
    return content;
}

Value ZKDiskDescriptionFromFacts(const BlockDeviceFacts& f) {
    Value d = Value::dictionary();
    d["DAMediaBSDName"] = f.name;
    // DAMediaKind uses only the optical flag, while the registry entry's class also splits CD from
    // DVD by size.
    d["DAMediaKind"] = f.optical ? "IODVDMedia" : "IOMedia";
    d["DAMediaSize"] = static_cast<unsigned long long>(f.size);
    d["DAMediaWhole"] = f.isWhole();
    // A medium is a leaf when it is a partition or a whole disk with no partition table.
    d["DAMediaLeaf"] = !f.isWhole() || f.ptType.empty();
    d["DAMediaWritable"] = !f.readOnly;
    d["DAMediaRemovable"] = f.removable;
    d["DAMediaContent"] = ZKMediaContentFromFacts(f);
    d["DAMediaPath"] = DeviceNames::nodePath(f.name);
    Connection c = connectionOf(f);
    // Only transports mapped to "Internal" count, so foreign loop images, device-mapper, md and
    // unknown devices are not internal.
    d["DADeviceInternal"] = c.location && std::string(c.location) == "Internal";
    if (c.interconnect)
        d["DADeviceProtocol"] = c.interconnect;
    // A loop device not attached by the system reports "Disk Image" as its model.
    d["DADeviceModel"] = isForeignImage(f) ? std::string("Disk Image") : f.model;
    if (!f.vendor.empty())
        d["DADeviceVendor"] = f.vendor;
    static const std::set<std::string> notMountable = {"", "linux_raid_member", "LVM2_member", "crypto_LUKS", "swap"};
    // Empty file system types and the container and swap signatures listed are not mountable, so
    // they get no volume keys.
    if (!notMountable.count(f.fsType)) {
        d["DAVolumeMountable"] = true;
        d["DAVolumeKind"] = f.fsType;
        if (!f.label.empty())
            d["DAVolumeName"] = f.label;
        if (!f.uuid.empty())
            d["DAVolumeUUID"] = upper(f.uuid);
    }
    // DAVolumePath holds the single value mountPoint() returns, even when the device has several
    // mount points.
    if (!f.mountPoints.empty())
        d["DAVolumePath"] = f.mountPoint();
    return d;
}

std::shared_ptr<const ZKIORegistry> ZKIORegistry::build(const std::vector<BlockDeviceFacts>& facts) {
    auto reg = std::make_shared<ZKIORegistry>();
    // Facts are copied in first because byName, stacked and the lambdas keep pointers into
    // reg->mFacts, so that vector must not change after this point.
    reg->mFacts = facts;
    auto root = std::make_shared<ZKIORegistryEntry>();
    root->name = "Root";
    root->className = "IOService";
    std::map<std::string, std::shared_ptr<ZKIORegistryEntry>> media;
    std::map<std::string, const BlockDeviceFacts*> byName;
    for (const auto& f : reg->mFacts)
        byName[f.name] = &f;

    auto makeMedia = [&](const BlockDeviceFacts& f, const std::shared_ptr<ZKIORegistryEntry>& parent) {
        auto m = std::make_shared<ZKIORegistryEntry>();
        // The optical split is at 900000000 bytes: 4700000000 bytes becomes IODVDMedia, 700000000
        // bytes IOCDMedia.
        m->className = f.optical ? (f.size > 900000000ull ? "IODVDMedia" : "IOCDMedia") : "IOMedia";
        // Names prefer the partition entry's name, then the model with " Media", then the device
        // name.
        m->name = !f.partEntryName.empty() ? f.partEntryName : (f.model.empty() ? f.name : f.model + " Media");
        Value& p = m->properties;
        p["BSD Name"] = f.name;
        p["Whole"] = f.isWhole();
        bool hasParts = false;
        // A whole disk is a leaf unless some partition names it as its wholeDisk; this scans every
        // fact once per whole disk.
        if (f.isWhole())
            for (const auto& o : reg->mFacts)
                hasParts = hasParts || (!o.isWhole() && o.wholeDisk == f.name);
        p["Leaf"] = !hasParts;
        p["Size"] = static_cast<unsigned long long>(f.size);
        p["Writable"] = !f.readOnly;
        p["Removable"] = f.removable;
        std::string content = ZKMediaContentFromFacts(f);
        p["Content"] = content;
        p["Content Hint"] = content;
        if (!f.partEntryUuid.empty())
            p["UUID"] = upper(f.partEntryUuid);
        if (f.fsType == "linux_raid_member")
            p["RAID"] = true;
        // A whole device-mapper device that is not dm-crypt is flagged CoreStorage.
        if (f.transport == DeviceTransport::DeviceMapper && !isDmCrypt(f) && f.isWhole())
            p["CoreStorage"] = true;
        if (f.optical)
            p["Type"] = m->className == "IODVDMedia" ? "DVD-ROM" : "CD-ROM";
        m->parent = parent;
        parent->children.push_back(m);
        // media is keyed by device name so partitions and stacked devices can find their parent
        // medium.
        media[f.name] = m;
    };
    auto addPartitions = [&](const BlockDeviceFacts& whole) {
        for (const auto& o : reg->mFacts)
            if (!o.isWhole() && o.wholeDisk == whole.name)
                makeMedia(o, media[whole.name]);
    };

    // Physical devices first: a device entry with the media under it.
    std::vector<const BlockDeviceFacts*> stacked;
    for (const auto& f : reg->mFacts) {
        if (!f.isWhole())
            continue;
        // Device-mapper and md devices with lower devices wait until those have media. Without
        // slaves they sit under the root like a physical disk.
        if ((f.transport == DeviceTransport::DeviceMapper || f.transport == DeviceTransport::MD) && !f.slaves.empty()) {
            stacked.push_back(&f);
            continue;
        }
        auto dev = std::make_shared<ZKIORegistryEntry>();
        dev->className = "IOBlockStorageDevice";
        dev->name = f.model.empty() ? std::string(transportName(f.transport)) : f.model;
        dev->properties = deviceEntryProperties(f);
        dev->parent = root;
        root->children.push_back(dev);
        makeMedia(f, dev);
        addPartitions(f);
    }
    // Devices stacked on others (device-mapper, md) sit under the medium of
    // their first lower device, as a decrypted volume sits under its
    // encrypted partition; a chain is resolved over a bounded number of passes.
    for (int pass = 0; pass < kMaxDepth && !stacked.empty(); ++pass) {
        std::vector<const BlockDeviceFacts*> later;
        for (const BlockDeviceFacts* f : stacked) {
            auto below = media.find(f->slaves.front());
            bool lowerKnown = byName.count(f->slaves.front()) != 0;
            // A device whose lower device exists but has no medium yet waits for a later pass; on
            // the last pass it is placed anyway.
            if (below == media.end() && lowerKnown && pass + 1 < kMaxDepth) {
                later.push_back(f);
                continue;
            }
            auto dev = std::make_shared<ZKIORegistryEntry>();
            dev->className = "IOBlockStorageDevice";
            dev->name = f->dmName.empty() ? f->name : f->dmName;
            dev->properties = deviceEntryProperties(*f);
            // A lower device missing from the scan leaves the stacked device directly under the
            // root.
            auto parent = below == media.end() ? root : below->second;
            dev->parent = parent;
            parent->children.push_back(dev);
            makeMedia(*f, dev);
            addPartitions(*f);
        }
        // When a pass places nothing, the loop stops and the remaining devices get no entry. A
        // device-mapper device over another is placed one pass after its lower one.
        if (later.size() == stacked.size())
            break;
        stacked.swap(later);
    }
    // Only devices with a medium are named and described; byName holds all of them, since media
    // keys come from the facts.
    for (auto& [name, m] : media) {
        reg->mByName[name] = m;
        reg->mDescriptions[name] = ZKDiskDescriptionFromFacts(*byName[name]);
    }
    reg->mRoot = root;
    return reg;
}

ZKIOObject ZKIORegistry::entryForBSDName(const std::string& name) const {
    // Accepts a path such as "/dev/sdb1" or a bare name, using the name as given when baseName
    // yields nothing.
    auto it = mByName.find(DeviceNames::baseName(name).empty() ? name : DeviceNames::baseName(name));
    return it == mByName.end() ? nullptr : it->second;
}

const BlockDeviceFacts* ZKIORegistry::facts(const std::string& name) const {
    // Linear search; the first fact with the name is returned.
    for (const auto& f : mFacts)
        if (f.name == name)
            return &f;
    return nullptr;
}

Value ZKIORegistry::description(const std::string& name) const {
    auto it = mDescriptions.find(name);
    // An unknown name gives a null Value.
    return it == mDescriptions.end() ? Value() : it->second;
}

namespace {
std::mutex gProviderLock;
ZKIORegistry::Provider gProvider;
} // namespace

std::shared_ptr<const ZKIORegistry> ZKIORegistry::current() {
    Provider p;
    {
        std::lock_guard g(gProviderLock);
        // The provider is copied under the lock and called after the lock is released, so it runs
        // without holding gProviderLock.
        p = gProvider;
    }
    // A missing provider, or one returning null, falls back to a fresh scan and build on every
    // call.
    if (p)
        if (auto r = p())
            return r;
    return build(DeviceRegistry().scan());
}

// Replaces the provider for later calls of current; an empty one restores scanning.
void ZKIORegistry::setProvider(Provider provider) {
    std::lock_guard g(gProviderLock);
    gProvider = std::move(provider);
}

// ---- Searches ---------------------------------------------------------------------

namespace {

bool typeOk(const Value& v, std::optional<Value::Type> t) {
    if (v.isNull())
        return false;
    if (!t)
        return true;
    // Integer and Bool requests accept either kind; other types must match exactly, and a null
    // value never matches.
    if (*t == Value::Type::Integer || *t == Value::Type::Bool)
        return v.isInteger() || v.isBool();
    return v.type() == *t;
}

template <class Visit>
bool walkDown(const ZKIOObject& e, int depth, const Visit& visit) {
    // Preorder walk that stops at the first entry for which visit returns true; entries deeper
    // than kMaxDepth are not visited.
    if (!e || depth > kMaxDepth)
        return false;
    if (visit(e))
        return true;
    for (const auto& c : e->children)
        if (walkDown(c, depth + 1, visit))
            return true;
    return false;
}

// Entries of an iteration rooted at `start` (the start excluded), in order.
std::vector<ZKIOObject> iterate(const ZKIOObject& start, unsigned options) {
    std::vector<ZKIOObject> out;
    if (!start)
        return out;
    if (options & kZKIORegistryIterateParents) {
        // With the parents flag, only the direct parent is listed, or every ancestor up to
        // kMaxDepth with the recursive flag. Children are then not iterated at all.
        ZKIOObject p = start->parent.lock();
        for (int d = 0; p && d < kMaxDepth; ++d) {
            out.push_back(p);
            if (!(options & kZKIORegistryIterateRecursively))
                break;
            p = p->parent.lock();
        }
        return out;
    }
    if (options & kZKIORegistryIterateRecursively) {
        // The recursive form lists all descendants in preorder, starting at depth 1 so the depth
        // limit counts from the start entry.
        for (const auto& c : start->children)
            walkDown(c, 1, [&](const ZKIOObject& e) { out.push_back(e); return false; });
    } else {
        out = start->children;
    }
    return out;
}

} // namespace

Value ZKIOKitSearchPropertyInPlane(const std::string& key, const ZKIOObject& entry, const std::string& plane,
                                   std::optional<Value::Type> requiredClass, unsigned options) {
    if (!entry || plane != kZKIOServicePlane)
        return {};
    const Value& own = entry->properties[key];
    // The first value found decides: a value of the wrong type gives null rather than continuing
    // the search.
    if (!own.isNull())
        return typeOk(own, requiredClass) ? own : Value();
    // Options of 0 mean the entry's own properties only.
    if (options == 0)
        return {};
    for (const auto& e : iterate(entry, options)) {
        const Value& v = e->properties[key];
        if (!v.isNull())
            return typeOk(v, requiredClass) ? v : Value();
    }
    return {};
}

Value ZKIOKitGetProperty(const std::string& key, const ZKIOObject& entry, std::optional<Value::Type> requiredClass) {
    return ZKIOKitSearchPropertyInPlane(key, entry, kZKIOServicePlane, requiredClass, 0);
}

Value ZKIOKitSearchForServiceProperty(const std::string& key, const ZKIOObject& entry,
                                      std::optional<Value::Type> requiredClass, unsigned options) {
    return ZKIOKitSearchPropertyInPlane(key, entry, kZKIOServicePlane, requiredClass, options);
}

Value ZKIOKitSearchEntireRegistryForServiceProperty(const std::string& key, const ZKIOObject& entry,
                                                    std::optional<Value::Type> requiredClass) {
    // Descendants are searched first. The second call also sets the parents flag, which iterate
    // checks before the recursive one, so it searches ancestors only.
    Value v = ZKIOKitSearchForServiceProperty(key, entry, requiredClass, kZKIORegistryIterateRecursively);
    if (v.isNull())
        v = ZKIOKitSearchForServiceProperty(key, entry, requiredClass,
                                            kZKIORegistryIterateRecursively | kZKIORegistryIterateParents);
    return v;
}

ZKIOObject ZKIOKitSearchForServiceOfType(const ZKIOObject& start, const std::string& className, unsigned options) {
    // The start entry itself is never matched, only the entries iterate yields.
    for (const auto& e : iterate(start, options))
        if (e->conformsTo(className))
            return e;
    return nullptr;
}

ZKIOObject ZKIOKitGetServiceForDevNode(const std::string& bsdName) {
    if (bsdName.empty())
        return nullptr;
    // Each call fetches the current registry, which scans again unless a provider supplies one.
    auto reg = ZKIORegistry::current();
    ZKIOObject found;
    walkDown(reg->root(), 0, [&](const ZKIOObject& e) {
        // Matches the BSD Name exactly, so a bare name such as "sdb1" is needed, not a /dev path.
        if (e->properties["BSD Name"].toString() == bsdName) {
            found = e;
            return true;
        }
        return false;
    });
    return found;
}

std::vector<std::string> ZKIOKitGetDevNodesFromDevice(const ZKIOObject& entry, const std::string& suffix, unsigned options) {
    std::vector<std::string> out;
    for (const auto& e : iterate(entry, options)) {
        const std::string hint = e->properties["Content Hint"].toString();
        // Only leaves whose Content Hint ends with suffix and that have a BSD Name are listed; an
        // empty suffix matches every such leaf.
        if (e->properties["Leaf"].toBool() && hint.size() >= suffix.size() &&
            hint.compare(hint.size() - suffix.size(), suffix.size(), suffix) == 0 && e->properties.contains("BSD Name"))
            out.push_back(e->properties["BSD Name"].toString());
    }
    return out;
}

std::vector<Value> ZKIOKitGetValuesForProperty(const std::string& key, const ZKIOObject& entry, unsigned options) {
    std::vector<Value> out;
    for (const auto& e : iterate(entry, options))
        if (e->properties.contains(key))
            out.push_back(e->properties[key]);
    return out;
}

std::optional<std::string> ZKIOKitGetDevNodeForVolPath(const std::optional<std::string>& path) {
    // Without a path, the mount holding "/" is used.
    auto m = MountTable::holding(path ? *path : std::string("/"));
    if (!m || m->source.empty())
        return std::nullopt;
    // The mount's device name is preferred; a source under /dev/ is used as is, and any other
    // source gives no node.
    if (!m->device.empty())
        return DeviceNames::nodePath(m->device);
    if (m->source.rfind("/dev/", 0) == 0)
        return m->source;
    return std::nullopt;
}

Value ZKIOKitGetPropertyFromVolPath(const std::string& path, std::optional<Value::Type> requiredClass,
                                   const std::string& key, bool wholeDisk) {
    auto node = ZKIOKitGetDevNodeForVolPath(path);
    if (!node)
        return {};
    std::string name = DeviceNames::baseName(*node);
    if (wholeDisk) {
        // The whole disk as sysfs gave it in the registry's scan.
        auto reg = ZKIORegistry::current();
        const BlockDeviceFacts* f = reg->facts(name);
        // The whole disk comes from the scanned facts when the device is known there, otherwise
        // from DeviceNames::wholeDisk.
        auto w = f ? std::optional<std::string>(f->wholeDisk) : DeviceNames::wholeDisk(name);
        if (!w)
            return {};
        name = *w;
    }
    auto entry = ZKIOKitGetServiceForDevNode(name);
    if (!entry)
        return {};
    // Reads only the entry's own property, with no search of parents or children.
    return ZKIOKitGetProperty(key, entry, requiredClass);
}

bool ZKIOKitIsDVDPath(const std::string& path) {
    // Type is set only on optical media, as DVD-ROM or CD-ROM, so this holds when the volume's
    // whole disk is DVD-class media.
    return ZKIOKitGetPropertyFromVolPath(path, Value::Type::String, "Type", true).toString().rfind("DVD", 0) == 0;
}

bool ZKIOKitIsWritablePath(const std::string& path) {
    // Writable is read from the volume's own medium entry, not from its whole disk.
    return ZKIOKitGetPropertyFromVolPath(path, std::nullopt, "Writable", false).toBool();
}

// Ignores its format and arguments; nothing is logged.
void ZKLog(const char*, ...) {}

} // namespace zk
