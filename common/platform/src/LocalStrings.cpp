#include "zk/LocalStrings.h"

#include "zk/StringTable.h"
#include "zk/SystemPaths.h"

#include <mutex>
#include <optional>

namespace zk {
namespace {

std::mutex gLock;
LocalStrings::Lookup gLookup;
// The table read from the resources folder, kept for the folder it came from.
std::string gLoadedFrom;
std::optional<StringTable> gTable;

constexpr const char* kTableName = "OrvantisLocal.strings";

std::optional<StringTable> loadTable(const std::string& resources) {
    for (const std::string& path : {resources + "/strings/" + kTableName, resources + "/" + kTableName})
        if (auto table = StringTable::load(path))
            return table;
    return std::nullopt;
}

} // namespace

std::string LocalStrings::get(std::string_view key) {
    const std::string resources = SystemPaths::resourcesDir();
    std::unique_lock g(gLock);
    if (gLookup) {
        Lookup lookup = gLookup;
        g.unlock();
        return lookup(key);
    }
    // A missing table is looked for again only when the folder changes.
    if (gLoadedFrom != resources) {
        gLoadedFrom = resources;
        gTable = loadTable(resources);
    }
    return gTable ? gTable->lookup(key) : std::string(key);
}

void LocalStrings::setLookup(Lookup lookup) {
    std::lock_guard g(gLock);
    gLookup = std::move(lookup);
}

} // namespace zk
