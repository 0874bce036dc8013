/*
 * Computes filesystem locations under an optional root prefix taken from a test override or
 * ZK_ROOT; the sys, proc and dev roots work the same way with their own variables. Overrides are
 * shared state under one mutex, and environment variables are read again on every call. Per-user
 * folders are created and then checked for type, owner and permission bits before use, and an
 * empty string means no usable location. mapPlatformPath translates paths in a different folder
 * layout into these locations.
 */
#include "zk/SystemPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef ZK_DEFAULT_RESOURCES_DIR
#define ZK_DEFAULT_RESOURCES_DIR "resources"
#endif

namespace zk {
namespace {

// root unset means ZK_ROOT is consulted, while a set empty value means no prefix. An empty sys,
// proc or dev means the environment or default is used.
struct Overrides {
    std::mutex lock;
    std::optional<std::string> root;
    std::string sys, proc, dev;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

// An empty variable counts the same as an unset one.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// "/a//" becomes "/a", but a lone "/" is kept.
std::string stripTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// HOME is used only when absolute. Otherwise the password entry of the effective user is used, and
// "" when neither gives a directory.
std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/')
        return h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// The part of `s` after `prefix` when `s` is `prefix` itself or continues it
// with a "/": startsWithComponent("/Volumes/x", "/Volumes") -> "/x".
std::optional<std::string_view> afterPrefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size() || s.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string_view rest = s.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/')
        return std::nullopt;
    return rest;
}

// field selects which Overrides member to read, so the three roots share this code.
std::string kernelRoot(std::string Overrides::*field, const char* env, const char* fallback) {
    Overrides& o = overrides();
    {
        std::lock_guard g(o.lock);
        if (!(o.*field).empty())
            return o.*field;
    }
    return stripTrailingSlashes(envOr(env, fallback));
}

void setKernelRoot(std::string Overrides::*field, const std::string& dir) {
    Overrides& o = overrides();
    std::lock_guard g(o.lock);
    o.*field = dir.empty() ? std::string() : stripTrailingSlashes(dir);
}

} // namespace

std::string SystemPaths::root() {
    Overrides& o = overrides();
    {
        std::lock_guard g(o.lock);
        if (o.root)
            return *o.root;
    }
    std::string r = envOr("ZK_ROOT", "");
    // "/" becomes "" so that path() does not produce "//etc".
    if (r == "/")
        return {};
    return stripTrailingSlashes(r);
}

void SystemPaths::setRootForTesting(const std::string& r) {
    Overrides& o = overrides();
    std::lock_guard g(o.lock);
    o.root = (r == "/") ? std::string() : stripTrailingSlashes(r);
}

// With root "/r", "/etc/x" becomes "/r/etc/x" and "etc" becomes "/r/etc". An empty argument gives
// the root, or "/" without one.
std::string SystemPaths::path(std::string_view absolute) {
    std::string r = root();
    if (absolute.empty())
        return r.empty() ? std::string("/") : r;
    if (absolute.front() != '/')
        r += '/';
    r += absolute;
    return r;
}

std::string SystemPaths::sysRoot() { return kernelRoot(&Overrides::sys, "ZK_SYS_ROOT", "/sys"); }
std::string SystemPaths::procRoot() { return kernelRoot(&Overrides::proc, "ZK_PROC_ROOT", "/proc"); }
std::string SystemPaths::devRoot() { return kernelRoot(&Overrides::dev, "ZK_DEV_ROOT", "/dev"); }
void SystemPaths::setSysRootForTesting(const std::string& dir) { setKernelRoot(&Overrides::sys, dir); }
void SystemPaths::setProcRootForTesting(const std::string& dir) { setKernelRoot(&Overrides::proc, dir); }
void SystemPaths::setDevRootForTesting(const std::string& dir) { setKernelRoot(&Overrides::dev, dir); }

// Creates missing folders with mode 0700, then checks only the last component: it must be a real
// directory owned by the effective user with no group or other permission bits.
bool SystemPaths::ensurePrivateDir(const std::string& dir, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = dir + ": " + why;
        return false;
    };
    if (dir.empty() || dir.front() != '/')
        return fail("not an absolute path");

    // Create missing components one by one; existing parents are left as
    // they are (they are checked only for being directories by mkdir).
    std::string partial;
    std::size_t pos = 1;
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        partial = dir.substr(0, next);
        // next > pos skips the empty components from "//". For example, "/a/b" tries "/a" and then
        // "/a/b".
        if (next > pos && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(std::string("cannot create ") + partial + ": " + std::strerror(errno));
        pos = next + 1;
    }

    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return fail(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return fail("is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return fail("is not a directory");
    if (st.st_uid != geteuid())
        return fail("is owned by another user");
    if ((st.st_mode & 077) != 0)
        return fail("is accessible to other users");
    return true;
}

// Chooses a base by precedence: the root's tmp folder with the uid, then XDG_RUNTIME_DIR, then
// XDG_CACHE_HOME or HOME/.cache. Returns "" when there is no base or the private-folder check
// fails.
std::string SystemPaths::exchangeDir() {
    std::string dir;
    const std::string r = root();
    if (!r.empty()) {
        dir = r + "/tmp/corvane-" + std::to_string(geteuid());
    } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
        dir = stripTrailingSlashes(rt) + "/corvane";
    } else {
        std::string cache;
        if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/')
            cache = stripTrailingSlashes(c);
        else if (std::string h = homeDir(); !h.empty())
            cache = stripTrailingSlashes(h) + "/.cache";
        if (cache.empty())
            return {};
        dir = cache + "/corvane-exchange";
    }
    return ensurePrivateDir(dir) ? dir : std::string();
}

namespace {
// A plain file name inside a checked folder; "" when either is unusable.
std::string fileIn(const std::string& dir, std::string_view name) {
    if (dir.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
        name == "..")
        return {};
    return dir + "/" + std::string(name);
}
} // namespace

std::string SystemPaths::exchangeFile(std::string_view name) {
    // An empty name skips exchangeDir, so no folder is created for a request that fileIn rejects
    // anyway.
    return fileIn(name.empty() ? std::string() : exchangeDir(), name);
}

std::string SystemPaths::rootRunDir() {
    std::string dir = path("/run/corvane");
    return ensurePrivateDir(dir) ? dir : std::string();
}

std::string SystemPaths::rootRunFile(std::string_view name) {
    return fileIn(name.empty() ? std::string() : rootRunDir(), name);
}

std::string SystemPaths::volumesRoot() {
    // An absolute ZK_VOLUMES_ROOT is used as given, without the root prefix.
    if (const char* v = std::getenv("ZK_VOLUMES_ROOT"); v && *v == '/')
        return stripTrailingSlashes(v);
    return path("/Volumes");
}

std::string SystemPaths::resourcesDir() {
    return stripTrailingSlashes(envOr("ZK_RESOURCES", ZK_DEFAULT_RESOURCES_DIR));
}

std::string SystemPaths::userDataHome() {
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/')
        return stripTrailingSlashes(d);
    std::string h = homeDir();
    if (h.empty())
        return {};
    // The root prefixes the home-derived path, but not XDG_DATA_HOME.
    return root() + stripTrailingSlashes(h) + "/.local/share";
}

std::string SystemPaths::userDataDir(std::string_view app) {
    std::string home = userDataHome();
    return home.empty() ? std::string() : home + "/" + std::string(app);
}

std::string SystemPaths::userTrashFilesDir() {
    std::string home = userDataHome();
    return home.empty() ? std::string() : home + "/Trash/files";
}

// Rules are tried in order, and the first match decides. "/Library/Preferences" itself, with
// nothing after it, falls through to path().
std::string SystemPaths::mapPlatformPath(std::string_view original) {
    if (auto rest = afterPrefix(original, "/Library/Application Support/Corvane Protection"))
        return path("/var/lib/corvane-protection" + std::string(*rest));
    if (auto rest = afterPrefix(original, "/Library/Preferences"); rest && !rest->empty())
        return path("/etc/corvane" + std::string(*rest));
    if (auto rest = afterPrefix(original, "/Volumes")) {
        std::string_view r = *rest;
        // "<volume>/.Trashes/<uid>" -> the volume's freedesktop trash "<volume>/.Trash-<uid>/files".
        if (auto t = r.find("/.Trashes/"); t != std::string_view::npos && t > 0) {
            // 10 is the length of "/.Trashes/". For example, r "/Disk/.Trashes/501/a" gives t 5,
            // uid "501" and after "/a", which maps to volumesRoot() plus
            // "/Disk/.Trash-501/files/a". t > 0 requires a volume name.
            std::string_view tail = r.substr(t + 10);
            std::string_view uid = tail.substr(0, tail.find('/'));
            std::string_view after = tail.substr(uid.size());
            if (!uid.empty())
                return volumesRoot() + std::string(r.substr(0, t)) + "/.Trash-" + std::string(uid) +
                       "/files" + std::string(after);
        }
        return volumesRoot() + std::string(r);
    }
    for (std::string_view tmp : {"/tmp", "/private/tmp"}) {
        if (auto rest = afterPrefix(original, tmp)) {
            std::string dir = exchangeDir();
            // "/tmp" and "/tmp/" both map to the exchange folder itself, and an unusable folder
            // gives "".
            if (dir.empty() || *rest == "/")
                return dir;
            return dir + std::string(*rest);
        }
    }

    // Places in the user's home: "~/..." or "$HOME/...".
    std::optional<std::string_view> inHome;
    // The "~" form is tried first; $HOME is compared only when it did not match.
    if (auto rest = afterPrefix(original, "~"))
        inHome = rest;
    std::string h = homeDir();
    if (!inHome && !h.empty())
        if (auto rest = afterPrefix(original, stripTrailingSlashes(h)))
            inHome = rest;
    if (inHome) {
        if (auto rest = afterPrefix(*inHome, "/Library/Application Support"); rest && !rest->empty()) {
            std::string home = userDataHome();
            return home.empty() ? std::string() : home + std::string(*rest);
        }
        if (auto rest = afterPrefix(*inHome, "/.Trash")) {
            std::string trash = userTrashFilesDir();
            return trash.empty() ? std::string() : trash + std::string(*rest);
        }
        // Other home paths keep their tail under root plus home. A "~" path with no known home
        // falls through to path(), giving root plus "/~/...".
        if (!h.empty())
            return root() + stripTrailingSlashes(h) + std::string(*inHome);
    }
    return path(original);
}

} // namespace zk
