// Safe opening of fixed-name files (exchange files, run files): a new file
// is made with O_CREAT|O_EXCL|O_NOFOLLOW so that no planted file or link is
// ever written through, and existing files are opened with O_NOFOLLOW and
// must be regular files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

// Owner of one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : mFd(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { int fd = mFd; mFd = -1; return fd; }
    void reset(int fd = -1);

private:
    int mFd = -1;
};

namespace safefile {

// Creates a new file; fails (EEXIST) when anything, a link included, is at
// the path. `flags` adds to O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC (default
// O_RDWR). On failure the fd is invalid and errno tells why.
UniqueFd createExclusive(const std::string& path, mode_t mode = 0600, int flags = 0);

// Removes whatever plain entry is at the path (unlink never follows a link)
// and then creates the file as createExclusive does. For fixed names inside
// a private folder, where a stale file of an earlier run may be left.
UniqueFd createFresh(const std::string& path, mode_t mode = 0600, int flags = 0);

// Opens an existing regular file without following a link (O_NOFOLLOW);
// anything that is not a regular file is refused (errno EINVAL). When
// `requireOwner` is set, a file not owned by the effective user is refused
// (errno EPERM).
UniqueFd openExisting(const std::string& path, int flags = 0, bool requireOwner = false);

// Writes all bytes to a new file made by createFresh; false on any failure
// (a partly written file is removed).
bool writeNewFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Reads an open descriptor to its end or until maxBytes are read, whichever
// comes first; *complete (when given) says whether the end was reached.
// nullopt on a read error.
std::optional<std::string> readUpTo(int fd, std::size_t maxBytes, bool* complete = nullptr);

// Reads a regular file opened by openExisting, refusing files larger than
// maxBytes; nullopt on any failure.
std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes = 64u << 20,
                                    bool requireOwner = false);

} // namespace safefile
} // namespace zk
