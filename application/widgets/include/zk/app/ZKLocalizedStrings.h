// Localized texts of the application: string tables named "<table>.strings"
// in the application's resource folder (resources/app). A key missing from
// its table, or a missing table, stands for itself.
#pragma once

#include <string>
#include <string_view>

namespace zk::app {

// The text of `key` in `table` ("Localizable" is the main table).
std::string ZKLocalizedString(std::string_view key, std::string_view table = "Localizable");
// The text of `key` in `table`, or "" when the table has no such key.
std::string ZKLocalizedStringOrEmpty(std::string_view key, std::string_view table);
// The application's resource folder (SystemPaths::resourcesDir() + "/app").
std::string ZKAppResourcesDir();
// Fills "%@" placeholders in order (also "%1$@" style is not used by the tables).
std::string ZKFormat(std::string_view format, std::initializer_list<std::string_view> args);
// Forgets the loaded tables (tests change the resource folder).
void ZKResetLocalizedStrings();

} // namespace zk::app
