#include "zk/ZKClassRegistry.h"

ZKClassRegistry& ZKClassRegistry::shared() {
    // Built on first use, so registrations running during static
    // initialisation of any translation unit find it ready.
    static ZKClassRegistry registry;
    return registry;
}

bool ZKClassRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mMutex);
    return mEntries.find(name) != mEntries.end();
}

std::vector<std::string> ZKClassRegistry::names() const {
    std::lock_guard lock(mMutex);
    std::vector<std::string> out;
    out.reserve(mEntries.size());
    for (const auto& [name, entry] : mEntries) out.push_back(name);
    return out;
}

bool ZKClassRegistry::unregisterClass(std::string_view name) {
    std::lock_guard lock(mMutex);
    auto it = mEntries.find(name);
    if (it == mEntries.end()) return false;
    mEntries.erase(it);
    return true;
}
