// Byte counts as short texts with a unit ("1.50 GB"), the way the volume
// optimization reviewer and the machine properties show them.
#pragma once

#include <functional>
#include <string>

namespace zk {

// Divides `count` by the step while it is at least the step, counting the
// divisions; the step is 1024, or with doCheck 1000 when the emulated system
// is 10.6 or later. Answers "%.2f %s" of the quotient and the unit of that
// many divisions: "" for none, then "KB", "MB", "GB", "TB", "PB", "EB", "ZB",
// "YB", "?" beyond; each unit is looked up in the application's default
// string table (a missing key stands for itself).
std::string addByteExtension(float count, bool doCheck);

// Replaces the unit lookup (an empty function restores the default table).
void setByteExtensionUnitLookupForTesting(std::function<std::string(const std::string&)> lookup);

} // namespace zk
