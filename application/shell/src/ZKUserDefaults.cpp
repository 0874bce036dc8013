/*
 * Keeps preferences in a property-list file under the user data directory. Values read at start
 * override registered defaults in lookups, and every set rewrites the whole file.
 */
#include "zk/app/ZKUserDefaults.h"

#include "zk/PropertyList.h"
#include "zk/SystemPaths.h"
#include "zk/app/ZKReportStoreLocation.h"

#include <filesystem>

namespace zk::app {

ZKUserDefaults& ZKUserDefaults::standardUserDefaults() {
    // Built once on first use; with no user data directory the path is empty, and nothing is ever
    // read or saved.
    static ZKUserDefaults defaults([] {
        std::string dir = zk::SystemPaths::userDataDir(kZKBundleName);
        return dir.empty() ? std::string() : dir + "/Preferences.plist";
    }());
    return defaults;
}

ZKUserDefaults::ZKUserDefaults(std::string path) : mPath(std::move(path)) {
    if (mPath.empty()) return;
    auto read = zk::plist::readFile(mPath);
    // A missing, unreadable or non-dictionary file leaves no stored values.
    if (read && read.value->isDictionary()) mValues = *read.value;
}

void ZKUserDefaults::registerDefaults(const zk::Value& defaults) {
    for (const auto& [key, value] : defaults.asDictionary()) mRegistered[key] = value;
}

const zk::Value& ZKUserDefaults::objectForKey(const std::string& key) const {
    // Stored values win; otherwise the registered default for the key is returned.
    if (mValues.contains(key)) return mValues[key];
    return mRegistered[key];
}

void ZKUserDefaults::setObject(const std::string& key, const zk::Value& value) {
    mValues[key] = value;
    synchronize();
}

bool ZKUserDefaults::synchronize() {
    if (mPath.empty()) return false;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(mPath).parent_path();
    // The parent directory must exist before writing; if it cannot be ensured, the save reports
    // false.
    if (!zk::SystemPaths::ensurePrivateDir(dir.string())) return false;
    return zk::plist::writeFile(mPath, mValues);
}

} // namespace zk::app
