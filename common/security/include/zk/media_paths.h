// Registry predicates over sysfs: is a path on an optical disc, is it on a
// volume that can be written.
#pragma once

#include <string>

namespace zk {

// True when the file system holding the path lives on an optical drive
// (sysfs device type 5, or a "sr" device).
bool ZKIOKitIsDVDPath(const std::string& path);
// True when the file system holding the path is mounted read-write and its
// block device (when it has one) is not read-only.
bool ZKIOKitIsWritablePath(const std::string& path);

} // namespace zk
