// The device-list verbs of the diskutil stand-in: list, information,
// resizeVolume (limits; a split or a growth is refused), mergePartitions,
// eraseVolume, enableJournal, enableOwnership, repairPermissions.
#pragma once

#include <string>
#include <vector>

namespace zk::standin {

// Runs the verb of `args` (args[0]) when it is one of these; answers false
// when the verb is not one of them.
bool runDeviceListVerb(const std::vector<std::string>& args, int* status);

} // namespace zk::standin
