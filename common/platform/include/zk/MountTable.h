// The mount table of this process, read from SystemPaths::procRoot()
// /self/mountinfo, with each mount's block device named through sysfs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

struct MountEntry {
    std::string mountPoint;   // unescaped ("/media/My Disk")
    std::string source;       // as mounted ("/dev/sda1", "/dev/mapper/vg-root", "tmpfs")
    std::string fsType;       // "ext4", "hfsplus", "vfat" ...
    std::string options;      // per-mount options ("rw,nosuid,relatime")
    std::string superOptions; // file-system options
    unsigned major = 0;
    unsigned minor = 0;
    // Kernel name of the block device behind the mount ("sda1"), "" when the
    // mount has none (tmpfs, proc ...) or sysfs does not know it.
    std::string device;

    bool readOnly() const;
    bool hasOption(std::string_view option) const; // in either option list
};

class MountTable {
public:
    // The mounts in table order; empty when the table cannot be read.
    static std::vector<MountEntry> read();
    // Parses mountinfo text; lines that do not parse are skipped. At most
    // 100000 entries are taken.
    static std::vector<MountEntry> parse(std::string_view text);

    // The mount visible at exactly this mount point (the last one when
    // several are stacked there); trailing slashes are ignored.
    static std::optional<MountEntry> atMountPoint(std::string_view path);
    static std::optional<MountEntry> atMountPoint(const std::vector<MountEntry>& table, std::string_view path);
    // The mount that holds `path` (longest mount point that contains it).
    static std::optional<MountEntry> holding(std::string_view path);

    // Mount point text as compared: no trailing slashes, "/" for the root.
    static std::string normalize(std::string_view path);
};

} // namespace zk
