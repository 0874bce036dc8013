/*
 * Looks up localized text in string tables stored as "<table>.strings" files under the app
 * resources directory. Each table is loaded on first use and cached by name under a mutex. A table
 * that fails to load is cached as empty, so it is not read again and every lookup in it misses
 * until ZKResetLocalizedStrings clears the cache. ZKLocalizedString falls back to the key itself
 * and ZKLocalizedStringOrEmpty to an empty string, while ZKFormat fills printf-like placeholders
 * with text that is already formatted.
 */
#include "zk/app/ZKLocalizedStrings.h"

#include "zk/StringTable.h"
#include "zk/SystemPaths.h"

#include <map>
#include <mutex>
#include <optional>

namespace zk::app {

namespace {

std::mutex gTablesMutex;
// std::less<> lets find take a string_view without building a std::string.
std::map<std::string, std::optional<zk::StringTable>, std::less<>> gTables;

std::optional<std::string> findIn(std::string_view table, std::string_view key) {
    std::lock_guard lock(gTablesMutex);
    auto it = gTables.find(table);
    if (it == gTables.end()) {
        auto loaded = zk::StringTable::load(ZKAppResourcesDir() + "/" + std::string(table) + ".strings");
        it = gTables.emplace(std::string(table), std::move(loaded)).first;
    }
    if (!it->second) return std::nullopt;
    return it->second->find(key);
}

} // namespace

std::string ZKAppResourcesDir() { return zk::SystemPaths::resourcesDir() + "/app"; }

std::string ZKLocalizedString(std::string_view key, std::string_view table) {
    auto text = findIn(table, key);
    return text ? *text : std::string(key);
}

std::string ZKLocalizedStringOrEmpty(std::string_view key, std::string_view table) {
    auto text = findIn(table, key);
    return text ? *text : std::string();
}

// Each %@, %d, %u, %s, %ld or %lu takes the next argument verbatim, with no conversion.
// Placeholders beyond the arguments produce nothing, extra arguments are ignored, %% gives %, and
// any other % is copied as is: ZKFormat("%d of %@", {"3", "5"}) gives "3 of 5".
std::string ZKFormat(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            char next = format[i + 1];
            if (next == '@' || next == 'd' || next == 'u' || next == 's') {
                if (arg != args.end()) out.append(*arg++);
                ++i;
                continue;
            }
            if (next == 'l' && i + 2 < format.size() && (format[i + 2] == 'd' || format[i + 2] == 'u')) {
                if (arg != args.end()) out.append(*arg++);
                i += 2;
                continue;
            }
            if (next == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
        }
        out.push_back(format[i]);
    }
    return out;
}

void ZKResetLocalizedStrings() {
    std::lock_guard lock(gTablesMutex);
    gTables.clear();
}

} // namespace zk::app
