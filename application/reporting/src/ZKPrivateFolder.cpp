/*
 * Makes sure an absolute folder path exists and only its owner can use it. Trailing slashes are
 * dropped, and missing parents and the folder are created with mode 0700. The folder is then
 * opened without following links, checked to belong to the effective user, and stripped of any
 * group or other access. Each failure answers false, with the reason in error when one is given.
 */
#include "zk/app/ZKPrivateFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::app {

namespace {

bool setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Creates the missing parents of `path` (mode 0700); existing ones are left alone.
bool createParents(const std::string& path, std::string* error) {
    // Starts after the leading slash, so for /a/b/c it visits /a and /a/b and leaves the last part
    // to the caller. EEXIST is tolerated in case another process creates a part at the same
    // moment.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        struct stat st{};
        if (::stat(part.c_str(), &st) == 0) continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return setError(error, "cannot create folder " + part + ": " + std::strerror(errno));
    }
    return true;
}

} // namespace

bool ZKEnsurePrivateFolder(const std::string& rawPath, std::string* error) {
    std::string path = rawPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return setError(error, "folder path is not absolute: " + rawPath);

    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return setError(error, "cannot examine " + path + ": " + std::strerror(errno));
        if (!createParents(path, error)) return false;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return setError(error, "cannot create folder " + path + ": " + std::strerror(errno));
    }
    // Examine and fix the folder through a descriptor, so that what is checked
    // is what is changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return setError(error, path + " is not a folder that can be used: " + std::strerror(errno));
    bool ok = true;
    if (::fstat(fd, &st) != 0) {
        ok = setError(error, "cannot examine " + path + ": " + std::strerror(errno));
    } else if (st.st_uid != ::geteuid()) {
        ok = setError(error, path + " belongs to another user");
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        ok = setError(error, "cannot make " + path + " private: " + std::strerror(errno));
    }
    ::close(fd);
    return ok;
}

} // namespace zk::app
