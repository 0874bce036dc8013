// Names of block devices, answered from sysfs (under SystemPaths::sysRoot())
// and never by cutting strings: which disk a partition belongs to, its
// partition number, its node path. Names are the kernel's ("sda2",
// "nvme0n1p1", "loop3p2", "dm-0", "mmcblk0p1"); every function also takes a
// node path ("/dev/sda2", or under SystemPaths::devRoot()).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class DeviceNames {
public:
    // The kernel name of a name or node path ("/dev/sda2" -> "sda2"). A node
    // path that is a link under /dev ("/dev/mapper/vg-root") is resolved.
    // "" for names that cannot be a device ("", "..", "a/../b").
    static std::string baseName(std::string_view nameOrPath);

    // True when sysfs knows the device.
    static bool exists(std::string_view nameOrPath);
    static bool isPartition(std::string_view nameOrPath);
    // The partition number (sysfs "partition" file); nullopt for whole disks
    // and unknown names.
    static std::optional<int> partitionNumber(std::string_view nameOrPath);
    // The whole disk a partition belongs to, or the name itself for a whole
    // disk; nullopt for names sysfs does not know.
    static std::optional<std::string> wholeDisk(std::string_view nameOrPath);
    // The partitions of a whole disk in partition-number order.
    static std::vector<std::string> partitions(std::string_view disk);
    // True when `name` is `disk` itself or one of its partitions.
    static bool belongsTo(std::string_view name, std::string_view disk);

    // Node path of a device (devRoot()/<name>); on Linux the raw path is the node itself.
    static std::string nodePath(std::string_view nameOrPath);
    static std::string rawPath(std::string_view nameOrPath) { return nodePath(nameOrPath); }

    // The device of a device number (sysfs dev/block/<major>:<minor>).
    static std::optional<std::string> nameForDevNumber(unsigned major, unsigned minor);
    // The device-mapper name of a dm device (dm/name), nullopt for other devices.
    static std::optional<std::string> mapperName(std::string_view nameOrPath);
    // Every block device sysfs lists, sorted by name.
    static std::vector<std::string> all();
};

} // namespace zk
