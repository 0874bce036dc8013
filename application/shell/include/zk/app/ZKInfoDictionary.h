// The application's information dictionary: the property list "Info.plist"
// in the application's resource folder (version texts, the minimum and the
// highest tested system, the enabled tools under "ZKTools", the protection
// names). Tests replace it.
#pragma once

#include "zk/Value.h"

#include <string>

namespace zk::app {

class ZKInfoDictionary {
public:
    // The loaded dictionary (an empty one when the file is missing or bad).
    static const zk::Value& main();
    static std::string stringForKey(const std::string& key);
    static void setForTesting(const zk::Value& dictionary);
    // Back to the file.
    static void resetForTesting();
};

} // namespace zk::app
