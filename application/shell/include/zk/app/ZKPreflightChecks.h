// System checks of the application: the running (emulated) system version
// against the information dictionary's minimum and highest tested versions,
// the startup-media check and the display name of the boot volume.
#pragma once

#include <optional>
#include <string>

namespace zk::app {

class ZKPreflightChecks {
public:
    // The running system version "a.b.c", nullopt when unknown.
    static std::optional<std::string> getCurrentSystemString();
    // -1, 0 or 1 (0 for an empty argument or an unknown current version);
    // letters and white space at both ends of the argument are trimmed.
    static int compareCurrentSystemVersionWith(const std::string& version);
    // Against "ZKMinimumSystemRequirement": NO when missing or empty.
    static bool isMinimumSystemRequirementMet();
    // Against "ZKHighestSystemVersionTested": NO when missing or empty.
    static bool isRunningOnTestedSystem();

    // The display name of the volume mounted at "/" (its file-system label),
    // "" when it has none.
    static std::string rootVolumeDisplayName();
    static void setRootVolumeNameForTesting(std::optional<std::string> name);
    // Running from startup media: the boot volume's name begins with the
    // bundle name, or one of the launcher applications of such media exists.
    static bool appIsRunningOnDVD();
    // Booted from the emergency volume "vBerth".
    static bool isBootedFromBerth() { return rootVolumeDisplayName() == "vBerth"; }
};

} // namespace zk::app
