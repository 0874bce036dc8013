/*
 * Answers launch-time questions: how the running system version compares with limits from the info
 * dictionary, what label the root filesystem's device carries, and whether the app runs from a
 * disc. The root label comes from the mount table and the /dev/disk/by-label links, unless a test
 * has set an override.
 */
#include "zk/app/ZKPreflightChecks.h"

#include "zk/SystemPaths.h"
#include "zk/SystemUtilities.h"
#include "zk/SystemVersion.h"
#include "zk/app/ZKInfoDictionary.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zk::app {

namespace {

std::optional<std::string>& rootNameOverride() {
    static std::optional<std::string> name;
    return name;
}

// Undoes the \xHH escapes of /dev/disk/by-label names and the octal escapes of mountinfo.
std::string unescape(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both escape forms consume four characters: a backslash, then x and two hex digits, or
        // three octal digits.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(in.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> ZKPreflightChecks::getCurrentSystemString() { return zk::SystemVersion::current(); }

int ZKPreflightChecks::compareCurrentSystemVersionWith(const std::string& version) {
    if (version.empty()) return 0;
    return ZKCompareCurrentSystemVersionWith(std::optional<std::string_view>(version));
}

bool ZKPreflightChecks::isMinimumSystemRequirementMet() {
    std::string minimum = ZKInfoDictionary::stringForKey("ZKMinimumSystemRequirement");
    // A missing key counts as not met; otherwise only -1 from the comparison fails.
    if (minimum.empty()) return false;
    return compareCurrentSystemVersionWith(minimum) != -1;
}

bool ZKPreflightChecks::isRunningOnTestedSystem() {
    std::string highest = ZKInfoDictionary::stringForKey("ZKHighestSystemVersionTested");
    if (highest.empty()) return false;
    // A missing key counts as untested; otherwise only 1 from the comparison fails.
    return compareCurrentSystemVersionWith(highest) != 1;
}

void ZKPreflightChecks::setRootVolumeNameForTesting(std::optional<std::string> name) { rootNameOverride() = std::move(name); }

std::string ZKPreflightChecks::rootVolumeDisplayName() {
    if (rootNameOverride()) return *rootNameOverride();
    // The source device of "/" from the mount table (bounded read).
    std::ifstream mountinfo(zk::SystemPaths::procRoot() + "/self/mountinfo");
    std::string line, source;
    int lines = 0;
    // Every line mounted on / overwrites source, so the last such line wins; e.g. "36 35 98:0 / /
    // rw - ext4 /dev/sda2 rw" yields /dev/sda2.
    while (lines++ < 100000 && std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, rootField, mountPoint;
        if (!(fields >> id >> parent >> devno >> rootField >> mountPoint)) continue;
        if (mountPoint != "/") continue;
        std::string token;
        // Skips the mount options and any optional fields up to the - separator.
        while (fields >> token && token != "-") {}
        std::string fsType;
        fields >> fsType >> source;
        source = unescape(source);
    }
    if (source.empty()) return "";
    std::error_code ec;
    std::filesystem::path device = std::filesystem::canonical(source, ec);
    if (ec) return "";
    std::filesystem::path labels = zk::SystemPaths::devRoot() + "/disk/by-label";
    int seen = 0;
    // Compares resolved paths, so a label link pointing at the same device node matches; the scan
    // stops after 4096 entries or on any iteration error.
    for (std::filesystem::directory_iterator it(labels, ec), end; !ec && it != end && seen < 4096; it.increment(ec), ++seen) {
        std::error_code e2;
        if (std::filesystem::canonical(it->path(), e2) == device && !e2) return unescape(it->path().filename().string());
    }
    return "";
}

bool ZKPreflightChecks::appIsRunningOnDVD() {
    std::string bundleName = ZKInfoDictionary::stringForKey("CFBundleName");
    std::string root = rootVolumeDisplayName();
    // Prefix test: bundle name Tests matches a root labelled Tests Disc.
    if (!bundleName.empty() && root.rfind(bundleName, 0) == 0) return true;
    std::error_code ec;
    // Either of two fixed application bundle paths existing also counts as a disc start.
    if (std::filesystem::exists(zk::SystemPaths::path("/Orvantis Launcher/Orvantis Launcher.app"), ec)) return true;
    if (std::filesystem::exists(zk::SystemPaths::path("/Corvane Sentrel/Corvane Sentrel.app"), ec)) return true;
    return false;
}

} // namespace zk::app
