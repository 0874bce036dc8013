/*
 * Answers questions about kernel block devices by reading sysfs under SystemPaths::sysRoot(). Each
 * public call first turns a name or node path into a sysfs name with sysNameOf, then resolves
 * class/block/<name> to the device's real folder with deviceDir, and reads attribute files there.
 * A folder with a "partition" file is a partition, and its whole disk is the folder that contains
 * it, so no name prefix is ever compared. Names handed back are in /dev form, with sysfs "!"
 * turned back into "/".
 */
#include "zk/DeviceNames.h"

#include "zk/KernelFiles.h"
#include "zk/SystemPaths.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace zk {
namespace {

// sysfs writes "/" in device names as "!" ("cciss/c0d0" -> "cciss!c0d0").
std::string toSysName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

std::string toDevName(std::string name) {
    std::replace(name.begin(), name.end(), '!', '/');
    return name;
}

// Refuses empty names, names starting with "." (which covers "." and ".."), names over 255 bytes
// and names holding NUL or newline, so a name can never step out of the sysfs folder it is joined
// to.
bool acceptable(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() > 255)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '\0' || c == '\n'; });
}

std::string classEntry(const std::string& sysName) {
    return SystemPaths::sysRoot() + "/class/block/" + sysName;
}

// Caps on how many folder entries are read, so a huge or looping listing cannot grow without
// bound.
constexpr std::size_t kMaxBlockDevices = 65536;
constexpr std::size_t kMaxDiskFolderEntries = 4096; // attributes and partitions of one disk

// A partition number: the kernel writes a small non-negative decimal.
std::optional<int> readNumber(const std::string& path) {
    auto v = kernelfiles::readInteger(path);
    if (!v || *v < 0 || *v > 999999999)
        return std::nullopt;
    return static_cast<int>(*v);
}

// The sysfs name of a name or node path; "" when unusable.
std::string sysNameOf(std::string_view nameOrPath) {
    // Example: "/dev/sda2" gives "sda2", a bare "sda2" stays "sda2", and "/dev/cciss/c0d0" gives
    // "cciss!c0d0". A link such as "/dev/mapper/x" is followed to its target, for instance "dm-0".
    // The configured device root is tried before the literal "/dev".
    std::string devRoot = SystemPaths::devRoot();
    std::string_view rest = nameOrPath;
    bool wasPath = false;
    for (std::string_view prefix : {std::string_view(devRoot), std::string_view("/dev")}) {
        // The size test requires at least one character after the separating slash.
        if (rest.size() > prefix.size() + 1 && rest.compare(0, prefix.size(), prefix) == 0 &&
            rest[prefix.size()] == '/') {
            std::string full = std::string(prefix) + std::string(rest.substr(prefix.size()));
            rest = rest.substr(prefix.size() + 1);
            wasPath = true;
            // A link inside the device folder (mapper, by-label ...) names its target.
            std::error_code ec;
            if (rest.find('/') != std::string_view::npos && fs::is_symlink(full, ec)) {
                fs::path target = fs::canonical(full, ec);
                fs::path base = fs::canonical(std::string(prefix), ec);
                if (!ec) {
                    std::string t = target.string(), b = base.string() + "/";
                    // Only a target inside the device folder is used; its path relative to that
                    // folder becomes the name.
                    if (t.compare(0, b.size(), b) == 0)
                        return acceptable(t.substr(b.size())) ? toSysName(t.substr(b.size())) : std::string();
                }
            }
            // The first matching prefix wins; a link that does not resolve inside the folder falls
            // through and its own path is used.
            break;
        }
    }
    // A bare name cannot contain "/"; only a path under the device folder may name a nested node.
    if (!wasPath && rest.find('/') != std::string_view::npos)
        return {};
    // Rejecting "/." stops "." and ".." components inside a nested path.
    if (!acceptable(rest) || rest.find("/.") != std::string_view::npos)
        return {};
    return toSysName(std::string(rest));
}

// The real sysfs folder of a device, with links resolved.
std::optional<fs::path> deviceDir(const std::string& sysName) {
    if (sysName.empty())
        return std::nullopt;
    std::error_code ec;
    // class/block entries are links; the resolved folder lies in the devices tree, where a
    // partition's folder nests inside its disk's folder.
    fs::path p = fs::canonical(classEntry(sysName), ec);
    if (ec || !fs::is_directory(p, ec))
        return std::nullopt;
    return p;
}

} // namespace

std::string DeviceNames::baseName(std::string_view nameOrPath) {
    return toDevName(sysNameOf(nameOrPath));
}

bool DeviceNames::exists(std::string_view nameOrPath) {
    return deviceDir(sysNameOf(nameOrPath)).has_value();
}

std::optional<int> DeviceNames::partitionNumber(std::string_view nameOrPath) {
    auto dir = deviceDir(sysNameOf(nameOrPath));
    if (!dir)
        return std::nullopt;
    return readNumber((*dir / "partition").string());
}

bool DeviceNames::isPartition(std::string_view nameOrPath) { return partitionNumber(nameOrPath).has_value(); }

std::optional<std::string> DeviceNames::wholeDisk(std::string_view nameOrPath) {
    std::string sysName = sysNameOf(nameOrPath);
    auto dir = deviceDir(sysName);
    if (!dir)
        return std::nullopt;
    std::error_code ec;
    // Without a "partition" file the device is itself a whole disk and answers with its own name.
    if (!fs::exists(*dir / "partition", ec))
        return toDevName(sysName);
    // A partition's folder sits inside its disk's folder.
    fs::path parent = dir->parent_path();
    std::string diskName = parent.filename().string();
    // The containing folder counts only if it is a known block device itself.
    if (!acceptable(diskName) || !deviceDir(diskName))
        return std::nullopt;
    return toDevName(diskName);
}

// A partition given as `disk` yields an empty list; only real subfolders with a readable partition
// number count.
std::vector<std::string> DeviceNames::partitions(std::string_view disk) {
    std::vector<std::pair<int, std::string>> found;
    std::string sysName = sysNameOf(disk);
    auto dir = deviceDir(sysName);
    if (!dir)
        return {};
    std::error_code ec;
    if (fs::exists(*dir / "partition", ec))
        return {};
    for (const std::string& entry : kernelfiles::listFolder(dir->string(), kMaxDiskFolderEntries)) {
        const fs::path sub = *dir / entry;
        if (!fs::is_directory(sub, ec) || fs::is_symlink(sub, ec))
            continue;
        if (auto n = readNumber((sub / "partition").string()))
            found.emplace_back(*n, toDevName(entry));
    }
    // Pairs sort by number first, so "sda10" (10) comes after "sda2" (2).
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, name] : found)
        out.push_back(std::move(name));
    return out;
}

// True when `name` is the disk itself or one of its partitions; an unusable disk name answers
// false.
bool DeviceNames::belongsTo(std::string_view name, std::string_view disk) {
    std::string d = baseName(disk);
    if (d.empty())
        return false;
    if (baseName(name) == d)
        return true;
    auto w = wholeDisk(name);
    return w && *w == d;
}

std::string DeviceNames::nodePath(std::string_view nameOrPath) {
    std::string name = baseName(nameOrPath);
    if (name.empty())
        return {};
    return SystemPaths::devRoot() + "/" + name;
}

std::optional<std::string> DeviceNames::nameForDevNumber(unsigned major, unsigned minor) {
    std::error_code ec;
    // /sys/dev/block/<major>:<minor> is a link to the device folder, whose last component is the
    // sysfs name.
    fs::path p = fs::canonical(SystemPaths::sysRoot() + "/dev/block/" + std::to_string(major) + ":" +
                                   std::to_string(minor),
                               ec);
    if (ec)
        return std::nullopt;
    std::string name = p.filename().string();
    if (!acceptable(name) || !deviceDir(name))
        return std::nullopt;
    return toDevName(name);
}

std::optional<std::string> DeviceNames::mapperName(std::string_view nameOrPath) {
    auto dir = deviceDir(sysNameOf(nameOrPath));
    if (!dir)
        return std::nullopt;
    // Only device-mapper devices have dm/name; an empty value counts as absent.
    auto n = kernelfiles::readValue((*dir / "dm/name").string());
    if (!n || n->empty())
        return std::nullopt;
    return n;
}

std::vector<std::string> DeviceNames::all() {
    std::vector<std::string> out;
    // Names failing acceptable() are skipped; the result is sorted after "!" is turned back into
    // "/".
    for (const std::string& n : kernelfiles::listFolder(SystemPaths::sysRoot() + "/class/block", kMaxBlockDevices))
        if (acceptable(n))
            out.push_back(toDevName(n));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace zk
