/*
 * Gathers facts about each block device from three sources: sysfs attributes, blkid probe tags and
 * the mount table. Each source sits behind an interface with a live Linux reader and a recorded
 * one fed from memory. DeviceRegistry::scan reads the mount table once and lists device names in
 * sorted order. For each name, factsOf builds one BlockDeviceFacts from whole-disk attributes, the
 * device's own attributes, blkid tags and matching mount points. Devices with no whole disk or a
 * zero size are left out, as are partitions whose whole disk was left out.
 */
#include "zk/DeviceRegistry.h"
#include "zk/OwnImages.h"

#include "zk/DeviceNames.h"
#include "zk/KernelFiles.h"
#include "zk/SystemPaths.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace zk {
namespace {

constexpr std::size_t kMaxDevices = 4096;
constexpr std::size_t kMaxListed = 256; // names of one device folder ("slaves", "holders")

// A relative path below a device folder must not climb out of it.
bool safeRelative(const std::string& rel) {
    // device/model passes, while /etc/x and queue/../../sda are refused.
    if (rel.empty() || rel.front() == '/')
        return false;
    for (const auto& part : fs::path(rel))
        if (part == "..")
            return false;
    return true;
}

// Entries under class/block are resolved with canonical elsewhere to reach the real device
// folders.
fs::path classDir(const std::string& name) { return fs::path(SystemPaths::sysRoot()) / "class" / "block" / name; }

bool hasPrefix(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

std::uint64_t number(const std::optional<std::string>& s) {
    if (!s || s->empty())
        return 0;
    // The whole string must parse as decimal. An empty or missing string, or trailing text as in
    // 12x, gives 0, which callers treat as false or unknown.
    char* end = nullptr;
    unsigned long long v = std::strtoull(s->c_str(), &end, 10);
    return (end && *end == '\0') ? v : 0;
}

std::uint16_t hex16(const std::optional<std::string>& s) {
    // At most four hex digits are accepted, so the value always fits. abcd gives 0xabcd, while
    // 12345 or 12g give 0.
    if (!s || s->empty() || s->size() > 4)
        return 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s->c_str(), &end, 16);
    return (end && *end == '\0') ? static_cast<std::uint16_t>(v) : 0;
}

} // namespace

// Unknown, and any value not listed, fall through to unknown.
const char* transportName(DeviceTransport t) {
    switch (t) {
    case DeviceTransport::SATA: return "sata";
    case DeviceTransport::ATA: return "ata";
    case DeviceTransport::NVMe: return "nvme";
    case DeviceTransport::SAS: return "sas";
    case DeviceTransport::SCSI: return "scsi";
    case DeviceTransport::USB: return "usb";
    case DeviceTransport::MMC: return "mmc";
    case DeviceTransport::Virtio: return "virtio";
    case DeviceTransport::Loop: return "loop";
    case DeviceTransport::DeviceMapper: return "dm";
    case DeviceTransport::MD: return "md";
    case DeviceTransport::Firewire: return "firewire";
    case DeviceTransport::Unknown: break;
    }
    return "unknown";
}

DeviceTransport transportFromPath(const std::string& name, const std::string& path) {
    // Name prefixes are checked before the path, so loop0, dm-0 and md0 are classed by name
    // whatever their path holds.
    if (hasPrefix(name, "loop"))
        return DeviceTransport::Loop;
    if (hasPrefix(name, "dm-"))
        return DeviceTransport::DeviceMapper;
    if (hasPrefix(name, "md"))
        return DeviceTransport::MD;
    auto has = [&](std::string_view part) { return path.find(part) != std::string::npos; };
    // The bus nearest the root decides: a USB bridge in front of a SATA
    // disk makes it a USB disk.
    if (has("/usb"))
        return DeviceTransport::USB;
    if (has("/fw") || has("firewire"))
        return DeviceTransport::Firewire;
    if (hasPrefix(name, "nvme") || has("/nvme"))
        return DeviceTransport::NVMe;
    if (hasPrefix(name, "mmcblk") || has("/mmc"))
        return DeviceTransport::MMC;
    if (has("/end_device-") || has("/sas_") || has("/port-"))
        return DeviceTransport::SAS;
    // A path with /ata and neither /link nor /pata counts as SATA. Only /pata without /link gives
    // ATA.
    if (has("/ata")) {
        // libata names both; a PATA port has "/ata" too, SATA links are told
        // apart by the kernel's link folder.
        return has("/link") || !has("/pata") ? DeviceTransport::SATA : DeviceTransport::ATA;
    }
    if (has("/virtio"))
        return DeviceTransport::Virtio;
    // Checked after every more specific bus, so any path with a host folder that matched nothing
    // earlier counts as SCSI.
    if (has("/host"))
        return DeviceTransport::SCSI;
    return DeviceTransport::Unknown;
}

// ---- LinuxSysfs --------------------------------------------------------------------

std::vector<std::string> LinuxSysfs::devices() const {
    // Cut to kMaxDevices names.
    auto all = DeviceNames::all();
    if (all.size() > kMaxDevices)
        all.resize(kMaxDevices);
    return all;
}

std::optional<std::string> LinuxSysfs::read(const std::string& name, const std::string& relative) const {
    // The name must be bare, with no folders, and the relative path must stay below the device
    // folder.
    if (DeviceNames::baseName(name) != name || !safeRelative(relative))
        return std::nullopt;
    return kernelfiles::readValue((classDir(name) / relative).string());
}

std::vector<std::string> LinuxSysfs::list(const std::string& name, const std::string& relative) const {
    if (DeviceNames::baseName(name) != name || !safeRelative(relative))
        return {};
    // At most kMaxListed names come back.
    return kernelfiles::listFolder((classDir(name) / relative).string(), kMaxListed);
}

std::string LinuxSysfs::devicePath(const std::string& name) const {
    if (DeviceNames::baseName(name) != name)
        return {};
    std::error_code ec;
    // The class entry is resolved to the real device folder; if that fails, the path is empty.
    fs::path p = fs::canonical(classDir(name), ec);
    if (ec)
        return {};
    std::string s = p.string();
    const std::string marker = "/devices/";
    auto at = s.find(marker);
    // Keeps what follows the first /devices/, so /sys/devices/pci0000:00/x/block/sda becomes
    // pci0000:00/x/block/sda. Without the marker, the full path is returned.
    return at == std::string::npos ? s : s.substr(at + marker.size());
}

std::optional<std::string> LinuxSysfs::readAncestor(const std::string& name, const std::string& file) const {
    if (DeviceNames::baseName(name) != name || !safeRelative(file))
        return std::nullopt;
    std::error_code ec;
    fs::path p = fs::canonical(classDir(name), ec);
    if (ec)
        return std::nullopt;
    const fs::path top = fs::path(SystemPaths::sysRoot()) / "devices";
    // Climbs through parent folders until the file is found, stopping before the devices root or
    // the filesystem root and after 64 levels. The nearest folder holding the file wins, which is
    // how a disk finds idVendor on its USB ancestor.
    for (int depth = 0; depth < 64 && p.has_parent_path() && p != top && p != p.root_path(); ++depth) {
        if (auto v = kernelfiles::readValue((p / file).string()))
            return v;
        p = p.parent_path();
    }
    return std::nullopt;
}

std::optional<std::string> LinuxSysfs::wholeDisk(const std::string& name) const { return DeviceNames::wholeDisk(name); }

// ---- LinuxBlkid -----------------------------------------------------------------------

std::map<std::string, std::string> LinuxBlkid::probe(const std::string& name) const {
    std::map<std::string, std::string> out;
    if (DeviceNames::baseName(name) != name)
        return out;
    const std::string node = DeviceNames::nodePath(name);
    blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
    if (!pr)
        return out;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    // On any probe failure the map stays empty; the probe is freed on every path once it was
    // created.
    if (blkid_do_safeprobe(pr) == 0) {
        int n = blkid_probe_numof_values(pr);
        // At most 64 tags are kept, and each value ends at len or at its first NUL, whichever
        // comes first.
        for (int i = 0; i < n && i < 64; ++i) {
            const char* key = nullptr;
            const char* value = nullptr;
            size_t len = 0;
            if (blkid_probe_get_value(pr, i, &key, &value, &len) == 0 && key && value)
                out[key] = std::string(value, strnlen(value, len));
        }
    }
    blkid_free_probe(pr);
    return out;
}

// ---- Recorded fakes ---------------------------------------------------------------------

RecordedSysfs::Device* RecordedSysfs::find(const std::string& name) {
    auto it = mDevices.find(name);
    return it == mDevices.end() ? nullptr : &it->second;
}

std::vector<std::string> RecordedSysfs::devices() const {
    std::vector<std::string> out;
    for (const auto& [name, d] : mDevices)
        out.push_back(name);
    return out;
}

std::optional<std::string> RecordedSysfs::read(const std::string& name, const std::string& relative) const {
    auto it = mDevices.find(name);
    if (it == mDevices.end())
        return std::nullopt;
    // A recorded partition reports partition number 1 unless one was recorded; a recorded whole
    // disk reports none.
    if (relative == "partition")
        return it->second.whole.empty() ? std::nullopt : std::optional<std::string>(it->second.files.count("partition") ? it->second.files.at("partition") : "1");
    auto f = it->second.files.find(relative);
    if (f == it->second.files.end())
        return std::nullopt;
    return f->second;
}

std::vector<std::string> RecordedSysfs::list(const std::string& name, const std::string& relative) const {
    auto it = mDevices.find(name);
    // Only slaves are recorded; any other list comes back empty.
    if (it == mDevices.end() || relative != "slaves")
        return {};
    return it->second.slaves;
}

std::string RecordedSysfs::devicePath(const std::string& name) const {
    auto it = mDevices.find(name);
    return it == mDevices.end() ? std::string() : it->second.devicePath;
}

std::optional<std::string> RecordedSysfs::readAncestor(const std::string& name, const std::string& file) const {
    auto it = mDevices.find(name);
    if (it == mDevices.end())
        return std::nullopt;
    const Device* d = &it->second;
    // Ancestor files are recorded on the whole disk, so a partition looks them up in its disk's
    // entry.
    if (!d->whole.empty()) {
        auto w = mDevices.find(d->whole);
        if (w != mDevices.end())
            d = &w->second;
    }
    auto f = d->ancestors.find(file);
    if (f == d->ancestors.end())
        return std::nullopt;
    return f->second;
}

std::optional<std::string> RecordedSysfs::wholeDisk(const std::string& name) const {
    auto it = mDevices.find(name);
    if (it == mDevices.end())
        return std::nullopt;
    // An empty whole field marks a whole disk, which is its own whole disk.
    return it->second.whole.empty() ? name : it->second.whole;
}

std::map<std::string, std::string> RecordedBlkid::probe(const std::string& name) const {
    auto it = mAnswers.find(name);
    return it == mAnswers.end() ? std::map<std::string, std::string>{} : it->second;
}

std::vector<MountEntry> RecordedMountinfo::mounts() const {
    // The recorded table names its devices by node path; the machine's own
    // sysfs has no say in it.
    auto table = MountTable::parse(mText);
    // Source /dev/sdb1 gives device sdb1. A source such as tmpfs gives an empty device and never
    // matches a name.
    for (MountEntry& e : table)
        e.device = e.source.rfind("/dev/", 0) == 0 ? e.source.substr(5) : std::string();
    return table;
}

// ---- DeviceRegistry ---------------------------------------------------------------------

DeviceRegistry::DeviceRegistry()
    : DeviceRegistry(std::make_shared<LinuxSysfs>(), std::make_shared<LinuxBlkid>(), std::make_shared<LinuxMountinfo>()) {}

// mOwnImage defaults to listedAsOwnImage and is consulted only for loop devices.
DeviceRegistry::DeviceRegistry(std::shared_ptr<const SysfsSource> sysfs, std::shared_ptr<const BlkidSource> blkid,
                               std::shared_ptr<const MountinfoSource> mounts)
    : mSysfs(std::move(sysfs)), mBlkid(std::move(blkid)), mMounts(std::move(mounts)), mOwnImage(&listedAsOwnImage) {}

bool DeviceRegistry::listedAsOwnImage(const BlockDeviceFacts& facts) {
    return ownimages::listed(facts.wholeDisk, facts.loopBackingFile);
}

std::optional<BlockDeviceFacts> DeviceRegistry::factsOf(const std::string& name,
                                                        const std::vector<MountEntry>& mounts) const {
    BlockDeviceFacts f;
    f.name = name;
    auto whole = mSysfs->wholeDisk(name);
    if (!whole)
        return std::nullopt;
    f.wholeDisk = *whole;
    if (f.wholeDisk != name) {
        // A partition with no readable number counts as partition 1.
        f.partitionNumber = static_cast<int>(number(mSysfs->read(name, "partition")));
        if (f.partitionNumber <= 0)
            f.partitionNumber = 1;
    }
    // Sizes are counted in 512-byte sectors whatever the logical block size.
    std::uint64_t sectors = number(mSysfs->read(name, "size"));
    // 2048 sectors give 2048 << 9 = 1048576 bytes. A count too large to shift gives 0, and the
    // device is dropped like one with no medium.
    f.size = sectors > (UINT64_MAX >> 9) ? 0 : sectors << 9;
    if (f.size == 0)
        return std::nullopt;
    // Disk-wide attributes are read from the whole disk, but ro, partition and size are read from
    // the device itself.
    const std::string& w = f.wholeDisk;
    f.removable = number(mSysfs->read(w, "removable")) != 0;
    f.readOnly = number(mSysfs->read(name, "ro")) != 0;
    f.rotational = number(mSysfs->read(w, "queue/rotational")) != 0;
    f.transport = transportFromPath(w, mSysfs->devicePath(w));
    f.vendor = mSysfs->read(w, "device/vendor").value_or("");
    f.model = mSysfs->read(w, "device/model").value_or("");
    // The serial is taken from device/serial, then from serial, and for USB disks finally from the
    // nearest ancestor's serial.
    f.serial = mSysfs->read(w, "device/serial").value_or(mSysfs->read(w, "serial").value_or(""));
    // Counts as optical when the name starts with sr or device/type reads 5.
    f.optical = w.rfind("sr", 0) == 0 || mSysfs->read(w, "device/type").value_or("") == "5";
    if (f.transport == DeviceTransport::USB) {
        f.usbVendorId = hex16(mSysfs->readAncestor(w, "idVendor"));
        f.usbProductId = hex16(mSysfs->readAncestor(w, "idProduct"));
        if (f.serial.empty())
            f.serial = mSysfs->readAncestor(w, "serial").value_or("");
    }
    if (f.transport == DeviceTransport::Loop) {
        f.loopBackingFile = mSysfs->read(w, "loop/backing_file").value_or("");
        // Decided from the whole disk name and backing file; with no predicate set it stays false.
        f.attachedBySystem = mOwnImage && mOwnImage(f);
    }
    if (f.transport == DeviceTransport::DeviceMapper) {
        f.dmUuid = mSysfs->read(w, "dm/uuid").value_or("");
        f.dmName = mSysfs->read(w, "dm/name").value_or("");
    }
    if (f.transport == DeviceTransport::MD)
        f.mdLevel = mSysfs->read(w, "md/level").value_or("");
    if (f.isWhole())
        f.slaves = mSysfs->list(name, "slaves");

    // blkid probes the device itself, so a partition reports its own filesystem and
    // partition-entry tags. Missing tags become empty strings.
    auto tags = mBlkid->probe(name);
    auto tag = [&](const char* k) {
        auto it = tags.find(k);
        return it == tags.end() ? std::string() : it->second;
    };
    f.fsType = tag("TYPE");
    f.label = tag("LABEL");
    f.uuid = tag("UUID");
    f.ptType = tag("PTTYPE");
    f.partEntryType = tag("PART_ENTRY_TYPE");
    f.partEntryName = tag("PART_ENTRY_NAME");
    f.partEntryUuid = tag("PART_ENTRY_UUID");

    for (const MountEntry& m : mounts)
        if (!m.device.empty() && m.device == name)
            f.mountPoints.push_back(m.mountPoint);
    return f;
}

std::vector<BlockDeviceFacts> DeviceRegistry::scan() const {
    const auto mounts = mMounts->mounts();
    std::vector<BlockDeviceFacts> out;
    std::set<std::string> present;
    auto names = mSysfs->devices();
    // Sorting makes the output order independent of the order the source lists names in.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        // The cap counts devices kept, not names visited.
        if (out.size() >= kMaxDevices)
            break;
        if (auto f = factsOf(n, mounts))
            out.push_back(std::move(*f));
    }
    // A partition of a device without a medium is not present either.
    for (const auto& f : out)
        if (f.isWhole())
            present.insert(f.name);
    // If sdc reports size 0 it is dropped, and sdc1 goes with it even though its own size is
    // nonzero.
    std::erase_if(out, [&](const BlockDeviceFacts& f) { return !f.isWhole() && !present.count(f.wholeDisk); });
    return out;
}

} // namespace zk
