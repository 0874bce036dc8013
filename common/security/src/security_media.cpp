// Media predicates of the launcher over sysfs and statvfs.
#include "zk/security_media.h"

#include "zk/DeviceNames.h"
#include "zk/KernelFiles.h"
#include "zk/SystemPaths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace zk::security {
namespace {

// The kernel name of the block device holding the path's file system, "" for
// file systems without one (tmpfs, overlay, ...).
std::string deviceOfPath(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    auto name = DeviceNames::nameForDevNumber(major(st.st_dev), minor(st.st_dev));
    return name ? *name : std::string();
}

std::string readSmall(const std::string& file) {
    return kernelfiles::readLine(file).value_or("");
}

} // namespace

bool isOnOpticalDisc(const std::string& path) {
    std::string dev = deviceOfPath(path);
    if (dev.empty()) return false;
    auto disk = DeviceNames::wholeDisk(dev);
    std::string d = disk ? *disk : dev;
    if (d.rfind("sr", 0) == 0) return true;
    return readSmall(SystemPaths::sysRoot() + "/block/" + d + "/device/type") == "5";
}

bool isOnWritableVolume(const std::string& path) {
    struct statvfs vfs {};
    if (statvfs(path.c_str(), &vfs) != 0) return false;
    if (vfs.f_flag & ST_RDONLY) return false;
    std::string dev = deviceOfPath(path);
    if (dev.empty()) return true;
    return readSmall(SystemPaths::sysRoot() + "/class/block/" + dev + "/ro") != "1";
}

} // namespace zk::security
