// The localized-string lookup of the main program ("OrvantisLocal" table):
// a key without an entry comes back unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zk {

class LocalStrings {
public:
    using Lookup = std::function<std::string(std::string_view key)>;
    // The text of `key`, or the key itself.
    static std::string get(std::string_view key);
    // Replaces the lookup (nullptr: back to the table "OrvantisLocal" under resourcesDir()).
    static void setLookup(Lookup lookup);
};

} // namespace zk
