/*
 * Answers the diskutil verbs that read or change the device list, over Linux block devices. Each
 * verb takes its own registry snapshot from a fresh device scan. The snapshot pairs the kernel
 * facts of each device (size, parent disk, partition number, file system) with a description
 * dictionary of DA-prefixed keys. list and information only print; resizeVolume reports limits
 * from the HFS Plus header and sysfs start sectors and refuses any real resize. eraseVolume either
 * removes a partition with wipefs, sfdisk and partx, or formats it with newfs_hfs.
 * runDeviceListVerb picks the verb by its first argument, and every refusal writes one
 * diskutil-prefixed line to standard error and yields status 1.
 */
#include "diskutil_verbs.h"

#include "standin_volumes.h"

#include "zk/DeviceNames.h"
#include "zk/DeviceRegistry.h"
#include "zk/MountTable.h"
#include "zk/PropertyList.h"
#include "zk/SystemUtilities.h"
#include "zk/ToolMap.h"
#include "zk/ZKIOKit.h"
#include "zk/volume_uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace zk::standin {
namespace {

// Returns 1 so a verb can hand its refusal straight back as its exit status.
int refuse(const std::string& what) {
    std::fprintf(stderr, "diskutil: %s\n", what.c_str());
    return 1;
}

std::shared_ptr<const ZKIORegistry> snapshot() { return ZKIORegistry::build(DeviceRegistry().scan()); }

std::string sizeText(std::uint64_t bytes) { return ZKFoundationConvertBytesToStringValue(static_cast<double>(bytes)); }

// A disk image is recognized by its model string; any other disk is classed by the internal flag.
std::string kindOf(const Value& d) {
    if (d["DADeviceModel"].toString() == "Disk Image")
        return "disk image";
    return d["DADeviceInternal"].toBool() ? "internal" : "external";
}

// ---- list ----------------------------------------------------------------------------

int doList(const std::vector<std::string>& args) {
    auto reg = snapshot();
    // With a device argument, only the whole disk of that name is listed; a name the registry does
    // not know is refused before anything is printed.
    std::string only = args.size() > 1 ? DeviceNames::baseName(args[1]) : std::string();
    if (args.size() > 1 && !reg->facts(only))
        return refuse("Could not find disk: " + args[1]);
    for (const auto& f : reg->allFacts()) {
        // Partitions never head a block; they appear as rows under the disk named in their
        // wholeDisk.
        if (!f.isWhole() || (!only.empty() && f.name != only))
            continue;
        Value d = reg->description(f.name);
        std::printf("%s (%s):\n", DeviceNames::nodePath(f.name).c_str(), kindOf(d).c_str());
        std::printf("   #: %26s %-23s %10s   %s\n", "TYPE", "NAME", "SIZE", "IDENTIFIER");
        auto row = [&](int index, const BlockDeviceFacts& x, bool whole) {
            Value xd = reg->description(x.name);
            std::string name = xd["DAVolumeName"].toString();
            std::string size = (whole ? "*" : "") + sizeText(x.size);
            std::printf("%4d: %26s %-23s %10s   %s\n", index, xd["DAMediaContent"].toString().c_str(), name.c_str(),
                        size.c_str(), x.name.c_str());
        };
        // Row 0 is the disk itself, then its partitions under their partition numbers, in the
        // order allFacts yields them.
        row(0, f, true);
        for (const auto& p : reg->allFacts())
            if (!p.isWhole() && p.wholeDisk == f.name)
                row(p.partitionNumber, p, false);
    }
    return 0;
}

// ---- information ---------------------------------------------------------------------

Value information(const ZKIORegistry& reg, const BlockDeviceFacts& f) {
    // Mixes both sources: names, sizes and flags come from the facts, while content, bus, volume
    // name and mount point come from the description.
    Value d = reg.description(f.name);
    Value i = Value::dictionary();
    i["DeviceIdentifier"] = f.name;
    i["DeviceNode"] = DeviceNames::nodePath(f.name);
    i["WholeDisk"] = f.isWhole();
    i["ParentWholeDisk"] = f.wholeDisk;
    i["PartitionMapPartition"] = !f.isWhole();
    i["TotalSize"] = static_cast<unsigned long long>(f.size);
    i["Size"] = static_cast<unsigned long long>(f.size);
    i["Content"] = d["DAMediaContent"].toString();
    i["Internal"] = d["DADeviceInternal"].toBool();
    i["RemovableMedia"] = f.removable;
    i["WritableMedia"] = !f.readOnly;
    i["BusProtocol"] = d["DADeviceProtocol"].toString();
    i["MediaName"] = f.model;
    i["VolumeName"] = d["DAVolumeName"].toString();
    i["MountPoint"] = d["DAVolumePath"].toString();
    i["FilesystemType"] = f.fsType;
    // VolumeUUID is written only when the facts hold a UUID, but its text comes from the
    // description.
    if (!f.uuid.empty())
        i["VolumeUUID"] = d["DAVolumeUUID"].toString();
    if (!f.partEntryUuid.empty())
        i["DiskUUID"] = f.partEntryUuid;
    i["Writable"] = !f.readOnly;
    return i;
}

int doInformation(const std::vector<std::string>& args) {
    // -plist counts only as the second word with a device after it; the device is always taken
    // from the last word.
    bool plist = args.size() > 2 && args[1] == "-plist";
    if (args.size() < 2 || (plist && args.size() < 3))
        return refuse("usage: diskutil information [-plist] <device>");
    const std::string& target = args.back();
    auto reg = snapshot();
    std::string name = DeviceNames::baseName(target);
    // A name the registry does not know may be a mount point; in that case the device mounted
    // there takes its place.
    if (!name.empty() && !reg->facts(name)) {
        // A mount point names the device mounted there.
        if (auto m = MountTable::atMountPoint(target); m && !m->device.empty())
            name = m->device;
    }
    const BlockDeviceFacts* f = name.empty() ? nullptr : reg->facts(name);
    if (!f)
        return refuse("Could not find disk: " + target);
    Value info = information(*reg, *f);
    if (plist) {
        std::fputs(plist::encodeXML(info).c_str(), stdout);
        return 0;
    }
    // The text form follows the dictionary's iteration order: booleans print as Yes or No, strings
    // as they are, and anything else as an unsigned integer.
    for (const auto& [k, v] : info.asDictionary())
        std::printf("   %-28s %s\n", (k + ":").c_str(), v.isBool() ? (v.toBool() ? "Yes" : "No") : v.isString() ? v.toString().c_str() : std::to_string(v.toUInt64()).c_str());
    return 0;
}

// ---- resizeVolume ---------------------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

int doResize(const std::vector<std::string>& args) {
    if (args.size() < 3)
        return refuse("usage: diskutil resizeVolume <device> limits | <size> ...");
    // Anything but limits is refused without touching the volume, so only the report is ever
    // produced.
    if (args[2] != "limits")
        return refuse("resizing an HFS Plus volume is not possible on this system; " + args[1] + " was left as it is");
    auto reg = snapshot();
    const BlockDeviceFacts* f = reg->facts(DeviceNames::baseName(args[1]));
    if (!f || f->isWhole())
        return refuse("Could not find a partition named " + args[1]);
    // Minimum: the blocks the HFS Plus volume uses; maximum: the partition
    // and the free space that follows it up to the next partition or the map's end.
    int fd = open(DeviceNames::nodePath(f->name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse("cannot open " + DeviceNames::nodePath(f->name));
    std::uint8_t header[512];
    std::uint64_t embedded = 0;
    std::size_t uuidOffset = 0;
    int rc = ReadHeaderBlock(fd, header, &embedded, &uuidOffset);
    close(fd);
    // Only a header signed H+ or HX is accepted as HFS Plus.
    if (rc != kVolumeUUIDSuccess || header[0] != 'H' || (header[1] != '+' && header[1] != 'X'))
        return refuse(f->name + " does not hold an HFS Plus volume");
    // Offsets 40, 44 and 48 of the HFS Plus volume header hold the block size, the total block
    // count and the free block count.
    std::uint64_t blockSize = be32(header + 40), total = be32(header + 44), free = be32(header + 48);
    if (blockSize == 0 || free > total)
        return refuse(f->name + " has a damaged volume header");
    // Example: 5120 blocks with 4000 free at 4096 bytes give (5120 − 4000) × 4096 = 4587520 bytes
    // in use.
    std::uint64_t minimum = (total - free) * blockSize;
    LinuxSysfs sysfs;
    auto num = [&](const std::string& n, const char* attr) {
        return std::strtoull(sysfs.read(n, attr).value_or("0").c_str(), nullptr, 10);
    };
    // Sectors of 512 bytes: a partition starting at 2048 with 20 MiB (40960 sectors) ends at
    // 43008.
    std::uint64_t start = num(f->name, "start"), end = start + f->size / 512;
    const BlockDeviceFacts* whole = reg->facts(f->wholeDisk);
    // Without a parent disk, the limit is the partition's own end; a 64 MiB GPT disk gives 131072
    // − 34 = 131038.
    std::uint64_t limit = whole ? whole->size / 512 : end;
    if (whole && whole->ptType == "gpt" && limit > 34)
        limit -= 34; // the backup table at the end
    // Any sibling starting at or after this partition's end and before the limit moves the limit
    // back to its start; a sibling starting right at the end leaves a maximum equal to the current
    // size.
    for (const auto& p : reg->allFacts())
        if (!p.isWhole() && p.wholeDisk == f->wholeDisk && p.name != f->name) {
            std::uint64_t s = num(p.name, "start");
            if (s >= end && s < limit)
                limit = s;
        }
    // Taking the larger of limit and end keeps the maximum at least as large as the partition
    // itself.
    std::uint64_t maximum = std::max(limit, end) * 512 - start * 512;
    auto line = [](const char* label, std::uint64_t b) {
        std::printf("  %s %s (%llu Bytes)\n", label, sizeText(b).c_str(), static_cast<unsigned long long>(b));
    };
    Value d = reg->description(f->name);
    std::printf("For device %s %s:\n", f->name.c_str(), d["DAVolumeName"].toString().c_str());
    line("Current size:", f->size);
    // Capped at the current size, in case the header counts more used blocks than the partition
    // holds.
    line("Minimum size:", std::min(minimum, f->size));
    line("Maximum size:", maximum);
    return 0;
}

// ---- eraseVolume ------------------------------------------------------------------------

int doErase(const std::vector<std::string>& args) {
    if (args.size() != 4)
        return refuse("usage: diskutil eraseVolume <format> <name> <device>");
    const std::string& format = args[1];
    const std::string& name = args[2];
    std::string dev = resolveDevice(args[3]);
    std::string kernel = DeviceNames::baseName(dev);
    if (dev.empty())
        return refuse("Could not find disk: " + args[3]);
    // A mounted device is never erased, whichever format is asked for.
    if (!mountPointOf(dev).empty())
        return refuse(kernel + " is mounted; unmount it before erasing it");
    if (format == "free") {
        auto number = DeviceNames::partitionNumber(kernel);
        auto whole = DeviceNames::wholeDisk(kernel);
        // A whole disk, or a name without a partition number, cannot become free space.
        if (!number || !whole || *whole == kernel)
            return refuse("only a partition can be turned into free space");
        std::printf("Started erase on %s\n", kernel.c_str());
        // Flushed so this line is already out before the external tools write anything or the
        // erase is refused.
        std::fflush(stdout);
        const std::string disk = DeviceNames::nodePath(*whole), n = std::to_string(*number);
        // Order: wipe the signatures on the partition, delete its map entry without telling the
        // kernel, then have partx drop it from the kernel; each failure names the stage the disk
        // was left at.
        if (runTool({"wipefs", "-a", "-q", dev}) != 0)
            return refuse("could not clear the signatures of " + kernel);
        if (runTool({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--delete", disk, n}) != 0)
            return refuse("could not remove partition " + n + " from the map of " + *whole);
        if (runPartitionTool({"partx", "-d", "--nr", n, disk}) != 0)
            return refuse("the map of " + *whole + " changed, but the kernel still lists " + kernel);
        std::printf("Finished erase on %s\n", kernel.c_str());
        return 0;
    }
    if (format != "JHFS+" && format != "HFS+")
        return refuse("erasing as " + format + " is not possible on this system");
    auto mkfs = ToolMap::resolve("/sbin/newfs_hfs");
    if (!mkfs)
        return refuse("the HFS Plus formatter is not installed");
    std::printf("Started erase on %s\n", kernel.c_str());
    std::fflush(stdout);
    // For JHFS+, the journal flag follows -v and the name; the formatter's output is captured, not
    // echoed.
    std::vector<std::string> argv = {*mkfs, "-v", name};
    if (format == "JHFS+")
        argv.push_back("-J");
    argv.push_back(dev);
    std::string out;
    if (runTool(argv, &out) != 0)
        return refuse("formatting " + kernel + " failed");
    std::printf("Finished erase on %s\n", kernel.c_str());
    return 0;
}

// ---- enableOwnership ---------------------------------------------------------------------

int doEnableOwnership(const std::vector<std::string>& args) {
    if (args.size() != 2)
        return refuse("usage: diskutil enableOwnership <device>");
    std::string dev = resolveDevice(args[1]);
    // A name that is not a device and a device that is not mounted both get the not-mounted
    // refusal.
    std::string at = dev.empty() ? std::string() : mountPointOf(dev);
    if (at.empty())
        return refuse(args[1] + " is not mounted");
    // Any uid setting, whether as a parsed option or in the option or superblock option text,
    // counts as a fixed owner; a mount point missing from the table is refused too.
    auto m = MountTable::atMountPoint(at);
    // Linux honours ownership on a mount unless it was mounted with a fixed owner.
    if (!m || m->hasOption("uid") || m->superOptions.find("uid=") != std::string::npos ||
        m->options.find("uid=") != std::string::npos)
        return refuse("the volume on " + args[1] + " is mounted with a fixed owner; remount it to enable ownership");
    std::printf("File system user/group ownership enabled\n");
    return 0;
}

} // namespace

bool runDeviceListVerb(const std::vector<std::string>& args, int* status) {
    // Returns false for an empty argument list or an unknown verb, leaving *status untouched;
    // returns true once a verb ran, with that verb's exit status in *status.
    if (args.empty())
        return false;
    // info is answered the same way as information; the last three verbs are refused outright with
    // fixed messages.
    const std::string& verb = args[0];
    if (verb == "list")
        *status = doList(args);
    else if (verb == "information" || verb == "info")
        *status = doInformation(args);
    else if (verb == "resizeVolume")
        *status = doResize(args);
    else if (verb == "eraseVolume")
        *status = doErase(args);
    else if (verb == "enableOwnership")
        *status = doEnableOwnership(args);
    else if (verb == "mergePartitions")
        *status = refuse("merging HFS Plus partitions is not possible on this system; the partitions were left as they are");
    else if (verb == "enableJournal")
        *status = refuse("adding a journal to an HFS Plus volume is not possible on this system");
    else if (verb == "repairPermissions")
        *status = refuse("repairing permissions is not available on this system");
    else
        return false;
    return true;
}

} // namespace zk::standin
