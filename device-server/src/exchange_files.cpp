// Root file operations inside the client's exchange folder.
#include "devkeep/exchange_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace devkeep {
namespace {

// Each thread keeps its own last failure text. fail records it and returns false, so callers can
// write "return fail(...)".
thread_local std::string tLastError;

bool fail(const std::string& why) {
    tLastError = why;
    return false;
}

// dir is an open descriptor for the folder that holds the target, and name is the target's last
// path component.
struct Parent {
    zk::UniqueFd dir;
    std::string name;
};

// Opens the folder that holds the path's last component, walking from "/"
// without following any link, and checks that it is an exchange folder of
// the client.
bool openExchangeParent(const std::string& path, uid_t client, Parent* out) {
    // The path must be absolute and at most 4096 bytes long.
    if (path.empty() || path[0] != '/' || path.size() > 4096) return fail("not an absolute path");
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        if (part == "." || part == "..") return fail("path with . or ..");
        parts.push_back(part);
    }
    // There must be a folder and a name, so "/a" is refused.
    if (parts.size() < 2) return fail("no folder in the path");
    zk::UniqueFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(std::strerror(errno));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // With O_NOFOLLOW on every step, a link anywhere in the folder chain makes the open fail.
        zk::UniqueFd next(openat(fd.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail("folder " + parts[i] + ": " + std::strerror(errno));
        fd = std::move(next);
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
    const std::string& folder = parts[parts.size() - 2];
    // The last folder must be owned by the client, grant no group or other permissions, and have a
    // name starting with "corvane". For example, /tmp/corvane1/f checks "corvane1".
    if (st.st_uid != client || (st.st_mode & 077) != 0 || folder.rfind("corvane", 0) != 0)
        return fail("not inside the client's exchange folder");
    // A descriptor that can list and change the folder.
    zk::UniqueFd dir(openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(std::strerror(errno));
    out->dir = std::move(dir);
    out->name = parts.back();
    return true;
}

// Removes the entries of an open folder, depth-bounded; links are removed as
// entries, never followed.
bool removeContents(int dirFd, int depth) {
    if (depth > 64) return fail("folder tree too deep");
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and dirFd
    // stays open for the unlinkat calls.
    int dupFd = dup(dirFd);
    if (dupFd < 0) return fail(std::strerror(errno));
    DIR* d = fdopendir(dupFd);
    if (!d) {
        close(dupFd);
        return fail(std::strerror(errno));
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
        // Listing stops once just over a million names have been gathered.
        if (names.size() > 1000000) break;
    }
    closedir(d);
    bool ok = true;
    for (const auto& n : names) {
        struct stat st {};
        // Entries that vanished after the listing are skipped.
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            zk::UniqueFd sub(openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A failed subtree sets ok to false, but the remaining entries are still removed.
            if (!sub || !removeContents(sub.get(), depth + 1)) {
                ok = false;
                continue;
            }
            if (unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirFd, n.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok || fail("some entries could not be removed");
}

} // namespace

std::string exchangeLastError() { return tLastError; }

bool exchangeDelete(const std::string& path, uid_t client) {
    Parent p;
    if (!openExchangeParent(path, client, &p)) return false;
    struct stat st {};
    if (fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(std::strerror(errno));
    // The target itself must be owned by the client. A folder is emptied first and then removed.
    if (st.st_uid != client) return fail("not owned by the client");
    if (S_ISDIR(st.st_mode)) {
        zk::UniqueFd sub(openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return fail(std::strerror(errno));
        if (!removeContents(sub.get(), 0)) return false;
        return unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) == 0 || fail(std::strerror(errno));
    }
    return unlinkat(p.dir.get(), p.name.c_str(), 0) == 0 || fail(std::strerror(errno));
}

bool exchangeWrite(const zk::Data& data, const std::string& path, uid_t client) {
    Parent p;
    if (!openExchangeParent(path, client, &p)) return false;
    struct stat st {};
    // A missing target is allowed. An existing one must be a plain file owned by the client.
    if (fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != client))
        return fail("the target is not a plain file of the client");
    std::random_device rnd;
    std::string temp;
    zk::UniqueFd fd;
    for (int i = 0; i < 16 && !fd; ++i) {
        // The temporary name is a dot, up to 200 characters of the name, ".zk" and a random
        // number. O_EXCL guarantees a new file, and up to 16 names are tried.
        temp = "." + p.name.substr(0, 200) + ".zk" + std::to_string(rnd());
        fd.reset(openat(p.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd) return fail(std::strerror(errno));
    // Hands the file to the client while leaving its group unchanged.
    bool ok = fchown(fd.get(), client, static_cast<gid_t>(-1)) == 0;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk before the rename lets it replace the target.
    ok = ok && fsync(fd.get()) == 0;
    fd.reset();
    // rename replaces a link planted meanwhile as an entry; it never follows it.
    if (!ok || renameat(p.dir.get(), temp.c_str(), p.dir.get(), p.name.c_str()) != 0) {
        // errno is saved before unlinkat, which can change it. The temporary file is removed on
        // any failure.
        std::string why = std::strerror(errno);
        unlinkat(p.dir.get(), temp.c_str(), 0);
        return fail(why);
    }
    return true;
}

zk::UniqueFd exchangeOpenExisting(const std::string& path, int flags, uid_t client) {
    Parent p;
    if (!openExchangeParent(path, client, &p)) return {};
    // Only the access mode, O_APPEND and O_TRUNC survive from the caller's flags, so O_CREAT and
    // the like are dropped and only existing entries open.
    flags &= O_ACCMODE | O_APPEND | O_TRUNC;
    // O_NONBLOCK keeps the open of a FIFO from hanging before its type is checked.
    zk::UniqueFd fd(openat(p.dir.get(), p.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        fail(std::strerror(errno));
        return {};
    }
    struct stat st {};
    // Anything that is not a regular file owned by the client is refused after opening, and its
    // descriptor is closed.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != client) {
        fail("not a plain file of the client");
        return {};
    }
    // Back to blocking for the task that gets it.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace devkeep
