/*
 * Serves the bundle's Info.plist as a dictionary that is read once per process and cached; tests
 * can replace or clear the cached value.
 */
#include "zk/app/ZKInfoDictionary.h"

#include "zk/PropertyList.h"
#include "zk/app/ZKLocalizedStrings.h"

#include <optional>

namespace zk::app {

namespace {
std::optional<zk::Value>& cached() {
    static std::optional<zk::Value> value;
    return value;
}
} // namespace

const zk::Value& ZKInfoDictionary::main() {
    auto& value = cached();
    if (!value) {
        auto read = zk::plist::readFile(ZKAppResourcesDir() + "/Info.plist");
        // A missing, unreadable or non-dictionary file yields an empty dictionary, and that is
        // cached too, so the file is not read again until resetForTesting.
        value = (read && read.value->isDictionary()) ? *read.value : zk::Value::dictionary();
    }
    return *value;
}

std::string ZKInfoDictionary::stringForKey(const std::string& key) { return main()[key].toString(); }

void ZKInfoDictionary::setForTesting(const zk::Value& dictionary) { cached() = dictionary; }
void ZKInfoDictionary::resetForTesting() { cached().reset(); }

} // namespace zk::app
