// In-process notices of the application ("kZKJobsTerminatedNotification" and
// the like): observers register a callback under a name, posters name the
// notice and an optional sender. Main thread only.
#pragma once

#include "zk/Value.h"

#include <functional>
#include <string>
#include <vector>

namespace zk::app {

class ZKNotificationCenter {
public:
    using Callback = std::function<void(const std::string& name, const void* object, const zk::Value& userInfo)>;

    static ZKNotificationCenter& defaultCenter();

    // `observer` identifies the registration for removeObserver.
    void addObserver(const void* observer, const std::string& name, Callback callback);
    void removeObserver(const void* observer);
    void postNotification(const std::string& name, const void* object = nullptr, const zk::Value& userInfo = {});

private:
    struct Entry {
        const void* observer;
        std::string name;
        Callback callback;
        bool removed = false;
    };
    std::vector<Entry> mEntries;
    int mPosting = 0;
};

} // namespace zk::app
