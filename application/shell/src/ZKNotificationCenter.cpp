/*
 * One shared registry maps notification names to observer callbacks; posting calls every live
 * entry whose name matches, and posts may nest. Removal during a post only marks entries, and they
 * are erased once the outermost post ends, so the indices the post loop walks stay valid.
 */
#include "zk/app/ZKNotificationCenter.h"

#include <algorithm>

namespace zk::app {

ZKNotificationCenter& ZKNotificationCenter::defaultCenter() {
    static ZKNotificationCenter center;
    return center;
}

void ZKNotificationCenter::addObserver(const void* observer, const std::string& name, Callback callback) {
    if (!observer || !callback) return;
    mEntries.push_back({observer, name, std::move(callback)});
}

void ZKNotificationCenter::removeObserver(const void* observer) {
    for (auto& e : mEntries)
        if (e.observer == observer) e.removed = true;
    if (mPosting == 0) std::erase_if(mEntries, [](const Entry& e) { return e.removed; });
}

void ZKNotificationCenter::postNotification(const std::string& name, const void* object, const zk::Value& userInfo) {
    ++mPosting;
    // Observers added while posting hear the next notice, not this one.
    const std::size_t count = mEntries.size();
    for (std::size_t i = 0; i < count && i < mEntries.size(); ++i) {
        if (mEntries[i].removed || mEntries[i].name != name) continue;
        // Copied before the call, since a callback that adds an observer can grow the vector and
        // move the stored entry.
        Callback cb = mEntries[i].callback;
        cb(name, object, userInfo);
    }
    if (--mPosting == 0) std::erase_if(mEntries, [](const Entry& e) { return e.removed; });
}

} // namespace zk::app
