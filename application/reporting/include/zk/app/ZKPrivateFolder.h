// A folder only its owner can enter: created with mode 0700 when missing; an
// existing one must be a real folder (not a link) owned by the caller, and
// loses any group or other permission bits. Anything else is refused, so a
// folder planted by another user in a shared place is never used.
#pragma once

#include <string>

namespace zk::app {

bool ZKEnsurePrivateFolder(const std::string& path, std::string* error = nullptr);

} // namespace zk::app
