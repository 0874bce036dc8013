// Every fixed absolute path of the system is reached through SystemPaths.
// An optional root prefix (environment ZK_ROOT) is put in front, so tests
// run inside a temporary tree and never touch the real system.
#pragma once

#include <string>
#include <string_view>

namespace zk {

class SystemPaths {
public:
    // The root prefix: ZK_ROOT or "" (set programmatically by tests).
    static std::string root();
    static void setRootForTesting(const std::string& root);

    // Prefix an absolute system path with the root ("/etc/x" -> root + "/etc/x").
    static std::string path(std::string_view absolute);

    // Roots of the kernel's trees; tests replace them with recorded trees.
    // Environment ZK_SYS_ROOT, ZK_PROC_ROOT, ZK_DEV_ROOT or the setters
    // override them; they are not prefixed with root().
    static std::string sysRoot();   // "/sys"
    static std::string procRoot();  // "/proc"
    static std::string devRoot();   // "/dev"
    static void setSysRootForTesting(const std::string& dir);   // "" restores the default
    static void setProcRootForTesting(const std::string& dir);
    static void setDevRootForTesting(const std::string& dir);

    // Private exchange folder of the user (mode 0700), where files the system
    // names in "/tmp" live: exchangeFile("Catwright.in") etc.
    // The folder is $XDG_RUNTIME_DIR/corvane, or, without a runtime folder,
    // $XDG_CACHE_HOME/corvane-exchange (~/.cache/...); under a root prefix
    // it is <root>/tmp/corvane-<uid>. It is created on first use; an existing
    // folder must be a real directory owned by the effective user with no
    // group or other permissions, otherwise it is refused and "" is answered
    // (exchangeFile then answers "" as well, which no open() accepts).
    static std::string exchangeDir();
    static std::string exchangeFile(std::string_view name);
    // Root-only run folder (/run/corvane, 0700) for files between root processes.
    // Same checks as exchangeDir(): owned by the effective user, mode 0700.
    static std::string rootRunDir();
    static std::string rootRunFile(std::string_view name);

    // Root of the volumes the system mounts itself (ZK_VOLUMES_ROOT or "/Volumes").
    static std::string volumesRoot();

    // Mapping of the original platform's places onto Linux places:
    //   "/Library/Application Support/Corvane Protection/..." -> /var/lib/corvane-protection/...
    //   "/Library/Preferences/<name>.plist"       -> /etc/corvane/<name>.plist
    //   "~/Library/Application Support/<app>/..." -> $XDG_DATA_HOME/<app>/...
    //   "~/.Trash/..."                            -> $XDG_DATA_HOME/Trash/files/...
    //   "/Volumes/<v>/.Trashes/<uid>/..."         -> <volumes root>/<v>/.Trash-<uid>/files/...
    //   "/Volumes/..."                            -> <volumes root>/...
    //   "/tmp/<name>" (and "/private/tmp/...")    -> exchangeDir()/<name> ("" when refused)
    // ("~" may also be written as the home folder itself). Paths with no
    // mapping are only prefixed with the root.
    static std::string mapPlatformPath(std::string_view original);

    // Folder of the shipped resources (string tables, property lists, icons):
    // ZK_RESOURCES or the source tree's resources/ folder of this build.
    static std::string resourcesDir();

    // The user's data folder of an application ($XDG_DATA_HOME/<app>).
    // These three answer "" when the user has no home folder.
    static std::string userDataDir(std::string_view app);
    // $XDG_DATA_HOME, else ~/.local/share (prefixed with root() when set).
    static std::string userDataHome();
    // The user's freedesktop trash folder of files ($XDG_DATA_HOME/Trash/files).
    static std::string userTrashFilesDir();

    // Makes sure `dir` is a private folder of the effective user: creates it
    // (and missing parents) with mode 0700, then checks with lstat that it is
    // a directory, not a link, owned by the effective user, without group or
    // other permission bits. On refusal answers false and says why.
    static bool ensurePrivateDir(const std::string& dir, std::string* error = nullptr);
};

} // namespace zk
