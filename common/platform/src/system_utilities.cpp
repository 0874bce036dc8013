/*
 * Answers questions about the running system, volume sizes, mounted volumes, their names and the
 * kind of storage behind a device, reading the mount table, statvfs, blkid probes, udev's by-label
 * links, HFS volume headers and the storage registry. Device arguments are first reduced to a base
 * name with DeviceNames::baseName, so "/dev/sda2" and "sda2" ask the same thing. Questions about a
 * partition also fall back to its whole disk, and questions about a whole disk are answered from
 * its first mounted partition. None of these functions keeps state of its own between calls.
 */
#include "zk/SystemUtilities.h"

#include "hfs_volume_probe.h"
#include "zk/DeviceNames.h"
#include "zk/KernelFiles.h"
#include "zk/LocalStrings.h"
#include "zk/MountTable.h"
#include "zk/StorageRegistry.h"
#include "zk/SystemPaths.h"
#include "zk/SystemVersion.h"
#include "zk/Utf.h"
#include "zk/ZKCategories.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <vector>

#include <blkid.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

// ---- helpers ----------------------------------------------------------------

std::string lastComponent(std::string_view path) {
    // The root stays "/" instead of yielding an empty last segment; for "/media/data" the result
    // is "data".
    std::string p = zk::MountTable::normalize(path);
    if (p == "/")
        return p;
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// udev writes unsafe characters of link names as \xHH.
std::string decodeUdevName(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int v = 0;
        // The check i + 3 < size makes sure both hex digits exist, and from_chars must consume
        // exactly those two, so "My\x20Disk" becomes "My Disk" while a lone or short "\x" is
        // copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16).ptr == s.data() + i + 4) {
            out += static_cast<char>(v);
            // Skips the 'x' and both digits; the loop's own ++i passes the backslash.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The label blkid reads from the device itself.
std::optional<std::string> probeLabel(const std::string& node) {
    blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
    if (!pr)
        return std::nullopt;
    std::optional<std::string> label;
    blkid_probe_enable_superblocks(pr, 1);
    // Only the label of the superblock is asked for, so the probe does no more work than that
    // value needs.
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL);
    const char* value = nullptr;
    std::size_t len = 0;
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "LABEL", &value, &len) == 0 && value) {
        std::string s(value, len);
        // Trailing NUL bytes are cut so a padded label compares and prints as plain text, and a
        // label of only NULs counts as no label.
        while (!s.empty() && s.back() == '\0')
            s.pop_back();
        if (!s.empty())
            label = s;
    }
    // The probe is freed on every path that created it, whether or not a label was found.
    blkid_free_probe(pr);
    return label;
}

// The label udev's by-label links give the device.
std::optional<std::string> linkedLabel(const std::string& device) {
    std::error_code ec;
    const std::string folder = zk::SystemPaths::devRoot() + "/disk/by-label";
    // baseName resolves each link to the device it points at, so a link "Backup" pointing at sdb1
    // matches device "sdb1"; at most 10000 entries are looked at.
    for (const std::string& name : zk::kernelfiles::listFolder(folder, 10000)) {
        const std::string link = folder + "/" + name;
        if (fs::is_symlink(link, ec) && zk::DeviceNames::baseName(link) == device)
            return decodeUdevName(name);
    }
    return std::nullopt;
}

// Mounted local volumes: mounts of block devices, each device once, in mount order.
std::vector<zk::MountEntry> localVolumes() {
    std::vector<zk::MountEntry> out;
    // When a device is mounted at several points, only its first entry in mount order is kept;
    // entries without a block device, such as tmpfs, are dropped.
    for (zk::MountEntry& e : zk::MountTable::read()) {
        if (e.device.empty())
            continue;
        bool seen = false;
        for (const auto& o : out)
            seen = seen || o.device == e.device;
        if (!seen)
            out.push_back(std::move(e));
    }
    return out;
}

// The first volume of the device, or for a whole disk of its first mounted partition.
const zk::MountEntry* volumeOfDevice(const std::vector<zk::MountEntry>& volumes, const std::string& name) {
    if (name.empty())
        return nullptr;
    // A name sysfs does not know is neither a whole disk nor a partition, so it can only match a
    // mount of exactly that name.
    const bool wholeDisk = zk::DeviceNames::exists(name) && !zk::DeviceNames::isPartition(name);
    for (const zk::MountEntry& e : volumes) {
        if (e.device == name)
            return &e;
        // For "sda" this accepts a mount of "sda1" or "sda2", whichever comes first in mount
        // order.
        if (wholeDisk && zk::DeviceNames::wholeDisk(e.device) == name)
            return &e;
    }
    return nullptr;
}

std::string volumeName(const zk::MountEntry& e) {
    // An on-device or udev label wins; without one the root volume is named by its device and any
    // other by the last part of its mount point.
    if (auto label = volumeNameFromBSDName(e.device))
        return *label;
    if (e.mountPoint == "/")
        return e.device;
    return lastComponent(e.mountPoint);
}

// The device and, for a partition, its whole disk: the devices a predicate asks about.
std::vector<std::string> devicesToAsk(std::string_view deviceName) {
    std::vector<std::string> out;
    std::string name = zk::DeviceNames::baseName(deviceName);
    if (name.empty())
        return out;
    out.push_back(name);
    // "sda2" yields {"sda2", "sda"}; "sda" yields only {"sda"}, and an unknown name, for which
    // wholeDisk is empty, is asked alone.
    if (auto whole = zk::DeviceNames::wholeDisk(name); whole && *whole != name)
        out.push_back(*whole);
    return out;
}

template <class Question>
bool askRegistry(std::string_view deviceName, Question question) {
    auto registry = zk::StorageRegistry::current();
    for (const std::string& d : devicesToAsk(deviceName))
        if (((*registry).*question)(d))
            return true;
    return false;
}

std::optional<struct statvfs> volumeStats(const std::string& path) {
    struct statvfs st {};
    if (path.empty() || statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

} // namespace

// ---- Version ----------------------------------------------------------------

std::optional<std::string> ZKGetCurrentSystemString() { return zk::SystemVersion::current(); }

int ZKCompareCurrentSystemVersionWith(std::optional<std::string_view> version) {
    auto running = ZKGetCurrentSystemString();
    // An unknown running version, a missing or empty argument all give 0, the same answer as equal
    // versions.
    if (!running || !version || version->empty())
        return 0;
    // Letters and whitespace are trimmed from the argument before the numeric comparison.
    return zk::compareNumerically(*running, zk::trimLettersAndWhitespace(*version));
}

int ZKCompareCurrentSystemVersionWith(const char* version) {
    return ZKCompareCurrentSystemVersionWith(version ? std::optional<std::string_view>(version) : std::nullopt);
}

// ---- Byte counts ----------------------------------------------------------------

std::string ZKFoundationConvertBytesToStringValue(double v) {
    static constexpr std::array<std::string_view, 9> kUnits = {"bytes", "KB", "MB", "GB", "TB",
                                                               "PB",    "EB", "ZB", "YB"};
    std::size_t k = 0;
    // An infinite count never gets smaller: stop instead of dividing forever.
    if (ZKCompareCurrentSystemVersionWith("10.6") != -1) {
        // Division happens only while the value is strictly above 1000: 1,500,000 becomes 1500
        // then 1.5, giving "1.50 MB", while exactly 1000 stays "1000 bytes". NaN never enters the
        // loop.
        while (v > 1000.0 && std::isfinite(v)) {
            v /= 1000.0;
            ++k;
        }
    } else {
        while (v > 1024.0 && std::isfinite(v)) {
            // Multiplying by 0.0009765625 is an exact division by 1024, since that constant is 2
            // to the power of -10.
            v *= 0.0009765625;
            ++k;
        }
    }
    // 400 bytes hold the largest finite double written in fixed notation with two decimals, which
    // needs a little over 310 characters.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string number = res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("0");
    // Whole numbers lose their ".00", so 2000 gives "2 KB" while 1.5 keeps "1.50".
    if (number.ends_with(".00"))
        number.resize(number.size() - 3);
    // The unit index is clamped to the last table entry, and the unit word goes through the local
    // string table.
    return number + " " + ZKLocalGetLocalString(kUnits[std::min(k, kUnits.size() - 1)]);
}

std::string ZKFoundationConvertBytesToStringValue(const zk::Value& number) {
    return ZKFoundationConvertBytesToStringValue(number.toDouble(0));
}

double ZKFoundationGetVolUsedSize(const std::string& path) {
    auto st = volumeStats(path);
    if (!st)
        return 0.0;
    // Used space is all blocks less the free ones, counted in fragment-size units; a failed
    // statvfs or empty path yields 0.
    return (static_cast<double>(st->f_blocks) - static_cast<double>(st->f_bfree)) * static_cast<double>(st->f_frsize);
}

double ZKFoundationGetVolFreeSize(const std::string& path) {
    auto st = volumeStats(path);
    // f_bfree is used here, not f_bavail, so blocks reserved for the superuser count as free.
    return st ? static_cast<double>(st->f_bfree) * static_cast<double>(st->f_frsize) : 0.0;
}

double ZKFoundationGetVolTotalSize(const std::string& path) {
    auto st = volumeStats(path);
    return st ? static_cast<double>(st->f_blocks) * static_cast<double>(st->f_frsize) : 0.0;
}

std::string ZKFoundationGetVolUsedSizeString(const std::string& path) {
    return ZKFoundationConvertBytesToStringValue(ZKFoundationGetVolTotalSize(path));
}

// ---- Names and bits ----------------------------------------------------------------

std::optional<std::string> ZKFoundationHFSUniStrToNSString(const zk::HFSUniStr255* name) {
    if (!name || name->length > 255)
        return std::nullopt;
    std::size_t first = 0;
    // When the name is at least five units long and any of its first four units is zero, those
    // four units are left out of the converted text.
    if (name->length >= 5) {
        for (std::size_t i = 0; i < 4; ++i)
            if (name->unicode[i] == 0)
                first = 4;
    }
    std::u16string units;
    units.reserve(name->length);
    // Each 16-bit unit is copied as is, so surrogate pairs reach the UTF-8 conversion intact.
    for (std::size_t i = first; i < name->length; ++i)
        units.push_back(static_cast<char16_t>(name->unicode[i]));
    return zk::utf::utf16ToUtf8(units);
}

// A power of two has one bit set, so clearing its lowest bit leaves zero: 8 & 7 is 0, 6 & 5 is 4.
// Zero is ruled out explicitly.
bool ZKFoundationUInt16IsPowerOfTwo(std::uint16_t value) { return value != 0 && (value & (value - 1u)) == 0; }

std::string ZKLocalGetLocalString(std::string_view key) { return zk::LocalStrings::get(key); }

// ---- Mount table ----------------------------------------------------------------

std::string getVolumeMountFromName(std::string_view mountPath) {
    auto e = zk::MountTable::atMountPoint(mountPath);
    if (!e)
        return {};
    // A block device is reported as its node path under the device root; other mounts give their
    // source text unchanged.
    if (!e->device.empty())
        return zk::DeviceNames::nodePath(e->device);
    return e->source;
}

std::string getVolumeMountOnName(std::string_view deviceName) {
    const auto table = zk::MountTable::read();
    const std::string name = zk::DeviceNames::baseName(deviceName);
    if (name.empty())
        return {};
    // Same matching as volumeOfDevice, but over the whole mount table, so a device mounted at
    // several points gives its first mount point.
    const bool wholeDisk = zk::DeviceNames::exists(name) && !zk::DeviceNames::isPartition(name);
    for (const zk::MountEntry& e : table) {
        if (e.device.empty())
            continue;
        if (e.device == name || (wholeDisk && zk::DeviceNames::wholeDisk(e.device) == name))
            return e.mountPoint;
    }
    return {};
}

bool GetVolumeHFS(std::string_view mountPath) {
    auto e = zk::MountTable::atMountPoint(mountPath);
    return e && (e->fsType == "hfs" || e->fsType == "hfsplus");
}

bool GetVolumeJournaled(std::string_view mountPath) {
    auto e = zk::MountTable::atMountPoint(mountPath);
    // Only HFS or HFS Plus mounts backed by a block device are probed.
    if (!e || e->device.empty() || (e->fsType != "hfsplus" && e->fsType != "hfs"))
        return false;
    auto facts = zk::detail::probeHfsVolume(zk::DeviceNames::nodePath(e->device));
    // A plain HFS header, for which isPlus is false, is never reported journaled.
    return facts && facts->isPlus() && (facts->attributes & zk::detail::HfsVolumeFacts::kJournaled);
}

// ---- Mounted volumes ----------------------------------------------------------------

std::int16_t getVolumeReferenceUsingVolumeMountFromName(std::string_view deviceName) {
    const std::string name = zk::DeviceNames::baseName(deviceName);
    if (name.empty())
        return 0;
    // The root volume gets -100, every other volume in localVolumes order gets -101, -102 and so
    // on whatever the position of root; a device that is not mounted gives 0.
    int next = -101;
    for (const zk::MountEntry& e : localVolumes()) {
        int ref = 0;
        if (e.mountPoint == "/") {
            ref = -100;
        } else {
            ref = next;
            // Numbering stops at -32768 so the cast to int16 never wraps around.
            if (next > -32768)
                --next;
        }
        if (e.device == name)
            return static_cast<std::int16_t>(ref);
    }
    return 0;
}

bool GetVolumeWritable(std::string_view mountPath) {
    auto e = zk::MountTable::atMountPoint(mountPath);
    if (!e || e->readOnly())
        return false;
    // Non-HFS mounts that are not read-only are writable without further checks.
    if (e->fsType == "hfsplus" || e->fsType == "hfs") {
        // The kernel mounts a locked HFS Plus volume read-only by itself; the
        // header bits are looked at as well. A volume whose header cannot be
        // read cannot be examined: not writable.
        auto facts = zk::detail::probeHfsVolume(zk::DeviceNames::nodePath(e->device));
        if (!facts)
            return false;
        if (facts->isPlus()) {
            using F = zk::detail::HfsVolumeFacts;
            // Either lock bit in an HFS Plus header makes the volume not writable; a plain HFS
            // header passes through to the final true.
            return (facts->attributes & (F::kHardwareLock | F::kSoftwareLock)) == 0;
        }
    }
    return true;
}

std::optional<std::string> GetCarbonVolumeNameForDevNode(std::optional<std::string_view> deviceName) {
    if (!deviceName)
        return std::nullopt;
    const auto volumes = localVolumes();
    const zk::MountEntry* e = volumeOfDevice(volumes, zk::DeviceNames::baseName(*deviceName));
    if (!e)
        return std::nullopt;
    return volumeName(*e);
}

std::optional<std::string> GetCarbonVolumeNameForDevNode(const char* deviceName) {
    // A null pointer becomes an empty optional and so an empty answer.
    return GetCarbonVolumeNameForDevNode(deviceName ? std::optional<std::string_view>(deviceName) : std::nullopt);
}

std::optional<std::string> volumeNameFromBSDName(std::string_view deviceName) {
    const std::string name = zk::DeviceNames::baseName(deviceName);
    if (name.empty())
        return std::nullopt;
    // The label read from the medium is preferred; the udev link is consulted only when blkid
    // finds none.
    if (auto label = probeLabel(zk::DeviceNames::nodePath(name)))
        return label;
    return linkedLabel(name);
}

std::string doDisplayNameAtPath(std::string_view path) {
    // For the root the display name is the root volume's name; when no block device is mounted at
    // "/" the answer is "/" itself.
    if (zk::MountTable::normalize(path) == "/") {
        const auto volumes = localVolumes();
        for (const zk::MountEntry& e : volumes)
            if (e.mountPoint == "/")
                return volumeName(e);
        return "/";
    }
    return lastComponent(path);
}

// ---- Media predicates ----------------------------------------------------------------

bool isOpticalMedia(std::string_view d) { return askRegistry(d, &zk::StorageRegistry::isOpticalMedia); }
// Each predicate asks about the device and, for a partition, its whole disk, as devicesToAsk
// decides.
bool isVBerth(std::string_view d) { return askRegistry(d, &zk::StorageRegistry::isVBerth); }
bool isMirroredIDiskImage(std::string_view d) { return askRegistry(d, &zk::StorageRegistry::isMirroredIDiskImage); }
bool isSparseBundleDiskImage(std::string_view d) {
    return askRegistry(d, &zk::StorageRegistry::isSparseBundleDiskImage);
}
bool isATAPI(std::string_view d) { return askRegistry(d, &zk::StorageRegistry::isATAPI); }
bool isVirtualInterface(std::string_view d) { return askRegistry(d, &zk::StorageRegistry::isVirtualInterface); }
bool isHDIKVirtualInterface(std::string_view d) {
    return askRegistry(d, &zk::StorageRegistry::isHDIKVirtualInterface);
}

bool isSolidStatvBerth(std::string_view deviceName) {
    // Only the whole disk's medium type is consulted; an unknown name gives false.
    auto whole = zk::DeviceNames::wholeDisk(deviceName);
    if (!whole)
        return false;
    auto type = zk::StorageRegistry::current()->mediumType(*whole);
    return type && *type == "Solid State";
}

std::optional<zk::Value> getProtocolCharacteristics(std::string_view deviceName) {
    auto registry = zk::StorageRegistry::current();
    // The partition's own characteristics win; the whole disk's are used only when the partition
    // has none.
    for (const std::string& d : devicesToAsk(deviceName))
        if (auto v = registry->protocolCharacteristics(d))
            return v;
    return std::nullopt;
}
