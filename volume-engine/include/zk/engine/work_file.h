// Private work files of a rebuild: the catalog record store's and the
// pseudo drive's, when memory is not enough. A work file lies in a folder of
// a local file system with room for twice its size, is created with O_EXCL
// and O_NOFOLLOW, mode 0600, has its space reserved before use and is
// removed by its owner. It never lies on the volume being repaired.
#pragma once

#include <cstdint>
#include <string>

namespace zk::engine {

// Creates `dir`/`name` of `bytes` bytes (zero-filled, space reserved):
// the descriptor (the caller closes it) and its path in `path`, or -1 when
// the folder is missing, not local (a network file system; with diskBacked
// also a memory file system), short of room, or the file exists.
int createPrivateWorkFile(const std::string& dir, const std::string& name, uint64_t bytes,
                          bool diskBacked, std::string& path);

// The default folder of the pseudo drive's work file: a private folder
// (0700, owned by the user) below /var/tmp, "" when it cannot be had.
std::string defaultWorkFileDir();

} // namespace zk::engine
