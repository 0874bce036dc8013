/*
 * Picks the support folder for a bundle name: the user data folder, or a temporary-folder path on
 * startup media or when that folder is unavailable.
 */
#include "zk/app/ZKReportStoreLocation.h"

#include "zk/SystemPaths.h"

namespace zk::app {

std::string ZKApplicationSupportFolder(const std::string& bundleName, bool runningFromStartupMedia) {
    const std::string name = bundleName.empty() ? std::string(kZKBundleName) : bundleName;
    // A name with a slash, or . or .., gives an empty path.
    if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
    if (!runningFromStartupMedia) {
        std::string folder = zk::SystemPaths::userDataDir(name);
        if (!folder.empty()) return folder;
    }
    // The process's temporary folder: the private exchange folder.
    return zk::SystemPaths::mapPlatformPath("/tmp/" + name);
}

} // namespace zk::app
