// Root file operations of the device server, confined to the client's
// exchange folder: a private folder (mode 0700) owned by the client, named
// as SystemPaths names exchange folders ("corvane..."). The path is walked
// one component at a time with O_NOFOLLOW, so no link anywhere in it is
// followed, and every file touched must be owned by the client.
#pragma once

#include "zk/SafeFile.h"
#include "zk/Value.h"

#include <sys/types.h>

#include <string>

namespace devkeep {

// Removes the file or folder (recursively, never following links); false when
// the path is outside an exchange folder or not owned by the client.
bool exchangeDelete(const std::string& path, uid_t client);
// Writes the data to the path through a new file (O_CREAT|O_EXCL|O_NOFOLLOW)
// owned by the client, renamed over the target; an existing target must be
// a regular file of the client.
bool exchangeWrite(const zk::Data& data, const std::string& path, uid_t client);
// Opens an existing regular file of the client (for a task's input or
// output); invalid when refused.
zk::UniqueFd exchangeOpenExisting(const std::string& path, int flags, uid_t client);

// The last refusal's reason (for the server's standard error).
std::string exchangeLastError();

} // namespace devkeep
