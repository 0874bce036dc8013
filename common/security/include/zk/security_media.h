// Where the launcher's tool lies, answered from sysfs and statvfs: on an
// optical disc, on a volume that can be written. The launcher sits below the
// device registry, so it asks the kernel itself; the answers agree with the
// registry's ZKIOKitIsDVDPath and ZKIOKitIsWritablePath.
#pragma once

#include <string>

namespace zk::security {

// True when the file system holding the path lives on an optical drive
// (sysfs device type 5, or a "sr" device).
bool isOnOpticalDisc(const std::string& path);
// True when the file system holding the path is mounted read-write and its
// block device (when it has one) is not read-only.
bool isOnWritableVolume(const std::string& path);

} // namespace zk::security
