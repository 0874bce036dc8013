// Where the report store lives: the application's folder in the user's data
// folder, or, when the application runs from startup media, a folder of the
// same name in the user's private exchange folder (so the reports do not
// outlive that media's session). The file is named after the process.
#pragma once

#include <string>

namespace zk::app {

inline constexpr const char* kZKBundleName = "Corvane Pro 6";

// "" when no folder can be named (no home, exchange folder refused).
std::string ZKApplicationSupportFolder(const std::string& bundleName, bool runningFromStartupMedia);

} // namespace zk::app
