// The application's user defaults: registered defaults under values the user
// set, kept in a property list in the user's data folder so that they last
// across restarts ("suppressBackupWarning", "suppressProtectionWarning",
// "Pro7UpgradeAlert", ...). Main thread only.
#pragma once

#include "zk/Value.h"

#include <string>

namespace zk::app {

class ZKUserDefaults {
public:
    // The application's defaults file ("<data folder>/Corvane Pro 6/Preferences.plist").
    static ZKUserDefaults& standardUserDefaults();
    // Defaults kept in `path` ("" keeps them in memory only).
    explicit ZKUserDefaults(std::string path);

    void registerDefaults(const zk::Value& defaults);
    const zk::Value& objectForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const { return objectForKey(key).toBool(); }
    // Sets and writes the file at once.
    void setObject(const std::string& key, const zk::Value& value);
    void setBool(const std::string& key, bool value) { setObject(key, zk::Value(value)); }
    bool synchronize();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    zk::Value mRegistered = zk::Value::dictionary();
    zk::Value mValues = zk::Value::dictionary();
};

inline constexpr const char* kZKSuppressBackupWarning = "suppressBackupWarning";
inline constexpr const char* kZKSuppressProtectionWarning = "suppressProtectionWarning";
inline constexpr const char* kZKPro7UpgradeAlert = "Pro7UpgradeAlert";
inline constexpr const char* kZKQuitAlwaysKeepsWindows = "NSQuitAlwaysKeepsWindows";

} // namespace zk::app
