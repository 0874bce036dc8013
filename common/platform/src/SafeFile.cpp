/*
 * Opens, creates, reads and writes files without following a symbolic link at the final path
 * component, and returns descriptors owned by UniqueFd, which closes them and keeps errno intact.
 * createExclusive is the base: createFresh first removes any non-directory at the path,
 * writeNewFile builds on createFresh, and readFile checks the file through openExisting and reads
 * it with readUpTo. Failures come back as an empty UniqueFd, false or nullopt, with errno set.
 */
#include "zk/SafeFile.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {

// Takes over the other descriptor and closes the one this object held.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o)
        reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// errno is saved around close so that closing after a failed call does not overwrite the error the
// caller reads.
void UniqueFd::reset(int fd) {
    if (mFd >= 0) {
        int saved = errno;
        ::close(mFd);
        errno = saved;
    }
    mFd = fd;
}

namespace safefile {

// O_CREAT with O_EXCL fails with EEXIST when anything exists at the path, including a symbolic
// link. An access mode of read-only (0) is widened to read-write, and truncate and append are
// removed.
UniqueFd createExclusive(const std::string& path, mode_t mode, int flags) {
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    if ((flags & O_ACCMODE) == 0)
        flags |= O_RDWR;
    flags &= ~(O_TRUNC | O_APPEND);
    return UniqueFd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

// lstat looks at the entry itself, so a symbolic link is unlinked rather than its target. A
// directory fails with EISDIR. If something reappears before the open, createExclusive fails with
// EEXIST.
UniqueFd createFresh(const std::string& path, mode_t mode, int flags) {
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return UniqueFd();
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return UniqueFd();
    }
    return createExclusive(path, mode, flags);
}

UniqueFd openExisting(const std::string& path, int flags, bool requireOwner) {
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    // The create and truncate flags are removed, so this never creates or empties a file.
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    // O_NONBLOCK keeps a planted FIFO from hanging the open; it is cleared
    // again once the file is known to be regular.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return fd;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // When requireOwner is set, the file must belong to the effective user, or the call fails with
    // EPERM.
    if (requireOwner && st.st_uid != geteuid()) {
        errno = EPERM;
        return UniqueFd();
    }
    // O_NONBLOCK stays only when the caller asked for it.
    if (!(flags & O_NONBLOCK)) {
        int fl = fcntl(fd.get(), F_GETFL);
        if (fl >= 0)
            fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

// On a write or close failure, the partly written file is removed and errno restored. close is
// checked because a write error may first be reported there.
bool writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd = createFresh(path, mode, O_WRONLY);
    if (!fd)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int saved = errno;
            ::unlink(path.c_str());
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) {
        int saved = errno;
        ::unlink(path.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// The size from fstat rejects large files early, but the read is limited anyway because the file
// may grow. Either case fails with EFBIG.
std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes, bool requireOwner) {
    UniqueFd fd = openExisting(path, O_RDONLY, requireOwner);
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    bool complete = false;
    auto out = readUpTo(fd.get(), maxBytes, &complete);
    if (out && !complete) {
        errno = EFBIG;
        return std::nullopt;
    }
    return out;
}

// Reads until EOF or just past maxBytes, then cuts the result to maxBytes. For example, with
// maxBytes 10 and 11 bytes available, 11 are read, complete becomes false and 10 are returned. A
// read error returns nullopt.
std::optional<std::string> readUpTo(int fd, std::size_t maxBytes, bool* complete) {
    std::string out;
    char buf[65536];
    // One byte past the limit tells a file of exactly maxBytes from a longer one.
    for (;;) {
        const std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > maxBytes)
            break;
    }
    if (complete)
        *complete = out.size() <= maxBytes;
    out.resize(std::min(out.size(), maxBytes));
    return out;
}

} // namespace safefile
} // namespace zk
