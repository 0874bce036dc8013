// The localized-string lookup of the main program: the string table
// "OrvantisLocal.strings" in the resources folder (strings/ inside it, or
// the folder itself); a key without an entry comes back unchanged, and so
// does every key when the table is missing.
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
