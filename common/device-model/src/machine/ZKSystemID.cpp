/*
 * Answers per-model questions from a dictionary of machine properties: whether a model supports
 * EFI, and which icon file to show. The default constructor reads that dictionary from a plist in
 * the resources directory. If reading fails or the root is not a dictionary, it falls back to an
 * empty dictionary, so every lookup then finds no entry. The no-argument methods look up the model
 * returned by ZKMachineProperties::machineID().
 */
#include "ZKSystemID.h"

#include "ZKMachineProperties.h"
#include "zk/PropertyList.h"
#include "zk/SystemPaths.h"

#include <sys/stat.h>

namespace zk {

namespace {

bool isFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

ZKSystemID::ZKSystemID() {
    auto r = plist::readFile(SystemPaths::resourcesDir() + "/machine/MachineProperties.plist");
    mMachineProps = r && r.value->isDictionary() ? *r.value : Value::dictionary();
}

ZKSystemID::ZKSystemID(Value machineProps)
    : mMachineProps(machineProps.isDictionary() ? std::move(machineProps) : Value::dictionary()) {}

bool ZKSystemID::isEFISupported() const { return isEFISupportedForModel(ZKMachineProperties::machineID()); }

// A missing model returns false. For a known model, any EFIType other than the two rejected below
// counts as supported, including whatever text a missing key converts to.
bool ZKSystemID::isEFISupportedForModel(const std::optional<std::string>& model) const {
    if (!model) return false;
    const std::string type = mMachineProps[*model]["EFIType"].toString();
    return type != "IntelNoSupportForEFI" && type != "PowerPC";
}

std::string ZKSystemID::imagePath(const std::string& name) {
    // Names containing a slash, and the names "." and "..", are rejected so the lookup cannot
    // leave the machine resource directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    const std::string dir = SystemPaths::resourcesDir() + "/machine/";
    // name.png is tried before the bare name, and only a regular file counts, so a directory with
    // a matching name is skipped.
    for (const std::string& candidate : {dir + name + ".png", dir + name})
        if (isFile(candidate)) return candidate;
    return {};
}

std::string ZKSystemID::loadMachineIcon() const { return loadMachineIconForModel(ZKMachineProperties::machineID()); }

std::string ZKSystemID::loadMachineIconForModel(const std::optional<std::string>& model) const {
    if (model) {
        const Value& icon = mMachineProps[*model]["IconName"];
        if (icon.isString()) {
            std::string path = imagePath(icon.toString());
            if (!path.empty()) return path;
        }
    }
    // Falls back to the "mcpro" image when the model, its IconName string or its file is missing.
    // The result can still be empty if that file is absent too.
    return imagePath("mcpro");
}

} // namespace zk
