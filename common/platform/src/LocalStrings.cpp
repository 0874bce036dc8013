#include "zk/LocalStrings.h"

#include <mutex>

namespace zk {
namespace {

std::mutex gLock;
LocalStrings::Lookup gLookup;

} // namespace

std::string LocalStrings::get(std::string_view key) {
    Lookup lookup;
    {
        std::lock_guard g(gLock);
        lookup = gLookup;
    }
    if (lookup)
        return lookup(key);
    // The shipped table is read through the foundations' string tables once
    // they are part of the build; until then a key stands for itself.
    return std::string(key);
}

void LocalStrings::setLookup(Lookup lookup) {
    std::lock_guard g(gLock);
    gLookup = std::move(lookup);
}

} // namespace zk
